// The timer loop, in the order of one turn:
//
//   1. Sleep until the next tick (kTimerPeriod) or the engine's own next deadline
//      (wg::Tunnel::time_to_next_timer), whichever is sooner; a late tick pushes the following
//      ones back.
//   2. On a tick, read the device's MTU by name and hand a change to the engine.
//   3. Under the engine lock, record a completed handshake and how long sent data has waited for
//      an answer, and call wg::Tunnel::update_timers, which returns the keepalive, rekey or
//      handshake retry to send, or the session's expiry.
//   4. Send what it returned on the socket; every kStatsPeriod log the statistics line.
#include "wireguard/device/timer_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "wireguard/device/logging.h"
#include "wireguard/device/poll.h"
#include "wireguard/device/udp.h"

namespace wg::device {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimerPeriod = std::chrono::milliseconds(250);
constexpr auto kStatsPeriod = std::chrono::seconds(30);
constexpr auto kMinEngineWait = std::chrono::milliseconds(1);

}  // namespace

void log_tunnel_stats(const TunnelCounters& c) {
  auto log = base::log::get(kTunnelTarget);
  const uint64_t txp = c.tx_packets.load(), rxp = c.rx_packets.load();
  const uint64_t txb = c.tx_bytes.load(), rxb = c.rx_bytes.load();
  const bool hs = c.handshake_complete.load();
  log->info("WG tunnel stats: tx={} pkts ({} B), rx={} pkts ({} B), handshake={}", txp, txb, rxp,
            rxb, hs ? "ok" : "pending");
  if (const uint64_t refused = c.rx_refused_source.load())
    log->warn("WG tunnel: {} packets from the server refused: source outside its allowed addresses",
              refused);
  if (hs && txp != 0 && rxp == 0)
    log->warn(
        "WG tunnel: sending packets but receiving NONE \u2014 traffic may not be routing through "
        "VPN");
}

void timer_task(TaskShared s) {
  auto log = base::log::get(kTunnelTarget);
  std::vector<uint8_t> timer_buf(2048);
  std::vector<uint8_t> copy(2048);
  auto next_tick = Clock::now();
  auto last_stats = Clock::now();
  // Woken also at the engine's own next deadline, so that its retransmission jitter is not
  // rounded to the tick.
  std::optional<Clock::time_point> engine_due;
  size_t mtu = 0;

  for (;;) {
    const auto now = Clock::now();
    auto wake = next_tick;
    if (engine_due && *engine_due < wake) wake = std::max(*engine_due, now + kMinEngineWait);
    const int timeout_ms =
        wake <= now
            ? 0
            : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    if (wait(-1, *s.cancel, timeout_ms) == Woke::Cancelled) {
      log->debug("Timer task exiting");
      return;
    }
    // A late tick pushes the following ones back; missed ticks are not made up.
    const auto ticked = Clock::now();
    const bool tick = ticked >= next_tick;
    if (tick) next_tick = ticked + kTimerPeriod;
    const size_t device_mtu = tick ? wg::interface_mtu(s.device_name) : mtu;

    bool completed_now = false;
    size_t to_send = 0, carried = 0;
    wg::Error tick_error = wg::Error::None;
    {
      std::lock_guard lock(s.engine->mutex);
      if (auto since = s.engine->tunnel.time_since_last_handshake()) {
        bool expected = false;
        completed_now = s.counters->handshake_complete.compare_exchange_strong(expected, true);
        s.counters->last_handshake.store(handshake_unix_time(*since));
      }
      const auto waiting = s.engine->tunnel.unanswered_for();
      s.counters->unanswered_ms.store(
          waiting ? static_cast<uint64_t>(std::max<int64_t>(
                        1, std::chrono::duration_cast<std::chrono::milliseconds>(*waiting).count()))
                  : 0);
      if (device_mtu != mtu) {
        mtu = device_mtu;
        s.engine->tunnel.set_mtu(mtu);
      }
      const auto r = s.engine->tunnel.update_timers(timer_buf);
      if (r.op == wg::Op::WriteToNetwork) {
        std::memcpy(copy.data(), r.data.data(), r.data.size());
        to_send = r.data.size();
        carried = r.carried;
      } else if (r.op == wg::Op::Err) {
        tick_error = r.error;
      }
      engine_due.reset();
      if (auto d = s.engine->tunnel.time_to_next_timer())
        engine_due = Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(*d);
    }
    if (completed_now) log->info("WireGuard handshake completed");
    if (tick_error != wg::Error::None)
      log->debug("timer tick error: {}", wg::error_name(tick_error));
    if (to_send) {
      int e = 0;
      if (!send_one(s.socket->fd, {copy.data(), to_send}, e))
        log->warn("UDP send error (timer): {}", sys_error(e));
      s.counters->count_sent(carried ? 1 : 0, carried);
    }

    if (Clock::now() - last_stats >= kStatsPeriod) {
      last_stats = Clock::now();
      log_tunnel_stats(*s.counters);
    }
  }
}

}  // namespace wg::device
