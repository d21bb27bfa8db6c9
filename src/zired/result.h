#pragma once
// One target's outcome, as submitted to the service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/json.h"
#include "base/time/time.h"

namespace zz::zired {

struct ZiredResult {
  std::string target_url;
  std::string domain;
  std::string category;
  std::string node_id;
  std::string node_country;
  bool success = false;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> error_type;
  std::optional<std::string> error_detail;
  bool is_blocked = false;
  std::optional<std::string> block_type;
  double confidence = 0.0;
  std::optional<std::string> dns_resolved;
  std::optional<std::string> tls_version;
  std::string timestamp;
  std::optional<std::string> blocking_entity;
  std::optional<std::string> blocking_type;
  std::optional<std::string> blockpage_hash;
  // Never measured; always written as null.
  std::optional<bool> sni_blocked;
  std::optional<bool> dns_poisoned;
  std::optional<std::string> cert_fingerprint;
  // Not part of the record: the probe found no network to measure through (no name server
  // reachable), so its cycle must submit nothing.
  bool no_network = false;
  // Not part of the record: nothing answered the probe at all (a lookup or a request that timed
  // out, or no route to the target), which says as little about the target as about the path.
  bool no_answer = false;

  // `timestamp` is `now`, written as RFC 3339 text.
  static ZiredResult make(std::string_view target_url, std::string_view domain,
                          std::string_view category, std::string_view node_id,
                          std::string_view node_country, base::time::SystemTime now) {
    ZiredResult r;
    r.target_url = target_url;
    r.domain = domain;
    r.category = category;
    r.node_id = node_id;
    r.node_country = node_country;
    r.timestamp = base::time::format_rfc3339(now);
    return r;
  }

  ZiredResult() = default;
  ZiredResult(ZiredResult&&) = default;
  ZiredResult& operator=(ZiredResult&&) = default;
  ZiredResult(const ZiredResult&) = delete;
  ZiredResult& operator=(const ZiredResult&) = delete;

  static constexpr std::string_view json_name = "ZiredResult";
  static constexpr auto json_fields() {
    using base::json::field;
    using R = ZiredResult;
    return std::tuple{
        field("targetUrl", &R::target_url),
        field("domain", &R::domain),
        field("category", &R::category),
        field("nodeId", &R::node_id),
        field("nodeCountry", &R::node_country),
        field("success", &R::success),
        field("latencyMs", &R::latency_ms),
        field("httpStatus", &R::http_status),
        field("errorType", &R::error_type),
        field("errorDetail", &R::error_detail),
        field("isBlocked", &R::is_blocked),
        field("blockType", &R::block_type),
        field("confidence", &R::confidence),
        field("dnsResolved", &R::dns_resolved),
        field("tlsVersion", &R::tls_version),
        field("timestamp", &R::timestamp),
        field("blockingEntity", &R::blocking_entity),
        field("blockingType", &R::blocking_type),
        field("blockpageHash", &R::blockpage_hash),
        field("sniBlocked", &R::sni_blocked),
        field("dnsPoisoned", &R::dns_poisoned),
        field("certFingerprint", &R::cert_fingerprint),
    };
  }
};

}  // namespace zz::zired
