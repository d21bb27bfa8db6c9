/*
 * Signs result batches, posts them to the service and keeps the undelivered ones for later. A
 * fresh batch becomes one payload text, is posted up to twice, and on failure is stamped and
 * handed to the pending store; a proof batch takes the same path but is dropped on failure. A
 * flush loads the stored batches, posts each of this node's once, and reports what was delivered
 * so that the store can remove it. Each outcome a Submitter gets passes through note_answer, which
 * keeps the flag for a refused identity.
 */
#include "src/api/submit.h"

#include <chrono>
#include <stdexcept>

#include "base/crypto/crypto.h"
#include "base/http/status.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "src/api/log.h"
#include "src/config/config.h"
#include "src/crypto/sign.h"

namespace zz::api {

namespace {
constexpr auto kSubmitTimeout = std::chrono::seconds(30);
constexpr auto kRetryPause = std::chrono::seconds(5);
}  // namespace

std::string_view mode_text(ZiredMode mode) {
  switch (mode) {
    case ZiredMode::Direct:
      return "direct";
    case ZiredMode::DirectSplit:
      return "direct-split";
    case ZiredMode::Vpn:
      return "vpn";
  }
  // Reached only for a value that is none of the enumerators; such a mode is sent as direct.
  return "direct";
}

std::string_view mode_debug(ZiredMode mode) {
  switch (mode) {
    case ZiredMode::Direct:
      return "Direct";
    case ZiredMode::DirectSplit:
      return "DirectSplit";
    case ZiredMode::Vpn:
      return "Vpn";
  }
  return "Direct";
}

// The signature covers the exact bytes of body, so the text must not be reformatted between
// signing and sending. The reference parameters must outlive the awaited call, as the coroutine
// does not copy them.
asio::awaitable<PostOutcome> post_signed(const base::http::Client& client, const std::string& url,
                                         const std::string& body, const std::string& token) {
  auto request = base::http::Request::post(url, body);
  request.header("Content-Type", "application/json")
      .header("Authorization", "Bearer " + token)
      .header("X-Ziveve-Signature", "sha256=" + crypto::sign_payload(body, token))
      .with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kSubmitTimeout))
      .with_redirects(base::http::Redirects::none());  // only the service's own 2xx delivers
  auto response = co_await client.send(std::move(request));
  if (!response) co_return PostOutcome{std::nullopt, response.error().text()};
  PostOutcome out{response->status(), {}};
  response->drop();  // only the status counts
  co_return out;
}

std::string build_payload(const config::NodeConfig& config,
                          const std::vector<zired::ZiredResult>& results,
                          std::optional<ZiredMode> mode,
                          const std::optional<std::string>& vpn_region,
                          base::time::SystemTime now) {
  using base::json::Value;
  base::json::Object o(base::json::Order::insertion);
  o.set("nodeId", Value(config.node_id));
  o.set("nodeCountry", Value(config.country));
  o.set("nodeType", Value("community"));
  o.set("timestamp", Value(base::time::format_rfc3339(now)));
  std::string id = base::crypto::uuid_v4();
  // Drops the dashes: 36 characters of UUID text become 32 hex digits.
  std::erase(id, '-');
  o.set("submissionId", Value(std::move(id)));
  if (mode) o.set("ziredMode", Value(mode_text(*mode)));
  if (vpn_region) o.set("vpnRegion", Value(*vpn_region));
  base::json::Array list;
  list.reserve(results.size());
  for (const auto& r : results) list.push_back(base::json::to_value(r));
  o.set("results", Value(std::move(list)));
  return base::json::write(Value(std::move(o)));
}

// api_base_url must not end in a slash, since kResultsPath starts with one.
Submitter::Submitter(base::http::Client client, std::string api_base_url,
                     std::shared_ptr<PendingStore> store, std::shared_ptr<base::time::Clock> clock)
    : client_(std::move(client)),
      results_url_(std::move(api_base_url) + std::string(kResultsPath)),
      store_(std::move(store)),
      clock_(std::move(clock)) {
  // Tests the members, because the parameters have been moved from by now and would be null.
  if (!store_) throw std::invalid_argument("submitter without a store of pending batches");
  if (!clock_) throw std::invalid_argument("submitter without a clock");
}

// Three outcomes: a 2xx clears the flag, a 401 or 403 sets it, and anything else (a transport
// failure, a 500) leaves it as it was, since that says nothing about the identity.
void Submitter::note_answer(const PostOutcome& out) const {
  if (out.accepted()) {
    identity_refused_->store(false);
    return;
  }
  if (!out.status || (*out.status != 401 && *out.status != 403)) return;
  // exchange returns the former value, so only the change from false to true logs: 401, 500, 401
  // gives one warning; 401, 200, 403 gives two.
  if (!identity_refused_->exchange(true))
    submit_log()->warn(
        "The service did not accept this node's identity (HTTP {}): results are kept and sent "
        "again on later turns",
        base::http::status_text(*out.status));
}

