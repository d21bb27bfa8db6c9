/*
 * Keeps the pending batches in one JSON file, reading it afresh for each operation and holding no
 * copy of the list in memory. The asynchronous operations take lock_ first; the private read() and
 * store() take no lock and rely on that. New text goes to the temporary path and is then renamed
 * over the list. The lock is free between load() and remove_delivered(), so the latter works on
 * what the file holds by then.
 */
#include "src/api/pending_file.h"

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "src/api/log.h"

namespace zz::api {

namespace {

using base::json::Array;
using base::json::Value;
}  // namespace

FilePendingStore::FilePendingStore(std::filesystem::path file, std::size_t max_bytes)
    : file_(std::move(file)), max_bytes_(max_bytes) {
  // The temporary file sits beside the list, so the rename stays within one directory:
  // pending_results.json gets pending_results.tmp.
  temp_ = file_;
  temp_.replace_extension(".tmp");
}

// Sorts the file into three cases. missing and unreadable both carry an empty list, so a caller
// that must tell them from a truly empty list looks at kind.
FilePendingStore::Read FilePendingStore::read() {
  if (!base::fs::exists(file_)) return {Read::Kind::missing, {}};
  std::string why;
  if (auto text = base::fs::read_text(file_, max_bytes_); !text) {
    why = text.error();
  } else if (text->empty()) {
    return {Read::Kind::list, {}};  // holds no batch: nothing to keep
  } else if (auto v = base::json::parse(*text, base::json::Order::sorted); !v) {
    why = v.error();
  } else if (!v->is_array()) {
    why = "not a JSON array";
  } else {
    return {Read::Kind::list, std::move(*v->if_array())};
  }
  // Batches we cannot read are still batches: keep them where a person can find them.
  auto moved = base::fs::move_aside(file_, "unreadable");
  if (moved) {
    submit_log()->warn("Pending results file {} could not be read ({}); kept it as {}",
                       base::log::debug(file_.string()), why, base::log::debug(moved->string()));
  } else {
    submit_log()->warn("Pending results file {} could not be read ({}) nor kept aside: {}",
                       base::log::debug(file_.string()), why, moved.error());
  }
  return {Read::Kind::unreadable, {}};
}

bool FilePendingStore::store(const Array& list) {
  if (list.empty()) {
    (void)base::fs::remove_file(file_);
    return true;
  }
  const std::string text = base::json::write(Value(list));
  if (!base::fs::write_new_private(temp_, text)) return false;
  // Until this rename succeeds the old list is untouched; on failure only the temporary file goes.
  if (!base::fs::rename_over(temp_, file_)) {
    (void)base::fs::remove_file(temp_);
    return false;
  }
  return true;
}

asio::awaitable<std::optional<std::size_t>> FilePendingStore::append(std::optional<Value> entry,
                                                                     std::int64_t now_unix) {
  auto guard = co_await lock_.lock();
  (void)base::fs::create_dirs(file_.parent_path());
  Array list = std::move(read().list);
  // Pruning comes before the push, so a full list makes room: at most 99 entries survive, and the
  // new one makes 100.
  prune_pending(list, now_unix);
  if (entry) list.push_back(std::move(*entry));
  // An empty list is still written: the file then holds "[]", as it would have before.
  const std::string text = base::json::write(Value(list));
  if (!base::fs::write_new_private(temp_, text)) co_return std::nullopt;
  if (!base::fs::rename_over(temp_, file_)) {
    (void)base::fs::remove_file(temp_);
    co_return std::nullopt;
  }
  co_return list.size();
}

asio::awaitable<Array> FilePendingStore::load() {
  auto guard = co_await lock_.lock();
  Read r = read();
  if (r.kind == Read::Kind::list && r.list.empty()) (void)base::fs::remove_file(file_);
  co_return std::move(r.list);
}

// Reads the file itself, not through read(), because read() would move an unreadable file aside
// and this call must change nothing.
asio::awaitable<std::size_t> FilePendingStore::count() {
  auto guard = co_await lock_.lock();
  if (!base::fs::exists(file_)) co_return 0;
  auto text = base::fs::read_text(file_, max_bytes_);
  if (!text || text->empty()) co_return 0;
  auto v = base::json::parse(*text, base::json::Order::sorted);
  co_return v && v->is_array() ? v->if_array()->size() : 0;
}

// Example: load() gave A and B, A was delivered, and C was appended meanwhile. The file now holds
// A, B, C, and taking out A leaves B, C; writing back undelivered alone would lose C.
asio::awaitable<void> FilePendingStore::remove_delivered(Array delivered, Array undelivered) {
  auto guard = co_await lock_.lock();
  Read r = read();
  if (r.kind == Read::Kind::list) {
    (void)store(without_delivered(std::move(r.list), std::move(delivered)));
  } else {
    // The list changed under us and cannot be read (or is gone): what we know we did not
    // deliver is written back rather than lost with it.
    (void)store(undelivered);
  }
}

}  // namespace zz::api
