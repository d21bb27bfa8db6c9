#pragma once
// Signed submission of one cycle's results, with one retry, and the resend of pending batches.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/time/time.h"
#include "src/api/pending.h"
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

// Sends cycles' batches and resends the pending ones: owns the client they go through, the
// results URL, the store of pending batches and the clock of the stamps and the retry pause.
class Submitter {
 public:
  Submitter(base::http::Client client, std::string api_base_url,
            std::shared_ptr<PendingStore> store, std::shared_ptr<base::time::Clock> clock);

  // True when the service took the batch or the batch was empty; false when it went to the
  // store of pending batches (or could not be written).
  asio::awaitable<bool> submit_results_with_mode(std::optional<std::string> vpn_region,
                                                 const config::NodeConfig& config,
                                                 const std::vector<zired::ZiredResult>& results,
                                                 std::optional<ZiredMode> mode) const;
  asio::awaitable<bool> submit_results(const config::NodeConfig& config,
                                       const std::vector<zired::ZiredResult>& results) const;

  // A batch that counts only if the service answers in this turn: sent now (two attempts, as
  // above) through `through` (the client the probes went through, so that the answer comes over
  // their path) and never cached. True only for a 2xx: the service's own verified certificate
  // with no redirect followed, which is both the batch's delivery and the proof that the path
  // works.
  asio::awaitable<bool> submit_as_proof(std::optional<std::string> vpn_region,
                                        const config::NodeConfig& config,
                                        const std::vector<zired::ZiredResult>& results,
                                        std::optional<ZiredMode> mode,
                                        const base::http::Client& through) const;

  // Stamps the body with `_cachedAt` and hands it to the store.
  asio::awaitable<void> cache_results(std::string body) const;

  // The scheduler's turn: every pending batch sent once, signed with today's token; the
  // refused ones stay.
  asio::awaitable<void> flush_pending_results(const config::NodeConfig& config) const;

  PendingStore& store() const { return *store_; }

  // The service's last answer to a batch of this node was 401 or 403: it does not accept the
  // node's identity, so every batch stays pending until it does. Cleared by its next 2xx.
  bool identity_refused() const { return identity_refused_->load(); }

 private:
  // Notes the answer for identity_refused; the refusal is logged once, when it begins.
  void note_answer(const PostOutcome& out) const;
  // Two attempts, kRetryPause apart, through the given client; true once the service took it.
  asio::awaitable<bool> post_twice(const base::http::Client& through, const std::string& body,
                                   const std::string& token) const;

  base::http::Client client_;
  std::string results_url_;
  std::shared_ptr<PendingStore> store_;
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> identity_refused_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zz::api
