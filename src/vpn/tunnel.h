#pragma once
// One running WireGuard peer connection between a TUN device and a UDP socket, moved by packet
// tasks on dedicated threads: an outbound task per device queue, the inbound task and the timer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "base/runtime/thread_cancellation.h"
#include "base/time/blocking_clock.h"
#include "src/vpn/config.h"
#include "wireguard/tun.h"

namespace zz::vpn {

inline constexpr uint64_t HANDSHAKE_TIMEOUT_SECS = 25;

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

  // Tunnel packets of `bytes` in all put out as transport messages (counted whether or not the send
  // went through: the engine produced a datagram for it). Keepalives and handshake messages carry
  // none and are not counted.
  void count_sent(uint64_t packets, uint64_t bytes) {
    if (packets == 0) return;
    tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    tx_packets.fetch_add(packets, std::memory_order_relaxed);
  }
};

struct TunnelStatsSnapshot {
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_packets = 0;
  bool handshake_complete = false;
  std::optional<uint64_t> last_handshake_secs_ago;

  // `now_unix` is the current Unix time in whole seconds (0 when the clock reads before 1970).
  static TunnelStatsSnapshot of(const TunnelCounters& c, uint64_t now_unix);
  // {"txBytes","rxBytes","txPackets","rxPackets","handshakeComplete","lastHandshakeSecsAgo"}
  base::json::Value to_json() const;
};

// The current Unix time in whole seconds, 0 before 1970.
uint64_t unix_now_secs();

struct TaskHandle;

struct TunAttachment {
  std::vector<std::shared_ptr<wg::TunDevice>> queues;  // at least one
  std::string name;
};

// Attaches to up to `tun_queues()` queues of the named device (one where it has no multi-queue
// support), or wraps an open descriptor as the one queue.
base::Result<TunAttachment> create_or_wrap_tun(std::optional<std::string> name,
                                               std::optional<int32_t> fd);

// Why a start failed, for the caller's retry: only a handshake that was never answered is worth
// a second try.
enum class StartCause { HandshakeTimeout, Other };

class WgTunnel {
 public:
  // The start, with the cause of a failure beside its text.
  struct Started {
    base::Result<std::unique_ptr<WgTunnel>> tunnel;
    StartCause cause = StartCause::Other;
  };
  static Started start_with_cause(TunnelConfig config, std::optional<std::string> tun_name,
                                  std::optional<int32_t> tun_fd, base::time::BlockingClock& clock);

  // Blocks for the handshake, up to HANDSHAKE_TIMEOUT_SECS: run it where blocking is allowed.
  static base::Result<std::unique_ptr<WgTunnel>> start(TunnelConfig config,
                                                       std::optional<std::string> tun_name,
                                                       std::optional<int32_t> tun_fd);
  static base::Result<std::unique_ptr<WgTunnel>> start(TunnelConfig config,
                                                       std::optional<std::string> tun_name,
                                                       std::optional<int32_t> tun_fd,
                                                       base::time::BlockingClock& clock);

  // Stops the tasks and waits up to 5 seconds for each.
  void shutdown();
  // Cancels and lets the tasks go without waiting.
  ~WgTunnel();
  WgTunnel(const WgTunnel&) = delete;
  WgTunnel& operator=(const WgTunnel&) = delete;

  const std::string& device_name() const { return device_name_; }
  // The device queues the tunnel reads and writes.
  size_t queues() const { return queues_; }
  const std::shared_ptr<TunnelCounters>& counters() const { return counters_; }
  size_t running_tasks() const;

 private:
  WgTunnel(std::string name, size_t queues, std::vector<std::unique_ptr<TaskHandle>> tasks,
           std::shared_ptr<TunnelCounters> counters,
           std::shared_ptr<base::runtime::ThreadCancellation> cancel);

  std::string device_name_;
  size_t queues_;
  std::vector<std::unique_ptr<TaskHandle>> tasks_;
  std::shared_ptr<TunnelCounters> counters_;
  std::shared_ptr<base::runtime::ThreadCancellation> cancel_;
};

}  // namespace zz::vpn
