#pragma once
// The pending-results file: batches the service did not accept, sent again on later turns.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/runtime/sync.h"
#include "base/time/time.h"

namespace zz::config {
struct NodeConfig;
}

namespace zz::api {

inline constexpr std::size_t MAX_PENDING_RESULTS = 100;
inline constexpr std::int64_t kPendingMaxAgeSecs = 86400;

class PendingCache {
 public:
  PendingCache(std::filesystem::path file, std::shared_ptr<base::time::Clock> clock);

  const std::filesystem::path& path() const { return file_; }

  // Appends one submission body, stamped with `_cachedAt`, after pruning entries 24 hours old
  // and bounding the count.
  asio::awaitable<void> cache_results(std::string body);

  // Sends every entry once to results_url, signed with the current token; keeps the refused
  // ones. The file lock is held only while reading and while merging the outcome back, so a
  // batch cached during the sends is kept.
  asio::awaitable<void> flush_pending_results(const base::http::Client& client,
                                              const config::NodeConfig& config,
                                              const std::string& results_url);

 private:
  std::filesystem::path file_;
  std::filesystem::path temp_;
  std::shared_ptr<base::time::Clock> clock_;
  base::runtime::Mutex file_lock_;
};

}  // namespace zz::api
