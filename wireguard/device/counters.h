#pragma once
// What a running device counts: packets and bytes each way, the last handshake, and whether a
// packet thread failed.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace wg::device {

// Independent atomics: a reader may see them at different instants.
struct TunnelCounters {
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> last_handshake{0};  // Unix seconds; 0 = none recorded
  std::atomic<uint64_t> tx_packets{0};
  std::atomic<uint64_t> rx_packets{0};
  std::atomic<bool> handshake_complete{false};
  // A packet thread ended on an exception; the tunnel was cancelled and carries nothing more.
  std::atomic<bool> failed{false};
  // Inner packets refused for a source outside the peer's allowed addresses.
  std::atomic<uint64_t> rx_refused_source{0};
  // How long data sent has waited for anything from the peer, in milliseconds (0: nothing
  // waits); the timer task refreshes it every tick.
  std::atomic<uint64_t> unanswered_ms{0};

  // Tunnel packets of `bytes` in all put out as transport messages (counted whether or not the send
  // went through: the engine produced a datagram for it). Keepalives and handshake messages carry
  // none and are not counted.
  void count_sent(uint64_t packets, uint64_t bytes) {
    if (packets == 0) return;
    tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    tx_packets.fetch_add(packets, std::memory_order_relaxed);
  }
};

// The current Unix time in whole seconds, 0 before 1970.
uint64_t unix_now_secs();

// The engine's reported time since the handshake as Unix seconds.
inline uint64_t handshake_unix_time(std::chrono::nanoseconds since) {
  const uint64_t now = unix_now_secs();
  const uint64_t ago =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return now > ago ? now - ago : 0;
}

}  // namespace wg::device
