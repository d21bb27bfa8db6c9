#pragma once
// What one decapsulation hands out, collected with everything it set free: the receive path's
// and the timer's way of draining the engine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/log/log.h"
#include "wireguard/device/counters.h"
#include "wireguard/device/logging.h"
#include "wireguard/tunnel.h"

namespace wg::device {

inline constexpr size_t MAX_DECAP_ITERATIONS = 512;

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
        if (result.error == wg::Error::DisallowedSource)
          counters.rx_refused_source.fetch_add(1, std::memory_order_relaxed);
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

// What committing one opened datagram handed out. A tunnel packet decrypted in place, inside
// `plain`, is returned to be written from the batch itself. Anything else, a packet the engine
// held back and copied into `out_buffer` among it, is collected as a copy with all it set free:
// the next datagram of the batch reuses `out_buffer` before the packets are written.
template <class Engine>
std::optional<std::span<const uint8_t>> collect_committed(Engine& engine, wg::Action result,
                                                          std::span<const uint8_t> plain,
                                                          std::span<uint8_t> out_buffer,
                                                          TunnelCounters& counters,
                                                          DecapActions& into) {
  const bool tunnel = result.op == wg::Op::WriteToTunnelV4 || result.op == wg::Op::WriteToTunnelV6;
  const std::less_equal<const uint8_t*> le;
  if (tunnel && le(plain.data(), result.data.data()) &&
      le(result.data.data() + result.data.size(), plain.data() + plain.size()))
    return std::span<const uint8_t>(result.data);
  collect_from(engine, result, out_buffer, counters, into);
  return std::nullopt;
}

// Decapsulates one received datagram and collects everything it set free.
template <class Engine>
void collect_decapsulate(Engine& engine, std::span<const uint8_t> datagram,
                         std::span<uint8_t> out_buffer, TunnelCounters& counters,
                         DecapActions& into) {
  collect_from(engine, engine.decapsulate(datagram, out_buffer), out_buffer, counters, into);
}

}  // namespace wg::device
