/*
 * Declares the two registration steps and the JSON shapes they exchange with outside services.
 * Each struct pairs JSON keys with member pointers in json_fields(), and the generic reader and
 * writer work from that table, so a member left out of it would be neither read nor written.
 * detect_location reads IpInfoResponse; register_node sends RegisterRequest and takes
 * RegisterResponse.
 */
#pragma once
// Registration of a node without an identity: locate, register, check, store.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/result.h"
#include "base/time/time.h"
#include "src/api/service.h"
#include "src/config/config.h"

namespace zz::api {

// Optional members let detect_location tell an absent value from a given one and put a placeholder
// in its place.
struct IpInfoResponse {
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> region;
  static constexpr std::string_view json_name = "IpInfoResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("country", &IpInfoResponse::country),
                      field("city", &IpInfoResponse::city),
                      field("region", &IpInfoResponse::region)};
  }
};

// register_node fills this by position. All four members are strings, so reordering them would
// still compile and send values under the wrong keys.
struct RegisterRequest {
  std::string country;
  std::string city;
  std::string version;
  std::string source;
  static constexpr std::string_view json_name = "RegisterRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{
        field("country", &RegisterRequest::country), field("city", &RegisterRequest::city),
        field("version", &RegisterRequest::version), field("source", &RegisterRequest::source)};
  }
};

// Both values must pass config::check_identity before register_node stores them.
struct RegisterResponse {
  std::string node_id;
  std::string node_token;
  static constexpr std::string_view json_name = "RegisterResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("nodeId", &RegisterResponse::node_id),
                      field("nodeToken", &RegisterResponse::node_token)};
  }
};

// (country, city); ("XX", "Unknown") on any failure.
asio::awaitable<std::pair<std::string, std::string>> detect_location(
    const Service& service, const base::http::Client& client);

// The clock gives the identity's registeredAt.
asio::awaitable<base::Result<config::NodeConfig>> register_node(const Service& service,
                                                                const base::http::Client& client,
                                                                const base::time::Clock& clock);

}  // namespace zz::api
