#pragma once
// The device assembly: the packet tasks of one WireGuard peer over the queues of a TUN device
// and a connected UDP socket (send.h, receive.h, timer_loop.h), their threads, and the first
// handshake initiation.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "wireguard/device/task.h"

namespace wg::device {

// A task thread and the means to wait for its end with a limit.
struct TaskHandle {
  std::thread thread;
  std::shared_future<void> finished;
  // Waits up to `limit`; a task still running then is let go (it holds its own handles).
  void join_for(std::chrono::milliseconds limit) {
    if (!thread.joinable()) return;
    if (finished.wait_for(limit) == std::future_status::ready) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  ~TaskHandle() {
    if (thread.joinable()) thread.detach();
  }
};

// The tasks of one tunnel over the queues of its device: an outbound task reading each queue,
// the inbound task writing to all of them, and the timer task.
struct TaskStart {
  void (*body)(TaskShared);
  TaskShared shared;
};
std::vector<TaskStart> packet_tasks(const TaskShared& common,
                                    const std::vector<std::shared_ptr<PacketDevice>>& queues);
// The same over the queues of a TUN device.
std::vector<TaskStart> packet_tasks(const TaskShared& common,
                                    const std::vector<std::shared_ptr<wg::TunDevice>>& queues);

// Starts one task on its own thread; nothing thrown in it ends the process (it is logged and
// the tunnel marked failed). Throws std::system_error when no thread can be made.
std::unique_ptr<TaskHandle> spawn(TaskStart task);

// Sends the engine's first handshake initiation on the socket; false when the engine gives none.
bool initiate_handshake(SharedEngine& engine, const DatagramSocket& socket);

}  // namespace wg::device
