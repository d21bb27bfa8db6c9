#pragma once
// What the packet tasks of one device share: the engine behind its lock, the socket, the device
// queues, the counters and the cancellation; and the guard every packet thread runs in.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/thread_cancellation.h"
#include "wireguard/device/counters.h"
#include "wireguard/device/packet_device.h"
#include "wireguard/device/udp.h"
#include "wireguard/tun.h"
#include "wireguard/tunnel.h"

namespace wg::device {

struct SharedEngine {
  explicit SharedEngine(const wg::PeerConfig& c) : tunnel(c) {}
  std::mutex mutex;
  wg::Tunnel tunnel;
};

struct TaskShared {
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<DatagramSocket> socket;
  // The queue the outbound task reads; the inbound task writes here when `queues` is empty. Not
  // given to the timer task.
  std::shared_ptr<PacketDevice> device;
  std::shared_ptr<TunnelCounters> counters;
  std::shared_ptr<base::runtime::ThreadCancellation> cancel;
  // The timer task follows the device's MTU by name (it is set only after the start), so that
  // the engine's padding never goes past it.
  std::string device_name;
  // Every queue of the device, for the inbound task's writes (spread over them by flow).
  std::vector<std::shared_ptr<PacketDevice>> queues;
  // Set by the first outbound task to read a packet: its line is logged once per tunnel.
  std::shared_ptr<std::atomic<bool>> first_read;
};

// Runs `body`; anything it throws is logged, marks the tunnel failed and cancels it, so that no
// exception from a packet thread ends the process.
void run_guarded(const TaskShared& s, const std::function<void()>& body);

}  // namespace wg::device
