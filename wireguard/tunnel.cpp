#include "wireguard/tunnel.h"

#include <cstring>
#include <utility>

#include "wireguard/messages.h"

namespace wg {

Tunnel::Tunnel(const PeerConfig& config, const Clock& clock, LoadMonitor* load)
    : clock_(clock),
      load_(load),
      keys_(config.static_private, config.peer_public,
            config.preshared_key ? &*config.preshared_key : nullptr),
      stamp_(keys_.mac1_key_to_peer, keys_.cookie_key_from_peer),
      checker_(keys_.mac1_key_local, keys_.cookie_key_local),
      mtu_(config.mtu),
      allowed_sources_(config.allowed_sources) {
  if (config.persistent_keepalive && *config.persistent_keepalive > 0) {
    persistent_keepalive_ = std::chrono::seconds(*config.persistent_keepalive);
    // Not due at once: the first handshake is asked for by the caller, not by the first tick.
    persistent_at_ = clock_.now() + *persistent_keepalive_;
  }
}

Tunnel::~Tunnel() = default;

bool source_allowed(const std::vector<AllowedSource>& allowed, const uint8_t* packet) {
  const uint8_t family = packet[0] >> 4;
  // The source: bytes 12-15 of an IPv4 header, 8-23 of an IPv6 one.
  const uint8_t* src = packet + (family == 4 ? 12 : 8);
  for (const AllowedSource& a : allowed) {
    if (a.family != family) continue;
    const size_t whole = a.prefix / 8;
    if (std::memcmp(src, a.address.data(), whole) != 0) continue;
    const unsigned rest = a.prefix % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
    if ((src[whole] & mask) == (a.address[whole] & mask)) return true;
  }
  return false;
}

std::optional<Duration> Tunnel::unanswered_for() const {
  if (!unanswered_since_) return std::nullopt;
  return clock_.now() - *unanswered_since_;
}

std::optional<Duration> Tunnel::time_since_last_handshake() const {
  if (!last_handshake_) return std::nullopt;
  return clock_.now() - *last_handshake_;
}

// Random, so that sessions cannot be linked by their indices; never one still in use here.
uint32_t Tunnel::next_index() {
  for (;;) {
    const uint32_t i = random_u32();
    bool taken = false;
    for (const Keypair* k : {current_.get(), previous_.get(), next_.get()})
      if (k && k->local_index == i) taken = true;
    if (pending_ && pending_->sender_index == i) taken = true;
    if (!taken) return i;
  }
}

Timestamp Tunnel::next_timestamp() {
  // The nanoseconds are rounded down to 2^24 ns (just under the 50-per-second initiation rate),
  // so the timestamp does not give away the sender's exact clock.
  int64_t wall = clock_.wall().count();
  if (wall < 0) wall = 0;
  constexpr int64_t kSecond = 1'000'000'000;
  wall = wall / kSecond * kSecond + ((wall % kSecond) & ~int64_t{(1 << 24) - 1});
  Timestamp ts = tai64n(Duration(wall));
  // Strictly increasing, or the peer drops the initiation as a replay (even with a stepped clock).
  if (std::memcmp(ts.data(), last_sent_timestamp_.data(), ts.size()) <= 0) {
    ts = last_sent_timestamp_;
    for (int i = kTimestampSize - 1; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  last_sent_timestamp_ = ts;
  return ts;
}

Keypair* Tunnel::usable_current(Instant now) {
  Keypair* kp = current_.get();
  if (!kp || kp->expired(now) || kp->send_counter >= kRejectAfterMessages) return nullptr;
  return kp;
}

void Tunnel::on_sent(Instant now, bool data) {
  keepalive_at_.reset();
  if (persistent_keepalive_) persistent_at_ = now + *persistent_keepalive_;
  if (data && !unanswered_since_) unanswered_since_ = now;
  if (data && !new_handshake_at_)
    new_handshake_at_ =
        now + kNewHandshakeAfterSilence +
        std::chrono::milliseconds(random_u32() % (kRekeyTimeoutJitterMax.count() + 1));
}

void Tunnel::on_received(Instant now) {
  new_handshake_at_.reset();
  unanswered_since_.reset();
  if (persistent_keepalive_) persistent_at_ = now + *persistent_keepalive_;
}

void Tunnel::on_session(Instant now) {
  last_handshake_ = now;
  zero_keys_at_ = now + kZeroKeysAfter;
}

void Tunnel::expire_all() {
  current_.reset();
  previous_.reset();
  next_.reset();
  pending_.reset();
  attempt_started_.reset();
  want_handshake_ = false;
  new_handshake_at_.reset();
  keepalive_at_.reset();
  queue_.clear();
  held_.clear();
  held_op_ = Op::Done;
}

Instant Tunnel::initiation_allowed_at(Instant now) const {
  if (!last_initiation_sent_ || now - *last_initiation_sent_ >= kRekeyTimeout) return now;
  return *last_initiation_sent_ + kRekeyTimeout;
}

Action Tunnel::initiate(Instant now, MutBytes out) {
  if (out.size() < msg::init::kSize) return Action::fail(Error::DestinationBufferTooSmall);
  auto st = std::make_unique<PendingInitiation>();
  const Error e = create_initiation(keys_, next_index(), next_timestamp(), *st, out.data());
  if (e != Error::None) return Action::fail(e);
  stamp_.stamp(out.data(), msg::init::kMac1, now);
  stamped_index_ = st->sender_index;
  st->sent = now;
  pending_ = std::move(st);
  if (!attempt_started_) attempt_started_ = now;
  uint32_t jitter_ms = random_u32() % (kRekeyTimeoutJitterMax.count() + 1);
  retransmit_at_ = now + kRekeyTimeout + std::chrono::milliseconds(jitter_ms);
  want_handshake_ = false;
  last_initiation_sent_ = now;
  on_sent(now, false);
  return Action::network(out.first(msg::init::kSize));
}

Action Tunnel::send_on_current(Keypair& kp, Bytes packet, MutBytes out, Instant now) {
  if (out.size() < msg::data::kOverhead + padded_length(packet.size(), mtu_))
    return Action::fail(Error::DestinationBufferTooSmall);
  const size_t n = kp.seal(packet, out, mtu_);
  if (n == 0) return Action::fail(Error::ConnectionExpired);
  on_sent(now, !packet.empty());
  // The message limit binds both sides; the age limit only the initiator, so that the two do not
  // both start a rekey at the same moment.
  if (!pending_ && (kp.send_counter >= kRekeyAfterMessages ||
                    (kp.initiator && now - kp.created >= kRekeyAfterTime)))
    want_handshake_ = true;
  Action sent = Action::network(out.first(n));
  sent.carried = packet.size();
  return sent;
}

Action Tunnel::encapsulate(Bytes packet, MutBytes out) {
  const Instant now = clock_.now();
  if (packet.size() > kMaxPacketSize) return Action::fail(Error::IncorrectPacketLength);
  if (Keypair* kp = usable_current(now)) {
    if (queue_.empty() || packet.empty()) return send_on_current(*kp, packet, out, now);
    // Packets still wait for this session: the new one goes behind them, not before.
    if (queue_.size() >= kMaxQueuedPackets) queue_.pop_front();
    queue_.emplace_back(packet.begin(), packet.end());
    return send_queued(now, out);
  }
  if (!packet.empty()) {
    if (queue_.size() >= kMaxQueuedPackets) queue_.pop_front();
    queue_.emplace_back(packet.begin(), packet.end());
  }
  // Just answered the peer's initiation: its confirmation is due, so wait rather than cross it.
  if (pending_ || (last_response_sent_ && now - *last_response_sent_ < kRekeyTimeout))
    return Action::done();
  // Too soon after the last initiation (a given-up attempt's final one): the timers send it
  // once the spacing allows, with this packet waiting for it.
  if (initiation_allowed_at(now) > now) {
    want_handshake_ = true;
    return Action::done();
  }
  return initiate(now, out);
}

Action Tunnel::send_queued(Instant now, MutBytes out) {
  Keypair* kp = usable_current(now);
  if (!kp || queue_.empty()) {
    if (held_op_ == Op::Done) return Action::done();
    return deliver(std::exchange(held_op_, Op::Done), std::exchange(held_, {}), out);
  }
  if (out.size() < msg::data::kOverhead + padded_length(queue_.front().size()))
    return Action::fail(Error::DestinationBufferTooSmall);
  std::vector<uint8_t> packet = std::move(queue_.front());
  queue_.pop_front();
  return send_on_current(*kp, packet, out, now);
}

Action Tunnel::decapsulate(Bytes d, MutBytes out, Bytes source) {
  const Instant now = clock_.now();
  if (d.empty()) return send_queued(now, out);
  if (d.size() < 4) return Action::fail(Error::IncorrectPacketLength);
  switch (msg::load32(d.data())) {
    case msg::kTypeInitiation:
      if (d.size() != msg::init::kSize) return Action::fail(Error::IncorrectPacketLength);
      return handle_initiation(d, out, source, now);
    case msg::kTypeResponse:
      if (d.size() != msg::resp::kSize) return Action::fail(Error::IncorrectPacketLength);
      return handle_response(d, out, source, now);
    case msg::kTypeCookieReply:
      if (d.size() != msg::cookie::kSize) return Action::fail(Error::IncorrectPacketLength);
      return handle_cookie_reply(d, now);
    case msg::kTypeTransport:
      if (d.size() < msg::data::kMinSize) return Action::fail(Error::IncorrectPacketLength);
      return handle_data(d, out, now);
    default:
      return Action::fail(Error::WrongPacketType);
  }
}

bool Tunnel::demand_cookie(const uint8_t* d, size_t mac1_offset, uint32_t sender, Bytes source,
                           Instant now, MutBytes out, Action& reply) {
  if (!load_ || !load_->under_load(now)) return false;
  if (checker_.mac2_valid(d, mac1_offset, source, now)) return false;
  if (out.size() < msg::cookie::kSize) {
    reply = Action::fail(Error::DestinationBufferTooSmall);
  } else {
    checker_.make_reply(d, mac1_offset, sender, source, now, out.data());
    reply = Action::network(out.first(msg::cookie::kSize));
  }
  return true;
}

Action Tunnel::handle_initiation(Bytes d, MutBytes out, Bytes source, Instant now) {
  if (!checker_.mac1_valid(d.data(), msg::init::kMac1)) return Action::fail(Error::InvalidMac);
  Action reply;
  if (demand_cookie(d.data(), msg::init::kMac1, msg::load32(d.data() + msg::init::kSender), source,
                    now, out, reply))
    return reply;
  if (out.size() < msg::resp::kSize) return Action::fail(Error::DestinationBufferTooSmall);

  ConsumedInitiation ci;
  if (Error e = consume_initiation(keys_, d.data(), ci); e != Error::None) return Action::fail(e);
  if (have_peer_timestamp_ &&
      std::memcmp(ci.timestamp.data(), last_peer_timestamp_.data(), kTimestampSize) <= 0)
    return Action::fail(Error::WrongTai64nTimestamp);
  if (last_initiation_consumed_ && now - *last_initiation_consumed_ < kMinInitiationInterval)
    return Action::fail(Error::HandshakeFlood);

  auto kp = std::make_shared<Keypair>();
  if (Error e = create_response(keys_, ci, next_index(), out.data(), *kp); e != Error::None)
    return Action::fail(e);
  stamp_.stamp(out.data(), msg::resp::kMac1, now);
  stamped_index_ = kp->local_index;
  kp->created = now;
  last_peer_timestamp_ = ci.timestamp;
  have_peer_timestamp_ = true;
  last_initiation_consumed_ = now;
  // Not used for sending until the initiator proves it holds the keys by sending on it.
  next_ = std::move(kp);
  last_response_sent_ = now;
  on_received(now);
  on_sent(now, false);
  return Action::network(out.first(msg::resp::kSize));
}

Action Tunnel::handle_response(Bytes d, MutBytes out, Bytes source, Instant now) {
  if (!checker_.mac1_valid(d.data(), msg::resp::kMac1)) return Action::fail(Error::InvalidMac);
  Action reply;
  if (demand_cookie(d.data(), msg::resp::kMac1, msg::load32(d.data() + msg::resp::kSender), source,
                    now, out, reply))
    return reply;
  const uint32_t receiver = msg::load32(d.data() + msg::resp::kReceiver);
  if (!pending_ || pending_->sender_index != receiver) return Action::fail(Error::WrongIndex);

  auto kp = std::make_shared<Keypair>();
  if (Error e = consume_response(keys_, *pending_, d.data(), *kp); e != Error::None)
    return Action::fail(e);
  kp->created = now;
  if (next_) {
    // An initiation of the peer crossed ours and its keypair was never confirmed: ours is the
    // one to use. Keep the other only to decrypt what the peer already sent on it.
    previous_ = std::move(next_);
    current_.reset();
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(kp);
  pending_.reset();
  attempt_started_.reset();
  want_handshake_ = false;
  on_session(now);
  on_received(now);
  // Confirm the session to the responder at once: a waiting packet, or else a keepalive.
  if (!queue_.empty()) return send_queued(now, out);
  return send_on_current(*current_, {}, out, now);
}

Action Tunnel::handle_cookie_reply(Bytes d, Instant now) {
  // Our initiation or our response, whichever we sent last, may draw a cookie reply.
  const uint32_t receiver = msg::load32(d.data() + msg::cookie::kReceiver);
  if (receiver != stamped_index_ || !stamp_.awaiting_reply())
    return Action::fail(Error::WrongIndex);
  if (Error e = stamp_.consume_reply(d.data(), now); e != Error::None) return Action::fail(e);
  return Action::done();
}

Error Tunnel::find_receiver(Bytes d, Instant now, std::shared_ptr<Keypair>& kp) {
  const uint32_t receiver = msg::load32(d.data() + msg::data::kReceiver);
  kp.reset();
  for (const auto* k : {&current_, &next_, &previous_})
    if (*k && (*k)->local_index == receiver) {
      kp = *k;
      break;
    }
  if (!kp) return Error::WrongIndex;
  if (kp->expired(now)) return Error::ConnectionExpired;
  if (!kp->replay.check(msg::load64(d.data() + msg::data::kCounter)))
    return Error::DuplicateCounter;
  return Error::None;
}

Action Tunnel::handle_data(Bytes d, MutBytes out, Instant now) {
  std::shared_ptr<Keypair> kp;
  if (Error e = find_receiver(d, now, kp); e != Error::None) return Action::fail(e);
  const size_t n = d.size() - msg::data::kOverhead;
  if (out.size() < n) return Action::fail(Error::DestinationBufferTooSmall);
  if (!kp->decrypt(d, out.data())) return Action::fail(Error::InvalidAeadTag);
  if (!kp->replay.commit(msg::load64(d.data() + msg::data::kCounter)))
    return Action::fail(Error::DuplicateCounter);
  return after_open(kp.get(), out.first(n), out, now);
}

bool Tunnel::reserve_send(size_t size, Ticket& t) {
  const Instant now = clock_.now();
  if (size == 0 || size > kMaxPacketSize || !queue_.empty()) return false;
  Keypair* kp = usable_current(now);
  if (!kp) return false;
  t.keypair = current_;
  t.counter = kp->send_counter++;
  t.padded = padded_length(size, mtu_);
  on_sent(now, true);
  if (!pending_ && (kp->send_counter >= kRekeyAfterMessages ||
                    (kp->initiator && now - kp->created >= kRekeyAfterTime)))
    want_handshake_ = true;
  return true;
}

size_t Tunnel::seal(const Ticket& t, Bytes packet, MutBytes out) {
  return t.keypair->seal_at(t.counter, packet, t.padded, out);
}

Error Tunnel::reserve_open(Bytes d, Ticket& t) {
  if (d.size() < 4 || msg::load32(d.data()) != msg::kTypeTransport) return Error::WrongPacketType;
  if (d.size() < msg::data::kMinSize) return Error::IncorrectPacketLength;
  const Error e = find_receiver(d, clock_.now(), t.keypair);
  if (e != Error::None) return e;
  t.counter = msg::load64(d.data() + msg::data::kCounter);
  return Error::None;
}

bool Tunnel::open(const Ticket& t, MutBytes d) {
  return t.keypair->decrypt(d, d.data() + msg::data::kPayload);
}

Action Tunnel::commit_open(const Ticket& t, MutBytes plain, MutBytes out) {
  Keypair* kp = t.keypair.get();
  if (!kp || (kp != current_.get() && kp != next_.get() && kp != previous_.get()))
    return Action::fail(Error::WrongIndex);
  // Aged past use since its lookup: refused as the lookup would refuse it now. Taken, it would
  // confirm a session that cannot send, and a packet it holds back would come out in `out`
  // rather than in `plain`.
  const Instant now = clock_.now();
  if (kp->expired(now)) return Action::fail(Error::ConnectionExpired);
  if (!kp->replay.commit(t.counter)) return Action::fail(Error::DuplicateCounter);
  return after_open(kp, plain, out, now);
}

Action Tunnel::after_open(Keypair* kp, MutBytes plain, MutBytes out, Instant now) {
  const bool confirmed = kp == next_.get();
  if (confirmed) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    on_session(now);
  }
  on_received(now);
  if (kp == current_.get() && kp->initiator && !pending_ && now - kp->created >= kRekeyOnReceiveAge)
    want_handshake_ = true;

  const size_t n = plain.size();
  if (n == 0) return send_queued(now, out);  // a keepalive
  if (!keepalive_at_) keepalive_at_ = now + kKeepaliveTimeout;

  const uint8_t* p = plain.data();
  size_t total = 0;
  Op op = Op::Err;
  switch (p[0] >> 4) {
    case 4:
      if (n < 20) return Action::fail(Error::InvalidPacket);
      total = size_t{p[2]} << 8 | p[3];
      if (total < 20 || total > n) return Action::fail(Error::InvalidPacket);
      op = Op::WriteToTunnelV4;
      break;
    case 6:
      if (n < 40) return Action::fail(Error::InvalidPacket);
      total = 40 + (size_t{p[4]} << 8 | p[5]);
      if (total > n) return Action::fail(Error::InvalidPacket);
      op = Op::WriteToTunnelV6;
      break;
    default:
      return Action::fail(Error::InvalidPacket);
  }
  // Authenticated, but from an address the peer may not use: never handed to the device.
  if (allowed_sources_ && !source_allowed(*allowed_sources_, p))
    return Action::fail(Error::DisallowedSource);
  // A data packet that confirmed the session releases the packets that waited for it, as a
  // keepalive does; the caller drains them before it gets this packet.
  if (confirmed && !queue_.empty()) {
    held_.assign(p, p + total);
    held_op_ = op;
    return send_queued(now, out);
  }
  return {op, plain.first(total), Error::None};
}

Action Tunnel::deliver(Op op, Bytes packet, MutBytes out) {
  if (out.size() < packet.size()) return Action::fail(Error::DestinationBufferTooSmall);
  std::memcpy(out.data(), packet.data(), packet.size());
  return {op, out.first(packet.size()), Error::None};
}

}  // namespace wg
