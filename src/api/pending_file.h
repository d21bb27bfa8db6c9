#pragma once
// The pending store as the file pending_results.json: one compact JSON array, oldest first.
// Every write goes to a fresh 0600 temporary file renamed over the list, so a crash leaves the
// old list or the new one. The lock is held only around the file's reads and writes, never
// across a resend. A file that cannot be read is moved aside with a warning naming where, never
// deleted or replaced.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "src/api/pending.h"

namespace zz::api {

inline constexpr std::size_t kMaxPendingFileBytes = 16u << 20;

class FilePendingStore final : public PendingStore {
 public:
  explicit FilePendingStore(std::filesystem::path file,
                            std::size_t max_bytes = kMaxPendingFileBytes);

  const std::filesystem::path& path() const { return file_; }

  asio::awaitable<std::optional<std::size_t>> append(std::optional<base::json::Value> entry,
                                                     std::int64_t now_unix) override;
  // An empty or unreadable list is removed from its place (the unreadable one kept aside).
  asio::awaitable<base::json::Array> load() override;
  asio::awaitable<std::size_t> count() override;
  asio::awaitable<void> remove_delivered(base::json::Array delivered,
                                         base::json::Array undelivered) override;

 private:
  struct Read {
    enum class Kind { missing, unreadable, list } kind;
    base::json::Array list;
  };
  // The list at the path; an unreadable file is moved aside here.
  Read read();
  // Writes the list, or removes the file when the list is empty.
  bool store(const base::json::Array& list);

  std::filesystem::path file_;
  std::filesystem::path temp_;
  std::size_t max_bytes_;
  base::runtime::Mutex lock_;
};

}  // namespace zz::api
