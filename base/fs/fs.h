#pragma once
// Files of the node. Every error is the system's reason in the node's usual form,
// for example "No such file or directory (os error 2)".
//
//   auto dir = base::fs::home_dir() / ".ziveve";
//   if (auto r = base::fs::create_dirs(dir); !r) log("Failed to create config dir: {}", r.error());
//   base::fs::write_secret(dir / "node.json", dir / "node.tmp", text);  // 0600, atomic
//   auto text = base::fs::read_text(dir / "node.json");                 // UTF-8 checked
//
// write_secret: the temporary sibling is created fresh (a stale one is removed first) with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600, written in full, synced, and renamed
// over the target, so readers see the old or the new file and never a world-readable secret.
// Its two steps are also available separately, for callers that word each failure.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::fs {

using Path = std::filesystem::path;

// "<strerror text> (os error <n>)".
std::string os_error_text(int err);

// HOME when set and not empty, else the account database's home of the real user, else ".".
Path home_dir();

// Creates the directory and its missing parents, each new one with mode 0700: they hold the
// node's private files. An existing directory is success and keeps its mode.
Result<void> create_dirs(const Path& dir);

// Removes a stale temp, creates it fresh with mode 0600, writes data, fsyncs.
Result<void> write_new_private(const Path& temp, std::string_view data);
// rename(2): replaces the target in one step; then syncs the directory.
Result<void> rename_over(const Path& from, const Path& to);
// write_new_private(temp) then rename_over(temp, target). On a failed rename the temp is left.
Result<void> write_secret(const Path& target, const Path& temp, std::string_view data);

// In-place write: creates (mode 0666 less umask) or truncates, writes all.
Result<void> write_file(const Path& path, std::string_view data);

// The whole file; fails with "file is larger than N bytes" beyond max_bytes. Only regular files
// are read: a FIFO, a socket or a device fails at once with "<path> is a FIFO, not a regular
// file" (never blocks, never opens a device for reading), a directory with "Is a directory".
Result<std::string> read_file(const Path& path, std::size_t max_bytes = 16 * 1024 * 1024);
// As read_file, and fails with "stream did not contain valid UTF-8" on malformed text.
Result<std::string> read_text(const Path& path, std::size_t max_bytes = 16 * 1024 * 1024);

// Whether the path exists; false also when it cannot be examined.
bool exists(const Path& path);
// What stands at the path (symbolic links followed): "regular file", "directory", "FIFO",
// "socket", "character device", "block device"; empty when nothing can be examined there.
std::string kind_of(const Path& path);

// Moves whatever stands at `path` (a file of any kind, a directory) to a new sibling named
// `path` + "." + tag, with "-2", "-3"... added when that name is taken, never replacing
// anything. A regular file moved aside is made 0600 (it may hold a secret). Returns the new
// path.
Result<Path> move_aside(const Path& path, std::string_view tag);
// Removes a file (not a directory).
Result<void> remove_file(const Path& path);
// chmod(2).
Result<void> set_permissions(const Path& path, unsigned mode);

}  // namespace base::fs
