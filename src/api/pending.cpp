#include "src/api/pending.h"

#include <limits>
#include <optional>
#include <vector>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "src/api/submit.h"
#include "src/config/config.h"

namespace zz::api {

namespace {
auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::api::submit");
}

using base::json::Array;
using base::json::Value;

// The file as a list; anything unreadable or not an array gives none.
std::optional<Array> read_list(const std::filesystem::path& file) {
  auto text = base::fs::read_text(file);
  if (!text) return std::nullopt;
  auto v = base::json::parse(*text, base::json::Order::sorted);
  if (!v || !v->is_array()) return std::nullopt;
  return std::move(*v->if_array());
}

bool fresh_entry(const Value& e, std::int64_t cutoff) {
  const Value* at = e.find("_cachedAt");
  if (!at) return false;
  std::int64_t secs;
  if (const auto* u = at->if_u64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    secs = static_cast<std::int64_t>(*u);
  } else if (const auto* i = at->if_i64()) {
    secs = *i;
  } else {
    return false;
  }
  return secs > cutoff;
}
}  // namespace

PendingCache::PendingCache(std::filesystem::path file, std::shared_ptr<base::time::Clock> clock)
    : file_(std::move(file)), clock_(std::move(clock)) {
  temp_ = file_;
  temp_.replace_extension(".tmp");
}

namespace {
// Temporary file and rename: a crash mid-write leaves the old list, never a truncated one.
bool write_list(const std::filesystem::path& file, const std::filesystem::path& temp,
                const Array& list) {
  const std::string text = base::json::write(Value(list));
  auto w = base::fs::write_new_private(temp, text);
  if (!w) return false;
  auto r = base::fs::rename_over(temp, file);
  if (!r) {
    (void)base::fs::remove_file(temp);
    return false;
  }
  return true;
}
}  // namespace

asio::awaitable<void> PendingCache::cache_results(std::string body) {
  auto guard = co_await file_lock_.lock();
  (void)base::fs::create_dirs(file_.parent_path());
  Array list = read_list(file_).value_or(Array{});
  const std::int64_t now = base::time::unix_seconds(clock_->now_utc());
  const std::int64_t cutoff = now - kPendingMaxAgeSecs;
  Array kept;
  kept.reserve(list.size() + 1);
  for (auto& e : list)
    if (e.is_object() && fresh_entry(e, cutoff)) kept.push_back(std::move(e));
  if (kept.size() >= MAX_PENDING_RESULTS) {
    const std::size_t drop = kept.size() - (MAX_PENDING_RESULTS - 1);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    lg()->warn("Pending cache exceeded {} entries, drained {} oldest", MAX_PENDING_RESULTS, drop);
  }
  if (auto parsed = base::json::parse(body, base::json::Order::sorted)) {
    Value entry = std::move(*parsed);
    if (auto* o = entry.if_object()) o->set("_cachedAt", Value(now));
    kept.push_back(std::move(entry));
  }
  if (write_list(file_, temp_, kept))
    lg()->info("Cached results for retry ({} pending)", kept.size());
}

asio::awaitable<void> PendingCache::flush_pending_results(const base::http::Client& client,
                                                          const config::NodeConfig& config,
                                                          const std::string& results_url) {
  Array entries;
  {
    auto guard = co_await file_lock_.lock();
    if (!base::fs::exists(file_)) co_return;
    auto list = read_list(file_);
    if (!list || list->empty()) {
      (void)base::fs::remove_file(file_);
      co_return;
    }
    entries = std::move(*list);
  }

  std::vector<bool> delivered(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string text = base::json::write(entries[i]);
    const PostOutcome out = co_await post_signed(client, results_url, text, config.node_token);
    if (out.accepted()) {
      lg()->info("Flushed cached results");
      delivered[i] = true;
    }
  }

  // Merge with what is in the file now: drop what was delivered, keep the rest, including
  // batches cached while the sends were under way.
  auto guard = co_await file_lock_.lock();
  Array now = read_list(file_).value_or(Array{});
  Array kept;
  for (auto& e : now) {
    bool sent = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (delivered[i] && entries[i] == e) {
        delivered[i] = false;  // one file entry per delivered entry
        sent = true;
        break;
      }
    }
    if (!sent) kept.push_back(std::move(e));
  }
  if (kept.empty()) {
    (void)base::fs::remove_file(file_);
  } else {
    (void)write_list(file_, temp_, kept);
  }
}

}  // namespace zz::api
