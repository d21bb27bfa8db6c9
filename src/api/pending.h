#pragma once
// The store of pending batches: submission bodies the service did not accept, held as generic
// JSON values with byte-ordered keys and sent again on later turns. The store knows nothing of
// the network; the submitter (submit.h) decides what goes in and what was delivered.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/json.h"
#include "base/runtime/sync.h"

namespace zz::api {

inline constexpr std::size_t MAX_PENDING_RESULTS = 100;
inline constexpr std::int64_t kPendingMaxAgeSecs = 86400;

class PendingStore {
 public:
  virtual ~PendingStore() = default;

  // Drops entries 24 hours old (by `_cachedAt`) and the oldest beyond 99, then appends entry
  // when there is one. The count afterwards, or none when the list could not be kept.
  virtual asio::awaitable<std::optional<std::size_t>> append(std::optional<base::json::Value> entry,
                                                             std::int64_t now_unix) = 0;

  // Every pending batch, oldest first.
  virtual asio::awaitable<base::json::Array> load() = 0;

  // How many batches are pending, for the page; reads only, changes nothing (an unreadable
  // list counts 0 and is left where it is for the next resend to deal with).
  virtual asio::awaitable<std::size_t> count() = 0;

  // After a resend: removes one stored entry per delivered batch and keeps everything else,
  // including batches appended meanwhile. undelivered is what the resend loaded and could not
  // deliver; it is kept even when the stored list can no longer be read.
  virtual asio::awaitable<void> remove_delivered(base::json::Array delivered,
                                                 base::json::Array undelivered) = 0;
};

// The age and count rules of append, on a list in memory: the number of entries drained for
// the count bound (logged as a warning when not zero).
std::size_t prune_pending(base::json::Array& list, std::int64_t now_unix);

// list less one entry per element of delivered.
base::json::Array without_delivered(base::json::Array list, base::json::Array delivered);

// The store held in memory, for tests of what uses a store.
class MemoryPendingStore final : public PendingStore {
 public:
  asio::awaitable<std::optional<std::size_t>> append(std::optional<base::json::Value> entry,
                                                     std::int64_t now_unix) override;
  asio::awaitable<base::json::Array> load() override;
  asio::awaitable<std::size_t> count() override;
  asio::awaitable<void> remove_delivered(base::json::Array delivered,
                                         base::json::Array undelivered) override;

 private:
  base::runtime::Mutex lock_;
  base::json::Array list_;
};

}  // namespace zz::api
