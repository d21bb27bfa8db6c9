#pragma once
// A cancellation for code on plain threads that blocks in poll(2): an eventfd that turns
// readable for good once cancelled. Coroutines on the run time use CancellationToken
// (cancellation.h) instead; this one needs no Asio.
//
//   auto stop = std::make_shared<base::runtime::ThreadCancellation>();
//   pollfd p[2] = {{stop->fd(), POLLIN, 0}, {sock, POLLIN, 0}};   // wakes on either
//   stop->cancel();   // from any thread, any number of times
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace base::runtime {

class ThreadCancellation {
 public:
  ThreadCancellation() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadCancellation() {
    if (fd_ >= 0) close(fd_);
  }
  ThreadCancellation(const ThreadCancellation&) = delete;
  ThreadCancellation& operator=(const ThreadCancellation&) = delete;

  void cancel() {
    if (cancelled_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  bool is_cancelled() const { return cancelled_.load(); }
  // Readable from the first cancel() on; never read, so it stays readable.
  int fd() const { return fd_; }
  // False when the eventfd could not be made (errno tells why).
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace base::runtime
