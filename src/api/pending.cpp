/*
 * Keeps a list of pending entries in memory, bounded by age and by count. Appending prunes first
 * and then adds at the back, so the front is the oldest; a sender loads a copy and later passes
 * back what was delivered. Each store method holds lock_ for its whole body, so coroutines sharing
 * the store see the list before or after a change, never midway.
 */
#include "src/api/pending.h"

#include <limits>

#include "base/log/log.h"
#include "src/api/log.h"

namespace zz::api {

namespace {

using base::json::Array;
using base::json::Value;

// An entry that is not an object, or lacks an integer _cachedAt, counts as stale and is pruned.
bool fresh_entry(const Value& e, std::int64_t cutoff) {
  if (!e.is_object()) return false;
  const Value* at = e.find("_cachedAt");
  if (!at) return false;
  std::int64_t secs;
  if (const auto* u = at->if_u64()) {
    // Beyond the signed range the cast below would turn the time negative, so such a value is
    // refused first.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    secs = static_cast<std::int64_t>(*u);
  } else if (const auto* i = at->if_i64()) {
    secs = *i;
  } else {
    return false;
  }
  // Strict: an entry exactly kPendingMaxAgeSecs old goes.
  return secs > cutoff;
}
}  // namespace

std::size_t prune_pending(Array& list, std::int64_t now_unix) {
  const std::int64_t cutoff = now_unix - kPendingMaxAgeSecs;
  std::erase_if(list, [cutoff](const Value& e) { return !fresh_entry(e, cutoff); });
  if (list.size() < MAX_PENDING_RESULTS) return 0;
  // Leaves one slot for the entry append adds next: at exactly the maximum 1 is dropped, at two
  // over it 3. Expired entries are not in the returned count.
  const std::size_t drop = list.size() - (MAX_PENDING_RESULTS - 1);
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  submit_log()->warn("Pending cache exceeded {} entries, drained {} oldest", MAX_PENDING_RESULTS,
                     drop);
  return drop;
}

// Removes by value, one for one: list [A, A, B] with delivered [A] leaves [A, B], in order.
Array without_delivered(Array list, Array delivered) {
  Array kept;
  kept.reserve(list.size());
  for (auto& e : list) {
    auto hit = std::find(delivered.begin(), delivered.end(), e);
    if (hit != delivered.end()) {
      delivered.erase(hit);  // one stored entry per delivered batch
    } else {
      kept.push_back(std::move(e));
    }
  }
  return kept;
}

// Without an entry this only prunes and returns the count.
asio::awaitable<std::optional<std::size_t>> MemoryPendingStore::append(std::optional<Value> entry,
                                                                       std::int64_t now_unix) {
  auto guard = co_await lock_.lock();
  prune_pending(list_, now_unix);
  if (entry) list_.push_back(std::move(*entry));
  co_return list_.size();
}

// Returns a copy and does not prune, so expired entries may still be in it.
asio::awaitable<Array> MemoryPendingStore::load() {
  auto guard = co_await lock_.lock();
  co_return list_;
}

asio::awaitable<std::size_t> MemoryPendingStore::count() {
  auto guard = co_await lock_.lock();
  co_return list_.size();
}

// Works on the current list, so entries appended since load() stay. The second argument is
// ignored.
asio::awaitable<void> MemoryPendingStore::remove_delivered(Array delivered, Array) {
  auto guard = co_await lock_.lock();
  list_ = without_delivered(std::move(list_), std::move(delivered));
}

}  // namespace zz::api
