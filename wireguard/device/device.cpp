/*
 * Describes the tasks of one tunnel, runs a task on its own thread, and sends the opening
 * handshake message. packet_tasks starts nothing: it hands out copies of one TaskShared, with
 * fewer device handles for the readers and the timer. spawn then takes one entry and signals its
 * end through the future that TaskHandle waits on.
 */
#include "wireguard/device/device.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "wireguard/device/receive.h"
#include "wireguard/device/send.h"
#include "wireguard/device/timer_loop.h"

namespace wg::device {

std::vector<TaskStart> packet_tasks(const TaskShared& common,
                                    const std::vector<std::shared_ptr<wg::TunDevice>>& queues) {
  return packet_tasks(common, tun_queues_of(queues));
}

std::vector<TaskStart> packet_tasks(const TaskShared& common,
                                    const std::vector<std::shared_ptr<PacketDevice>>& queues) {
  std::vector<TaskStart> tasks;
  TaskShared shared = common;
  shared.queues = queues;
  if (!queues.empty()) shared.device = queues.front();
  // Made before the copies below, so that the tasks share one flag.
  if (!shared.first_read) shared.first_read = std::make_shared<std::atomic<bool>>(false);
  if (shared.queues.size() == 1) shared.queues.clear();  // written by the inbound task itself
  // Two queues give four tasks: two outbound, one inbound, one timer. With no queues one outbound
  // task still starts, on the device already in common.
  for (size_t q = 0; q < std::max<size_t>(queues.size(), 1); ++q) {
    TaskShared reader = shared;
    if (!queues.empty()) reader.device = queues[q];
    reader.queues.clear();
    tasks.push_back({outbound_task, std::move(reader)});
  }
  tasks.push_back({inbound_task, shared});
  TaskShared timer = std::move(shared);
  // The timer keeps no handle to the device, so it cannot prolong the device's life.
  timer.device.reset();
  timer.queues.clear();
  tasks.push_back({timer_task, std::move(timer)});
  return tasks;
}

std::unique_ptr<TaskHandle> spawn(TaskStart task) {
  auto h = std::make_unique<TaskHandle>();
  std::promise<void> done;
  h->finished = done.get_future().share();
  h->thread = std::thread(
      [body = task.body, shared = std::move(task.shared), done = std::move(done)]() mutable {
        // Nothing thrown in a task ends the process: it is logged and the tunnel marked failed.
        TaskShared guard;
        // The body takes shared by move, so the counters and cancel handle for run_guarded are
        // copied out first.
        guard.counters = shared.counters;
        guard.cancel = shared.cancel;
        // Moved in, so the handles are released before the end is signalled.
        run_guarded(guard, [&] { body(std::move(shared)); });
        done.set_value();
      });
  return h;
}

bool initiate_handshake(SharedEngine& engine, const DatagramSocket& socket) {
  std::lock_guard lock(engine.mutex);
  std::vector<uint8_t> buf(2048);
  const auto r = engine.tunnel.encapsulate({}, buf);
  if (r.op != wg::Op::WriteToNetwork) return false;
  [[maybe_unused]] ssize_t sent = send(socket.fd, r.data.data(), r.data.size(), 0);
  // True means the engine produced a message, even when the send itself failed.
  return true;
}

}  // namespace wg::device
