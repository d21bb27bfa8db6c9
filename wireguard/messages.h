#pragma once
// Wire layout of the four message types. All integers are little-endian.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wireguard/constants.h"

namespace wg::msg {

inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

// Handshake initiation: type, sender, ephemeral, encrypted static, encrypted timestamp, mac1, mac2.
namespace init {
inline constexpr size_t kSender = 4;
inline constexpr size_t kEphemeral = 8;
inline constexpr size_t kStatic = kEphemeral + kKeySize;                 // 40
inline constexpr size_t kTimestamp = kStatic + kKeySize + kTagSize;      // 88
inline constexpr size_t kMac1 = kTimestamp + kTimestampSize + kTagSize;  // 116
inline constexpr size_t kMac2 = kMac1 + kMacSize;                        // 132
inline constexpr size_t kSize = kMac2 + kMacSize;                        // 148
}  // namespace init

// Handshake response: type, sender, receiver, ephemeral, encrypted nothing, mac1, mac2.
namespace resp {
inline constexpr size_t kSender = 4;
inline constexpr size_t kReceiver = 8;
inline constexpr size_t kEphemeral = 12;
inline constexpr size_t kEmpty = kEphemeral + kKeySize;  // 44
inline constexpr size_t kMac1 = kEmpty + kTagSize;       // 60
inline constexpr size_t kMac2 = kMac1 + kMacSize;        // 76
inline constexpr size_t kSize = kMac2 + kMacSize;        // 92
}  // namespace resp

// Cookie reply: type, receiver, nonce, encrypted cookie.
namespace cookie {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kNonce = 8;
inline constexpr size_t kCookie = kNonce + kCookieNonceSize;    // 32
inline constexpr size_t kSize = kCookie + kMacSize + kTagSize;  // 64
}  // namespace cookie

// Transport data: type, receiver, counter, encrypted packet (padded) and its tag.
namespace data {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kCounter = 8;
inline constexpr size_t kPayload = 16;
inline constexpr size_t kMinSize = kPayload + kTagSize;  // 32: a keepalive
inline constexpr size_t kOverhead = kMinSize;
}  // namespace data

inline uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load64(const uint8_t* p) {
  return uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32;
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
  store32(p, static_cast<uint32_t>(v));
  store32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace wg::msg
