#pragma once
// The tunnel's packet tasks (outbound per device queue, inbound, timer) and what they share.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/rate_limit.h"
#include "base/runtime/thread_cancellation.h"
#include "src/vpn/tunnel.h"
#include "wireguard/tunnel.h"

namespace zz::vpn {

inline constexpr size_t MAX_DECAP_ITERATIONS = 512;
inline constexpr std::string_view kTunnelTarget = "vavezu_zorov_edo_zoz::vpn::tunnel";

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

struct SharedEngine {
  explicit SharedEngine(const wg::PeerConfig& c) : engine(c) {}
  std::mutex mutex;
  wg::Tunnel engine;
};

// The connected UDP socket, closed with its last holder.
struct UdpSocket {
  explicit UdpSocket(int f) : fd(f) {}
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd;
};

// What to do with the result of one decapsulation. The bytes live in the owning DecapActions,
// whose storage is reused from one datagram to the next.
struct DecapAction {
  enum Kind { WriteToTun, SendToNetwork } kind;
  size_t offset;
  size_t length;
  size_t carried = 0;  // SendToNetwork: the tunnel packet's length inside it (0: none)
};

class DecapActions {
 public:
  void clear() {
    actions_.clear();
    bytes_.clear();
  }
  void push(DecapAction::Kind k, std::span<const uint8_t> data, size_t carried = 0) {
    const size_t off = bytes_.size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    actions_.push_back({k, off, data.size(), carried});
  }
  const std::vector<DecapAction>& actions() const { return actions_; }
  std::span<const uint8_t> bytes(const DecapAction& a) const {
    return {bytes_.data() + a.offset, a.length};
  }

 private:
  std::vector<DecapAction> actions_;
  std::vector<uint8_t> bytes_;
};

// Refusals that a sender outside can cause once per datagram or packet (a bad MAC, a replayed
// counter, a packet with no session to take it) are logged at debug, at most one line a second
// of each kind, with the count of those held back, so that nobody can flood the log.
base::log::RateLimit& decapsulate_refusals();
base::log::RateLimit& encapsulate_refusals();
void log_refusal(base::log::RateLimit& limit, std::string_view what, wg::Error error);

// Stores the engine's reported handshake as Unix seconds.
inline uint64_t handshake_unix_time(std::chrono::nanoseconds since) {
  const uint64_t now = unix_now_secs();
  const uint64_t ago =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return now > ago ? now - ago : 0;
}

// Collects what one engine result stands for and everything it set free, draining the engine
// with empty datagrams after each datagram for the network; the caller holds the engine lock.
// Engine errors end the list. A template so that the chain limit can be tested against a
// scripted engine.
template <class Engine>
void collect_from(Engine& engine, wg::Action result, std::span<uint8_t> out_buffer,
                  TunnelCounters& counters, DecapActions& into) {
  size_t collected = 0;
  for (;;) {
    switch (result.op) {
      case wg::Op::Done:
        return;
      case wg::Op::Err:
        log_refusal(decapsulate_refusals(), "decapsulate error", result.error);
        return;
      case wg::Op::WriteToTunnelV4:
      case wg::Op::WriteToTunnelV6:
        into.push(DecapAction::WriteToTun, result.data);
        return;
      case wg::Op::WriteToNetwork:
        // A packet that waited for the session may come out here, not only handshake messages.
        into.push(DecapAction::SendToNetwork, result.data, result.carried);
        ++collected;
        if (!counters.handshake_complete.load()) {
          if (auto since = engine.time_since_last_handshake()) {
            counters.last_handshake.store(handshake_unix_time(*since));
            bool expected = false;
            if (counters.handshake_complete.compare_exchange_strong(expected, true))
              base::log::get(kTunnelTarget)->info("WireGuard handshake completed");
          }
        }
        if (collected >= MAX_DECAP_ITERATIONS) {
          base::log::get(kTunnelTarget)
              ->warn("Decapsulate chain exceeded {} iterations, breaking", MAX_DECAP_ITERATIONS);
          return;
        }
        result = engine.decapsulate({}, out_buffer);
        break;
    }
  }
}

// Decapsulates one received datagram and collects everything it set free.
template <class Engine>
void collect_decapsulate(Engine& engine, std::span<const uint8_t> datagram,
                         std::span<uint8_t> out_buffer, TunnelCounters& counters,
                         DecapActions& into) {
  collect_from(engine, engine.decapsulate(datagram, out_buffer), out_buffer, counters, into);
}

struct TaskShared {
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<UdpSocket> socket;
  // The queue the outbound task reads; the inbound task writes here when `queues` is empty. Not
  // given to the timer task.
  std::shared_ptr<wg::TunDevice> device;
  std::shared_ptr<TunnelCounters> counters;
  std::shared_ptr<base::runtime::ThreadCancellation> cancel;
  // The timer task follows the device's MTU by name (it is set only after the start), so that
  // the engine's padding never goes past it.
  std::string device_name;
  // Every queue of the device, for the inbound task's writes (spread over them by flow).
  std::vector<std::shared_ptr<wg::TunDevice>> queues;
  // Set by the first outbound task to read a packet: its line is logged once per tunnel.
  std::shared_ptr<std::atomic<bool>> first_read;
};

// The tasks of one tunnel over the queues of its device: an outbound task reading each queue,
// the inbound task writing to all of them, and the timer task.
struct TaskStart {
  void (*body)(TaskShared);
  TaskShared shared;
};
std::vector<TaskStart> packet_tasks(const TaskShared& common,
                                    const std::vector<std::shared_ptr<wg::TunDevice>>& queues);

// Which of `count` queues a packet read from or written to the device belongs to: a hash of its
// addresses, protocol and (TCP and UDP, unless a fragment) ports, so that the packets of one flow
// keep to one queue and so to their order. Anything too short to parse goes to queue 0.
size_t flow_queue(std::span<const uint8_t> packet, size_t count);

// The timer task's statistics line, and its warning when nothing comes back.
void log_tunnel_stats(const TunnelCounters& c);

// Each packet task moves its packets through an ordered pipeline: the task thread reads a batch
// and takes its counters under the engine lock, `crypto_workers()` threads seal or open batches
// side by side, and one more thread takes them back in order to send or write them (and, inbound,
// to commit them in the engine). With several device queues the inbound task has a writing
// thread per queue. Helper threads end with their task.
size_t crypto_workers();

// How many device queues a tunnel asks for: one on a machine of two cores or fewer, more with
// more cores, so that several flows use several cores.
size_t tun_queues();

// Runs `body`; anything it throws is logged, marks the tunnel failed and cancels it, so that no
// exception from a packet thread ends the process.
void run_guarded(const TaskShared& s, const std::function<void()>& body);

void outbound_task(TaskShared s);
void inbound_task(TaskShared s);
void timer_task(TaskShared s);

}  // namespace zz::vpn
