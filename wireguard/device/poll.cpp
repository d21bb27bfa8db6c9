/*
 * Waits on the cancellation descriptor and optionally one more in a single poll, restarted with
 * the full time-out after a signal; the back-off is the same wait without the second descriptor.
 */
#include "wireguard/device/poll.h"

#include <poll.h>

#include <cerrno>
#include <random>

namespace wg::device {
namespace {
constexpr int kRetryBackoffMs = 10;
}  // namespace

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng() & 1;
}

Woke wait(int fd, const base::runtime::ThreadCancellation& cancel, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{cancel.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cancel.is_cancelled() ? Woke::Cancelled : Woke::Timeout;
    }
    // Errors and hang-ups count as events too, not just POLLIN.
    const bool cancelled = p[0].revents != 0;
    // Without a descriptor, ready means the time ran out; no event is set then, so the coin never
    // decides that case.
    const bool ready = fd >= 0 ? p[1].revents != 0 : n == 0;
    if (cancelled && ready)
      return coin() ? Woke::Cancelled : (fd >= 0 ? Woke::Ready : Woke::Timeout);
    if (cancelled) return Woke::Cancelled;
    if (n == 0) return Woke::Timeout;
    return Woke::Ready;
  }
}

void backoff(const base::runtime::ThreadCancellation& cancel) {
  wait(-1, cancel, kRetryBackoffMs);
}

}  // namespace wg::device
