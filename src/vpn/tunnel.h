#pragma once
// One running WireGuard peer connection between a TUN device and a UDP socket: the socket, the
// start of the device layer's packet tasks (wireguard/device/device.h), the handshake wait, the
// shutdown and the statistics snapshot.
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
#include "wireguard/device/counters.h"
#include "wireguard/tun.h"

namespace wg::device {
struct TaskHandle;
struct SharedEngine;
struct DatagramSocket;
}  // namespace wg::device

namespace zz::vpn {

inline constexpr uint64_t HANDSHAKE_TIMEOUT_SECS = 25;

// The device's counters (wireguard/device/counters.h), under the names the node has used.
using wg::device::TunnelCounters;
using wg::device::unix_now_secs;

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
  // After the network came back: one message to the server at once, a keepalive on a live
  // session or a handshake initiation without one, rather than at the next retry.
  void nudge();

 private:
  WgTunnel(std::string name, size_t queues,
           std::vector<std::unique_ptr<wg::device::TaskHandle>> tasks,
           std::shared_ptr<TunnelCounters> counters,
           std::shared_ptr<base::runtime::ThreadCancellation> cancel,
           std::shared_ptr<wg::device::SharedEngine> engine,
           std::shared_ptr<wg::device::DatagramSocket> socket);

  std::string device_name_;
  size_t queues_;
  std::vector<std::unique_ptr<wg::device::TaskHandle>> tasks_;
  std::shared_ptr<TunnelCounters> counters_;
  std::shared_ptr<base::runtime::ThreadCancellation> cancel_;
  std::shared_ptr<wg::device::SharedEngine> engine_;
  std::shared_ptr<wg::device::DatagramSocket> socket_;
};

}  // namespace zz::vpn
