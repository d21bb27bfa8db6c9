#pragma once
// The service's VPN session reply and the session files of the configuration directory.
//
//   auto s = base::json::read<SessionResponse>(body);   // the strict record reader's rules
//   save_session(*s);                                   // vpn_session.json, pretty, 0600
//   cleanup_session();                                  // wg0.conf, then vpn_session.json
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/json.h"
#include "base/result.h"

namespace zz::vpn {

struct WgConfig {
  std::string config;
  std::string endpoint;
  std::string server_public_key;
  std::optional<std::string> client_address;
  static constexpr std::string_view json_name = "WgConfig";
  static constexpr auto json_fields() {
    using base::json::defaulted;
    using base::json::field;
    // In the array form the fourth value may be left out.
    return std::tuple{field("config", &WgConfig::config), field("endpoint", &WgConfig::endpoint),
                      field("serverPublicKey", &WgConfig::server_public_key),
                      defaulted("clientAddress", &WgConfig::client_address)};
  }
};

struct ShadowsocksConfig {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::string method;
  static constexpr std::string_view json_name = "ShadowsocksConfig";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("server", &ShadowsocksConfig::server),
                      field("port", &ShadowsocksConfig::port),
                      field("password", &ShadowsocksConfig::password),
                      field("method", &ShadowsocksConfig::method)};
  }
};

struct AiNode {
  std::string node;
  std::string reason;
  double success_rate = 0;
  double confidence = 0;
  static constexpr std::string_view json_name = "AiNode";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("node", &AiNode::node), field("reason", &AiNode::reason),
                      field("successRate", &AiNode::success_rate),
                      field("confidence", &AiNode::confidence)};
  }
};

struct AiRecommendation {
  std::optional<std::string> status;
  std::optional<AiNode> recommendation;
  std::optional<double> confidence;
  static constexpr std::string_view json_name = "AiRecommendation";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("status", &AiRecommendation::status),
                      field("recommendation", &AiRecommendation::recommendation),
                      field("confidence", &AiRecommendation::confidence)};
  }
};

struct SessionResponse {
  std::string id;
  std::string expires_at;
  std::string region_id;
  std::string tier;
  WgConfig wg;
  std::optional<std::string> client_private_key;
  std::optional<std::string> obfuscation;
  std::optional<ShadowsocksConfig> shadowsocks;
  std::optional<AiRecommendation> ai;
  static constexpr std::string_view json_name = "SessionResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &SessionResponse::id),
                      field("expiresAt", &SessionResponse::expires_at),
                      field("regionId", &SessionResponse::region_id),
                      field("tier", &SessionResponse::tier),
                      field("wg", &SessionResponse::wg),
                      field("clientPrivateKey", &SessionResponse::client_private_key),
                      field("obfuscation", &SessionResponse::obfuscation),
                      field("shadowsocks", &SessionResponse::shadowsocks),
                      field("ai", &SessionResponse::ai)};
  }
};

// The reply as the session reader takes it: one JSON value, nothing but white space around it.
base::Result<SessionResponse> read_session_response(std::string_view text);

// The session file's text: every key, nulls included, two-space pretty form, no final newline.
std::string session_file_text(const SessionResponse& session);

// <config dir>/vpn_session.json and <config dir>/wg0.conf; both create the directory.
std::filesystem::path vpn_session_path();
std::filesystem::path wg_config_path();

// Writes the session file: a fresh 0600 temporary renamed over it (it holds secrets).
base::Result<void> save_session(const SessionResponse& session);

// Deletes wg0.conf, then vpn_session.json; every failure is ignored.
void cleanup_session();

// The session id as the logs show it: the id carries the session, so only its first 8
// characters, each outside [A-Za-z0-9_-] as '_', then "..." when there was more.
std::string session_log_form(std::string_view id);

}  // namespace zz::vpn
