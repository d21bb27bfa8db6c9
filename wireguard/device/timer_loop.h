#pragma once
// The timer loop: the engine's keepalives, rekeys and handshake retries, the device's MTU and
// the statistics line.
#include "wireguard/device/counters.h"
#include "wireguard/device/task.h"

namespace wg::device {

// Runs the timer loop until the cancellation (stages in timer_loop.cpp).
void timer_task(TaskShared s);

// The timer loop's statistics line, and its warning when nothing comes back.
void log_tunnel_stats(const TunnelCounters& c);

}  // namespace wg::device
