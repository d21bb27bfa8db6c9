#pragma once
// The packet threads' one way of waiting: for a descriptor and the tunnel's cancellation at once.
#include "base/runtime/thread_cancellation.h"

namespace wg::device {

enum class Woke { Cancelled, Ready, Timeout };

// A fair coin, one generator a thread.
bool coin();

// Waits for the cancellation and for `fd` (or only for the time-out when fd < 0). When both are
// ready, a fair coin decides which one is seen.
Woke wait(int fd, const base::runtime::ThreadCancellation& cancel, int timeout_ms);

// A short pause after an error of the device or the socket, cut short by the cancellation.
void backoff(const base::runtime::ThreadCancellation& cancel);

}  // namespace wg::device
