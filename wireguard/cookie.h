#pragma once
// MAC1/MAC2 and cookie replies: the defence against handshake floods.
#include <array>
#include <cstdint>
#include <optional>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/errors.h"

namespace wg {

// Tells the responder that it is busy enough to demand proof of the sender's address.
class LoadMonitor {
 public:
  virtual ~LoadMonitor() = default;
  virtual bool under_load(Instant now) = 0;
};

// Sender side: stamps mac1 (and mac2 when a fresh cookie is held) and takes in cookie replies.
class CookieStamp {
 public:
  explicit CookieStamp(const Key& mac1_key, const Key& cookie_key)
      : mac1_key_(mac1_key), cookie_key_(cookie_key) {}

  // msg[0..mac1_offset) is the message body; mac1 and mac2 follow it.
  void stamp(uint8_t* msg, size_t mac1_offset, Instant now);
  // A cookie reply whose receiver index was already matched to our last handshake message.
  // A reply is taken once: the mac1 it answers is forgotten then.
  Error consume_reply(const uint8_t* reply, Instant now);
  bool awaiting_reply() const { return sent_mac1_; }

 private:
  Key mac1_key_;
  Key cookie_key_;
  Mac last_mac1_{};
  bool sent_mac1_ = false;
  Mac cookie_{};
  std::optional<Instant> cookie_time_;
};

// Receiver side: checks mac1, and under load mac2 against the cookie of the sender's address.
class CookieChecker {
 public:
  CookieChecker(const Key& mac1_key, const Key& cookie_key)
      : mac1_key_(mac1_key), cookie_key_(cookie_key) {}

  bool mac1_valid(const uint8_t* msg, size_t mac1_offset) const;
  bool mac2_valid(const uint8_t* msg, size_t mac1_offset, Bytes source, Instant now);
  // Writes a 64-byte cookie reply to the message's sender.
  void make_reply(const uint8_t* msg, size_t mac1_offset, uint32_t receiver_index, Bytes source,
                  Instant now, uint8_t* out);

 private:
  Mac cookie_for(Bytes source, Instant now);

  Key mac1_key_;
  Key cookie_key_;
  Key secret_{};
  std::optional<Instant> secret_time_;
};

}  // namespace wg
