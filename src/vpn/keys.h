#pragma once
// The connection's WireGuard key pair and the strict Base64 its keys travel in.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/result.h"

namespace zz::vpn {

struct WgKeypair {
  std::string private_key;  // 32 bytes, Base64
  std::string public_key;
};

// Fresh from the system's random source, clamped for X25519.
WgKeypair generate_keypair();

// The keys' Base64 is base::crypto's: standard alphabet, always padded; decoding takes
// canonical padding only and no stray bits after the last encoded byte.
inline std::string base64_encode(const uint8_t* data, size_t n) {
  return base::crypto::base64_encode(std::span<const uint8_t>(data, n));
}
inline base::Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  return base::crypto::base64_decode(text);
}

}  // namespace zz::vpn