// Any outcome but a 2xx is retried, a 4xx included. The pause follows only the first attempt, so
// with two timeouts a call lasts about 30 + 5 + 30 = 65 s.
asio::awaitable<bool> Submitter::post_twice(const base::http::Client& through,
                                            const std::string& body,
                                            const std::string& token) const {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto out = co_await post_signed(through, results_url_, body, token);
    note_answer(out);
    if (out.accepted()) co_return true;
    if (!out.status) {
      submit_log()->warn("Submit attempt {}/2 failed: {}", attempt, out.error_text);
    } else {
      submit_log()->warn("Submit attempt {}/2 returned HTTP {}", attempt,
                         base::http::status_text(*out.status));
    }
    if (attempt == 1) co_await clock_->sleep(kRetryPause);
  }
  co_return false;
}

asio::awaitable<bool> Submitter::submit_results_with_mode(
    std::optional<std::string> vpn_region, const config::NodeConfig& config,
    const std::vector<zired::ZiredResult>& results, std::optional<ZiredMode> mode) const {
  if (results.empty()) co_return true;
  // One body, one signature: both attempts send the same submissionId and timestamp.
  const std::string body = build_payload(config, results, mode, vpn_region, clock_->now_utc());
  if (co_await post_twice(client_, body, config.node_token)) co_return true;
  co_await cache_results(body);
  co_return false;
}

asio::awaitable<bool> Submitter::submit_as_proof(std::optional<std::string> vpn_region,
                                                 const config::NodeConfig& config,
                                                 const std::vector<zired::ZiredResult>& results,
                                                 std::optional<ZiredMode> mode,
                                                 const base::http::Client& through) const {
  if (results.empty()) co_return true;
  const std::string body = build_payload(config, results, mode, vpn_region, clock_->now_utc());
  // No proof: the batch is discarded, not cached.
  co_return co_await post_twice(through, body, config.node_token);
}

asio::awaitable<bool> Submitter::submit_results(
    const config::NodeConfig& config, const std::vector<zired::ZiredResult>& results) const {
  co_return co_await submit_results_with_mode(std::nullopt, config, results, std::nullopt);
}

asio::awaitable<void> Submitter::cache_results(std::string body) const {
  // One reading of the clock serves both as the stamp and as append's reference time, so the new
  // entry has age zero.
  const std::int64_t now = base::time::unix_seconds(clock_->now_utc());
  std::optional<base::json::Value> entry;
  // If the text does not parse, entry stays empty and append still runs, pruning old batches.
  if (auto parsed = base::json::parse(body, base::json::Order::sorted)) {
    entry = std::move(*parsed);
    if (auto* o = entry->if_object()) o->set("_cachedAt", base::json::Value(now));
  }
  auto count = co_await store_->append(std::move(entry), now);
  if (count) submit_log()->info("Cached results for retry ({} pending)", *count);
}

// Works on a snapshot, with the store's lock free during the posts. Each batch gets one attempt
// and no pause; a refused one waits for the next flush. Age is not tested here, and
// FilePendingStore::load does not prune, so an old batch is still sent if no append has dropped
// it.
asio::awaitable<void> Submitter::flush_pending_results(const config::NodeConfig& config) const {
  base::json::Array batches = co_await store_->load();
  base::json::Array delivered, undelivered;
  std::size_t foreign = 0;
  for (auto& batch : batches) {
    // A batch cached under another node's identity is never sent under this node's token.
    const base::json::Value* owner = batch.find("nodeId");
    if (!owner || !owner->if_string() || *owner->if_string() != config.node_id) {
      ++foreign;
      undelivered.push_back(std::move(batch));
      continue;
    }
    // The stored form has sorted keys and _cachedAt, so its text differs from the first submission
    // and is signed anew; submissionId and timestamp are still the original ones.
    const std::string text = base::json::write(batch);
    const PostOutcome out = co_await post_signed(client_, results_url_, text, config.node_token);
    note_answer(out);
    if (out.accepted()) {
      submit_log()->info("Flushed cached results");
      delivered.push_back(std::move(batch));
    } else {
      undelivered.push_back(std::move(batch));
    }
  }
  if (foreign > 0)
    submit_log()->warn(
        "Kept {} cached batches of another node unsent: they are never sent under this "
        "node's token",
        foreign);
  co_await store_->remove_delivered(std::move(delivered), std::move(undelivered));
}

}  // namespace zz::api
