#pragma once
// Protocol constants of the WireGuard description, then this engine's own tunables.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wg {

using namespace std::chrono_literals;

// --- protocol ---
inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages =
    UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::seconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::seconds kRejectAfterTime = 180s;
inline constexpr std::chrono::seconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::seconds kRekeyTimeout = 5s;
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax = 333ms;
inline constexpr std::chrono::seconds kKeepaliveTimeout = 10s;
inline constexpr std::chrono::seconds kCookieRefreshTime = 120s;
// A responder-side rekey: the initiator of a keypair renews it when a packet arrives this late in
// its life, so that the other side never has to send on a rejected keypair.
inline constexpr std::chrono::seconds kRekeyOnReceiveAge =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr std::chrono::seconds kNewHandshakeAfterSilence = kKeepaliveTimeout + kRekeyTimeout;
inline constexpr std::chrono::seconds kZeroKeysAfter = kRejectAfterTime * 3;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieNonceSize = 24;
inline constexpr size_t kPaddingMultiple = 16;

// --- engine tunables ---
inline constexpr size_t kMaxQueuedPackets = 256;
inline constexpr size_t kMaxPacketSize = 65535;
// The responder drops initiations that follow one another faster than this (flood guard).
inline constexpr std::chrono::milliseconds kMinInitiationInterval = 20ms;

}  // namespace wg
