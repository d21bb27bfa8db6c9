/*
 * Both ends of the cookie exchange work on messages laid out as body, mac1, mac2. The sender
 * remembers the mac1 it stamped, and the checker seals a cookie for the source with that mac1 as
 * associated data, so a reply opens only against the message it answers. The opened cookie keys
 * mac2 in later stamps, which the checker verifies by deriving the cookie again from the source,
 * storing nothing per sender.
 */
#include "wireguard/cookie.h"

#include <cstring>

#include "wireguard/constants.h"
#include "wireguard/messages.h"

namespace wg {

void CookieStamp::stamp(uint8_t* msg, size_t mac1_offset, Instant now) {
  const Mac m1 = mac(mac1_key_, Bytes(msg, mac1_offset));
  std::memcpy(msg + mac1_offset, m1.data(), kMacSize);
  last_mac1_ = m1;
  sent_mac1_ = true;
  // A cookie is good for two minutes after it arrived; afterwards mac2 stays zero.
  if (cookie_time_ && now - *cookie_time_ < kCookieRefreshTime) {
    // mac2 covers the body and mac1 together, so mac1 has to be in place first.
    const Mac m2 = mac(cookie_, Bytes(msg, mac1_offset + kMacSize));
    std::memcpy(msg + mac1_offset + kMacSize, m2.data(), kMacSize);
  } else {
    std::memset(msg + mac1_offset + kMacSize, 0, kMacSize);
  }
}

Error CookieStamp::consume_reply(const uint8_t* reply, Instant now) {
  if (!sent_mac1_) return Error::UnexpectedPacket;
  // Opened into a local: a reply that fails leaves the held cookie and the awaited mac1 untouched,
  // so a genuine one can still follow.
  Mac cookie;
  if (!xaead_open(cookie_key_, reply + msg::cookie::kNonce,
                  Bytes(reply + msg::cookie::kCookie, kMacSize + kTagSize), last_mac1_,
                  cookie.data()))
    return Error::InvalidAeadTag;
  cookie_ = cookie;
  cookie_time_ = now;
  sent_mac1_ = false;
  wipe(last_mac1_);
  return Error::None;
}

bool CookieChecker::mac1_valid(const uint8_t* msg, size_t mac1_offset) const {
  const Mac m1 = mac(mac1_key_, Bytes(msg, mac1_offset));
  return equal(m1, Bytes(msg + mac1_offset, kMacSize));
}

Mac CookieChecker::cookie_for(Bytes source, Instant now) {
  if (!secret_time_ || now - *secret_time_ >= kCookieRefreshTime) {
    // A new secret retires the cookies derived from the old one, and a mac2 keyed with them stops
    // matching.
    random_bytes(secret_);
    secret_time_ = now;
  }
  return mac(secret_, source);
}

bool CookieChecker::mac2_valid(const uint8_t* msg, size_t mac1_offset, Bytes source, Instant now) {
  const Mac cookie = cookie_for(source, now);
  const Mac m2 = mac(cookie, Bytes(msg, mac1_offset + kMacSize));
  return equal(m2, Bytes(msg + mac1_offset + kMacSize, kMacSize));
}

void CookieChecker::make_reply(const uint8_t* msg, size_t mac1_offset, uint32_t receiver_index,
                               Bytes source, Instant now, uint8_t* out) {
  std::memset(out, 0, msg::cookie::kSize);
  msg::store32(out, msg::kTypeCookieReply);
  msg::store32(out + msg::cookie::kReceiver, receiver_index);
  random_bytes(MutBytes(out + msg::cookie::kNonce, kCookieNonceSize));
  const Mac cookie = cookie_for(source, now);
  xaead_seal(cookie_key_, out + msg::cookie::kNonce, cookie, Bytes(msg + mac1_offset, kMacSize),
             out + msg::cookie::kCookie);
}

}  // namespace wg
