#pragma once
// One running node per configuration directory. The session bus's unique name is the usual
// guard and hands a second launch over to the first; where there is no bus, this lock keeps a
// second process away from node.json and the pending batches. It is flock(2) on a file in the
// directory: the kernel drops it when the process ends, however it ends, and it is not passed
// across exec, so a restart takes it anew.
#include <filesystem>
#include <string>

namespace zz::lib {

inline constexpr const char* kInstanceLockFile = "instance.lock";

class InstanceLock {
 public:
  enum class State {
    acquired,     // ours until the process ends or the lock is destroyed
    held,         // another process holds it
    unavailable,  // the lock file could not be opened or locked; error() says why
  };

  // Creates the directory when missing; never waits for the lock.
  static InstanceLock acquire(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  State state() const { return state_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  InstanceLock(State state, std::filesystem::path path, int fd, std::string error)
      : state_(state), path_(std::move(path)), fd_(fd), error_(std::move(error)) {}
  State state_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace zz::lib
