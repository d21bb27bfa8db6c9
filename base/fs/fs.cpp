/*
 * Wraps POSIX file calls, with failures of the Result functions reported as the system's error
 * text. Secrets go through a private temporary file that is flushed and then renamed over the
 * target, while ordinary files are rewritten in place. Reading accepts regular files up to a size
 * limit given by the caller. Descriptors are held by Fd, so early returns close them too.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fs/fd.h"
#include "base/unicode/unicode.h"

namespace base::fs {

std::string os_error_text(int e) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(e, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(e) + ")";
}

namespace {
// Must be called directly after the failing call, before anything else can change errno. In a
// return statement the text is built before a local Fd closes its descriptor.
Error os_err() {
  return Error{os_error_text(errno)};
}

// write may accept fewer bytes than asked, so the loop drops what was written and continues with
// the rest. A signal that interrupts the call before any byte is written just repeats it.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

// A non-empty HOME wins, then the user database entry of the real user id, and finally the current
// directory.
Path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return Path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  // ERANGE means the buffer was too small for the entry. It is doubled and the lookup repeated
  // until the buffer has reached 1 MiB.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (out && out->pw_dir && *out->pw_dir) return Path(out->pw_dir);
  return Path(".");
}

// Creates missing parents first, by recursion, each with mode 0700. Existing directories keep
// their mode, and an existing non-directory gives the ENOTDIR text.
Result<void> create_dirs(const Path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{os_error_text(ENOTDIR)};
  }
  if (errno != ENOENT) return os_err();
  const Path parent = dir.parent_path();
  // The root is its own parent and a relative name like "a" has an empty one; both end the
  // recursion.
  if (parent != dir && !parent.empty()) {
    if (auto r = create_dirs(parent); !r) return r;
  }
  // EEXIST is accepted because another process may have created the directory since the stat
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_err();
  return {};
}

Result<void> write_new_private(const Path& temp, std::string_view data) {
  // A leftover from an earlier run is removed first, since O_EXCL refuses an existing name. A
  // missing file is the normal case and no error.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_err();
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_err();
  // The umask can only narrow 0600, but make the mode explicit regardless.
  if (::fchmod(fd.get(), 0600) != 0) return os_err();
  if (auto r = write_all(fd.get(), data); !r) return r;
  if (::fsync(fd.get()) != 0) return os_err();
  // release hands the descriptor over, so the destructor does not close it a second time and an
  // error from close can still be reported.
  if (::close(fd.release()) != 0) return os_err();
  return {};
}

Result<void> rename_over(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_err();
  // Make the rename itself durable; failing here loses nothing already visible.
  Path parent = to.parent_path();
  if (parent.empty()) parent = ".";
  int d = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

// The data is flushed before the rename, so the target name shows either the old or the complete
// new content. Both paths must lie on the same file system, because rename does not cross them. If
// writing fails, the target is untouched.
Result<void> write_secret(const Path& target, const Path& temp, std::string_view data) {
  if (auto r = write_new_private(temp, data); !r) return r;
  return rename_over(temp, target);
}

// Truncates the existing file first, so a failure midway leaves it incomplete. New files get 0666
// reduced by the umask.
Result<void> write_file(const Path& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_err();
  if (auto r = write_all(fd.get(), data); !r) return r;
  if (::close(fd.release()) != 0) return os_err();
  return {};
}

namespace {
std::string kind_name(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// Reading a FIFO would block until a writer comes, a device may never end: refuse both.
Result<void> check_regular(const Path& path, mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return Error{os_error_text(EISDIR)};
  return Error{path.string() + " is a " + kind_name(mode) + ", not a regular file"};
}
}  // namespace

Result<std::string> read_file(const Path& path, std::size_t max_bytes) {
  struct stat st;
  // Checked before opening, because merely opening some devices has side effects.
  if (::stat(path.c_str(), &st) != 0) return os_err();
  if (auto r = check_regular(path, st.st_mode); !r) return std::move(r).take_error();
  // O_NONBLOCK: should the path be swapped for a FIFO after the check, the open still returns.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return os_err();
  // Repeated on the open descriptor, which can no longer be swapped for another file.
  if (::fstat(fd.get(), &st) != 0) return os_err();
  if (auto r = check_regular(path, st.st_mode); !r) return std::move(r).take_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    if (n == 0) break;
    // Counts the bytes really read instead of trusting the reported size, so a file growing
    // meanwhile is still limited. Exactly max_bytes is allowed.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return Error{"file is larger than " + std::to_string(max_bytes) + " bytes"};
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_text(const Path& path, std::size_t max_bytes) {
  auto r = read_file(path, max_bytes);
  if (r && !base::unicode::is_valid_utf8(*r)) return Error{"stream did not contain valid UTF-8"};
  return r;
}

// stat follows symbolic links, so a dangling link counts as absent. Any other stat failure, such
// as a denied path, also gives false.
bool exists(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string kind_of(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return kind_name(st.st_mode);
}

// With the tag "bad", "f" becomes "f.bad", then "f.bad-2" if that is taken, up to "f.bad-1000".
// The chosen path is returned.
Result<Path> move_aside(const Path& path, std::string_view tag) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_err();
  const std::string base = path.string() + "." + std::string(tag);
  for (int n = 1; n <= 1000; ++n) {
    const Path to = n == 1 ? Path(base) : Path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      // Restricted to regular files, as seen by lstat: chmod follows links, so on a moved symbolic
      // link it would change the link's target.
      if (S_ISREG(st.st_mode)) (void)::chmod(to.c_str(), 0600);
      return to;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return os_err();
    // The file system cannot refuse to replace: check first (a race here loses nothing of
    // ours, the name is only taken by another aside copy).
    struct stat other;
    if (::lstat(to.c_str(), &other) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) != 0) return os_err();
    if (S_ISREG(st.st_mode)) (void)::chmod(to.c_str(), 0600);
    return to;
  }
  return Error{"no free name beside " + path.string()};
}

// Uses unlink, so a symbolic link is removed itself and not its target. A missing file is an error
// here.
Result<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return os_err();
  return {};
}

Result<void> set_permissions(const Path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_err();
  return {};
}

}  // namespace base::fs
