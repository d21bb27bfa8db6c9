/*
 * Takes an exclusive flock on a file in the given directory without waiting, and reports the
 * outcome as a state in the returned object. Only the acquired state carries a descriptor of 0 or
 * more, and that open descriptor is the lock: a move hands it on and leaves -1 behind, so a single
 * object closes it.
 */
#include "src/lib/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs/fs.h"

namespace zz::lib {

InstanceLock InstanceLock::acquire(const std::filesystem::path& dir) {
  auto path = dir / kInstanceLockFile;
  if (auto made = base::fs::create_dirs(dir); !made)
    return InstanceLock(State::unavailable, std::move(path), -1, made.error());
  // With O_NOFOLLOW a symbolic link under this name makes open fail, which ends as unavailable.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return InstanceLock(State::unavailable, std::move(path), -1, base::fs::os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close() may overwrite errno, so flock's reason is kept first.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return InstanceLock(State::held, std::move(path), -1, {});
    return InstanceLock(State::unavailable, std::move(path), -1, base::fs::os_error_text(err));
  }
  return InstanceLock(State::acquired, std::move(path), fd, {});
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : state_(o.state_),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      error_(std::move(o.error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // A lock already held here is released before the other's descriptor replaces it.
    if (fd_ >= 0) ::close(fd_);
    state_ = o.state_;
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    error_ = std::move(o.error_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zz::lib
