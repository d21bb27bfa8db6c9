#pragma once
// The engine of one peer connection: bytes in, one action out. It owns no socket, no device and
// no thread; the caller serialises calls and drives update_timers() a few times a second.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/errors.h"
#include "wireguard/noise.h"
#include "wireguard/session.h"

namespace wg {

enum class Op : uint8_t { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Err };

// What the caller does next. `data` points into the caller's output buffer.
struct Action {
  Op op = Op::Done;
  MutBytes data{};
  Error error = Error::None;

  static Action done() { return {}; }
  static Action fail(Error e) { return {Op::Err, {}, e}; }
  static Action network(MutBytes d) { return {Op::WriteToNetwork, d, Error::None}; }
};

struct PeerConfig {
  Key static_private{};
  Key peer_public{};
  std::optional<Key> preshared_key;
  std::optional<uint16_t> persistent_keepalive;  // seconds; none or 0 disables it
  uint32_t local_index = 0;                      // kept for callers; session indices are random
  size_t mtu = 0;  // the tunnel device's MTU; 0 pads to 16 bytes without a cap
};

class Tunnel {
 public:
  // `clock` and `load` must outlive the tunnel. Without a load monitor no cookies are demanded.
  explicit Tunnel(const PeerConfig& config, const Clock& clock = SystemClock::instance(),
                  LoadMonitor* load = nullptr);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // A packet from the tunnel side. With a session: the transport message. Without one the packet
  // waits, and a handshake initiation comes out unless one is already under way. An empty packet
  // without a session asks for the initiation alone.
  Action encapsulate(Bytes packet, MutBytes out);
  // A datagram from the network (`source` identifies its sender for cookies). An empty datagram
  // hands out the next datagram that waits to be sent, or done.
  Action decapsulate(Bytes datagram, MutBytes out, Bytes source = {});
  // Retransmission, rekeying, keepalives and expiry; at most one datagram per call.
  Action update_timers(MutBytes out);

  std::optional<Duration> time_since_last_handshake() const;

  // Padding never takes a packet past the device MTU (0: no cap).
  void set_mtu(size_t mtu) { mtu_ = mtu; }
  // How long until update_timers() has something to do, so the caller can wake on time rather
  // than on its next tick; none when no timer is armed.
  std::optional<Duration> time_to_next_timer() const;

 private:
  friend struct TunnelInspector;  // white-box access for the engine's own tests

  Keypair* usable_current(Instant now);
  Action initiate(Instant now, MutBytes out);
  Action send_on_current(Keypair& kp, Bytes packet, MutBytes out, Instant now);
  Action send_queued(Instant now, MutBytes out);
  Action handle_initiation(Bytes d, MutBytes out, Bytes source, Instant now);
  Action handle_response(Bytes d, MutBytes out, Bytes source, Instant now);
  Action handle_cookie_reply(Bytes d, Instant now);
  Action handle_data(Bytes d, MutBytes out, Instant now);
  Action deliver(Op op, Bytes packet, MutBytes out);
  bool demand_cookie(const uint8_t* d, size_t mac1_offset, uint32_t sender, Bytes source,
                     Instant now, MutBytes out, Action& reply);
  uint32_t next_index();
  Timestamp next_timestamp();
  void on_sent(Instant now, bool data);
  void on_received(Instant now);
  void on_session(Instant now);
  void expire_all();

  const Clock& clock_;
  LoadMonitor* load_;
  HandshakeKeys keys_;
  CookieStamp stamp_;
  CookieChecker checker_;
  std::optional<Duration> persistent_keepalive_;

  std::unique_ptr<Keypair> current_, previous_, next_;
  std::unique_ptr<PendingInitiation> pending_;
  std::optional<Instant> attempt_started_;
  Instant retransmit_at_{};
  std::optional<Instant> last_response_sent_;
  bool want_handshake_ = false;

  Timestamp last_sent_timestamp_{};
  Timestamp last_peer_timestamp_{};
  bool have_peer_timestamp_ = false;
  std::optional<Instant> last_initiation_consumed_;
  std::optional<Instant> last_handshake_;

  std::optional<Instant> new_handshake_at_;  // data sent, nothing heard back
  std::optional<Instant> keepalive_at_;      // data heard, nothing sent back
  std::optional<Instant> persistent_at_;
  std::optional<Instant> zero_keys_at_;

  std::deque<std::vector<uint8_t>> queue_;
  // A packet that confirmed a session, held back until the packets that waited for the session
  // have been handed out (they were due first).
  std::vector<uint8_t> held_;
  Op held_op_ = Op::Done;
  size_t mtu_;
  uint32_t stamped_index_ =
      0;  // sender index of our last handshake message: cookie replies name it
};

}  // namespace wg
