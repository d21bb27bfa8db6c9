#pragma once
// Signed submission of one cycle's results, with one retry and the pending cache behind it.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "src/api/service.h"
#include "src/zired/result.h"

namespace zz::config {
struct NodeConfig;
}

namespace zz::api {

enum class ZiredMode { Direct, DirectSplit, Vpn };

// "direct", "direct-split", "vpn".
std::string_view mode_text(ZiredMode mode);
// The debug name used in log lines: "Direct", "DirectSplit", "Vpn".
std::string_view mode_debug(ZiredMode mode);

inline constexpr std::string_view kResultsPath = "/v1/zired/results";

struct PostOutcome {
  std::optional<std::uint16_t> status;  // none: the transport failed
  std::string error_text;               // the client's text when it did
  bool accepted() const { return status && *status >= 200 && *status <= 299; }
};

// One POST of body to url with the bearer token and "X-Ziveve-Signature: sha256=<hex>", 30 s.
asio::awaitable<PostOutcome> post_signed(const base::http::Client& client, const std::string& url,
                                         const std::string& body, const std::string& token);

// The compact payload text: nodeId, nodeCountry, nodeType, timestamp, submissionId, then
// ziredMode and vpnRegion when present, then results.
std::string build_payload(const config::NodeConfig& config,
                          const std::vector<zired::ZiredResult>& results,
                          std::optional<ZiredMode> mode,
                          const std::optional<std::string>& vpn_region, base::time::SystemTime now);

// True when the service took the batch or the batch was empty; false when it went to the cache.
asio::awaitable<bool> submit_results_with_mode(const Service& service,
                                               std::optional<std::string> vpn_region,
                                               const base::http::Client& client,
                                               const config::NodeConfig& config,
                                               const std::vector<zired::ZiredResult>& results,
                                               std::optional<ZiredMode> mode);

asio::awaitable<bool> submit_results(const Service& service, const base::http::Client& client,
                                     const config::NodeConfig& config,
                                     const std::vector<zired::ZiredResult>& results);

// The scheduler's resend of the pending file.
asio::awaitable<void> flush_pending_results(const Service& service,
                                            const base::http::Client& client,
                                            const config::NodeConfig& config);

}  // namespace zz::api
