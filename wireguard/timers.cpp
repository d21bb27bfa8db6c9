// The timer rules of the protocol, all in one place: expiry, retransmission and its give-up,
// rekeying, the handshake after unanswered data, and passive and persistent keepalives.
#include "wireguard/tunnel.h"

namespace wg {

Action Tunnel::update_timers(MutBytes out) {
  const Instant now = clock_.now();

  // Key material unrenewed for three reject periods is erased.
  if (zero_keys_at_ && now >= *zero_keys_at_) {
    zero_keys_at_.reset();
    expire_all();
    return Action::fail(Error::ConnectionExpired);
  }

  if (pending_) {
    // Give up on a handshake that got no answer for the whole attempt time; waiting packets go too.
    if (attempt_started_ && now - *attempt_started_ >= kRekeyAttemptTime) {
      pending_.reset();
      attempt_started_.reset();
      new_handshake_at_.reset();
      queue_.clear();
      return Action::fail(Error::ConnectionExpired);
    }
    // No response within the rekey timeout (plus jitter): a fresh initiation.
    if (now >= retransmit_at_) return initiate(now, out);
  } else if (want_handshake_) {
    // Our keypair reached its age or message limit, or a packet waits for a session.
    if (initiation_allowed_at(now) <= now) return initiate(now, out);
  } else if (new_handshake_at_ && now >= *new_handshake_at_ && initiation_allowed_at(now) <= now) {
    // We sent data and heard nothing back for keepalive + rekey timeout.
    new_handshake_at_.reset();
    return initiate(now, out);
  }

  // Packets that waited for a session which is there now (normally released at once by the
  // confirmation; this is the fallback when the caller did not drain).
  if (!queue_.empty() && usable_current(now)) return send_queued(now, out);

  // We received data and sent nothing back within the keepalive timeout.
  if (keepalive_at_ && now >= *keepalive_at_) {
    keepalive_at_.reset();
    if (Keypair* kp = usable_current(now)) return send_on_current(*kp, {}, out, now);
  }

  if (persistent_keepalive_ && persistent_at_ && now >= *persistent_at_) {
    if (Keypair* kp = usable_current(now)) return send_on_current(*kp, {}, out, now);
    if (!pending_ && initiation_allowed_at(now) <= now) return initiate(now, out);
    persistent_at_ = now + *persistent_keepalive_;
  }
  return Action::done();
}

std::optional<Duration> Tunnel::time_to_next_timer() const {
  const Instant now = clock_.now();
  std::optional<Instant> at;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  consider(zero_keys_at_);
  if (pending_) {
    consider(retransmit_at_);
    if (attempt_started_) consider(*attempt_started_ + kRekeyAttemptTime);
  } else if (want_handshake_) {
    consider(initiation_allowed_at(now));
  } else if (new_handshake_at_) {
    consider(std::max(*new_handshake_at_, initiation_allowed_at(now)));
  }
  if (!queue_.empty() && current_ && !current_->expired(now) &&
      current_->send_counter < kRejectAfterMessages)
    consider(now);
  consider(keepalive_at_);
  if (persistent_keepalive_) consider(persistent_at_);
  if (!at) return std::nullopt;
  return *at > now ? *at - now : Duration::zero();
}

}  // namespace wg
