#pragma once
// The engine of one peer connection: bytes in, one action out. It owns no socket, no device and
// no thread; the caller serialises calls and drives update_timers() a few times a second.
#include <array>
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
  // For a transport message put out: the length of the tunnel packet it carries (0 for a
  // keepalive and for every handshake message), so that the caller counts what it sends.
  size_t carried = 0;

  static Action done() { return {}; }
  static Action fail(Error e) { return {Op::Err, {}, e}; }
  static Action network(MutBytes d) { return {Op::WriteToNetwork, d, Error::None}; }
};

// A prefix the peer may send inner packets from: `family` 4 or 6, the address in network order
// (the first 4 bytes for IPv4).
struct AllowedSource {
  uint8_t family = 4;
  std::array<uint8_t, 16> address{};
  uint8_t prefix = 0;
};

// Whether the inner packet's source address lies in one of the prefixes. `packet` is a whole
// IPv4 (at least 20 bytes) or IPv6 (at least 40 bytes) packet.
bool source_allowed(const std::vector<AllowedSource>& allowed, const uint8_t* packet);

struct PeerConfig {
  Key static_private{};
  Key peer_public{};
  std::optional<Key> preshared_key;
  std::optional<uint16_t> persistent_keepalive;  // seconds; none or 0 disables it
  uint32_t local_index = 0;                      // kept for callers; session indices are random
  size_t mtu = 0;  // the tunnel device's MTU; 0 pads to 16 bytes without a cap
  // Cryptokey routing on receive: a packet whose source lies outside every prefix is refused
  // with Error::DisallowedSource. None: every source is taken.
  std::optional<std::vector<AllowedSource>> allowed_sources = std::nullopt;
};

// A counter reserved on a keypair, for sealing or opening one transport message outside the
// caller's lock. It keeps its keypair alive even after the engine has moved on to another.
struct Ticket {
  std::shared_ptr<Keypair> keypair;
  uint64_t counter = 0;
  size_t padded = 0;  // sealing: the padded plaintext length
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
  // How long data has waited for an answer: the time since the first data message sent after
  // the last authenticated message received; none when nothing waits.
  std::optional<Duration> unanswered_for() const;

  // Transport data in steps, so that only the bookkeeping needs the caller's lock and the
  // cryptography can run on other threads; each step is the same rule as in encapsulate() and
  // decapsulate().
  //
  // Locked: reserves the next counter of the current session for a packet of `size` bytes. False
  // when the packet must go through encapsulate() instead (no usable session, packets waiting
  // for one, or a packet too large); nothing changed then.
  bool reserve_send(size_t size, Ticket& t);
  // Any thread, no lock: the transport message into `out`, which holds the packet at
  // data::kPayload (or anywhere else, given as `packet`) and room for data::kOverhead + padded
  // bytes. Returns the message size.
  static size_t seal(const Ticket& t, Bytes packet, MutBytes out);
  // Locked: for a transport message, finds its keypair and checks its counter against the replay
  // window: Error::None and a ticket, WrongPacketType for any other message (decapsulate() it),
  // or the reason it is refused.
  Error reserve_open(Bytes datagram, Ticket& t);
  // Any thread, no lock: decrypts the payload in place; the plaintext (padding included) is the
  // datagram's bytes [data::kPayload, size - 16). False on a bad tag.
  static bool open(const Ticket& t, MutBytes datagram);
  // Locked: commits the counter of an opened message and acts on it as decapsulate() would;
  // `plain` is its plaintext, `out` takes what it sets free; a packet handed to the tunnel is
  // always in `plain`. A message whose keypair has been dropped or has expired meanwhile, or whose
  // counter was committed meanwhile, is refused.
  Action commit_open(const Ticket& t, MutBytes plain, MutBytes out);

  // Padding never takes a packet past the device MTU (0: no cap).
  void set_mtu(size_t mtu) { mtu_ = mtu; }
  // How long until update_timers() has something to do, so the caller can wake on time rather
  // than on its next tick; none when no timer is armed.
  std::optional<Duration> time_to_next_timer() const;

 private:
  friend struct TunnelInspector;  // white-box access for the engine's own tests

  Keypair* usable_current(Instant now);
  Action initiate(Instant now, MutBytes out);
  // Initiations stay at least the rekey timeout apart, whatever asks for one.
  Instant initiation_allowed_at(Instant now) const;
  Action send_on_current(Keypair& kp, Bytes packet, MutBytes out, Instant now);
  Action send_queued(Instant now, MutBytes out);
  Action handle_initiation(Bytes d, MutBytes out, Bytes source, Instant now);
  Action handle_response(Bytes d, MutBytes out, Bytes source, Instant now);
  Action handle_cookie_reply(Bytes d, Instant now);
  Action handle_data(Bytes d, MutBytes out, Instant now);
  Error find_receiver(Bytes d, Instant now, std::shared_ptr<Keypair>& kp);
  Action after_open(Keypair* kp, MutBytes plain, MutBytes out, Instant now);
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

  std::shared_ptr<Keypair> current_, previous_, next_;
  std::unique_ptr<PendingInitiation> pending_;
  std::optional<Instant> attempt_started_;
  Instant retransmit_at_{};
  std::optional<Instant> last_response_sent_;
  bool want_handshake_ = false;

  Timestamp last_sent_timestamp_{};
  Timestamp last_peer_timestamp_{};
  bool have_peer_timestamp_ = false;
  std::optional<Instant> last_initiation_consumed_;
  std::optional<Instant> last_initiation_sent_;
  std::optional<Instant> last_handshake_;

  std::optional<Instant> new_handshake_at_;  // data sent, nothing heard back
  std::optional<Instant> unanswered_since_;  // the first data sent since we last heard
  std::optional<Instant> keepalive_at_;      // data heard, nothing sent back
  std::optional<Instant> persistent_at_;
  std::optional<Instant> zero_keys_at_;

  std::deque<std::vector<uint8_t>> queue_;
  // A packet that confirmed a session, held back until the packets that waited for the session
  // have been handed out (they were due first).
  std::vector<uint8_t> held_;
  Op held_op_ = Op::Done;
  size_t mtu_;
  std::optional<std::vector<AllowedSource>> allowed_sources_;
  uint32_t stamped_index_ =
      0;  // sender index of our last handshake message: cookie replies name it
};

}  // namespace wg
