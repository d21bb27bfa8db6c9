#pragma once
// Hashes, MACs, randomness and encodings on OpenSSL and libsodium.
//
//   std::string sig = base::crypto::hmac_sha256_hex(token, body);   // lower-case hex
//   std::string id = base::crypto::uuid_v4();   // "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"
//   auto key = base::crypto::random_bytes(32);
//   auto raw = base::crypto::base64_decode(text);   // Result: standard alphabet, padded
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view data) {
  return sha256(as_bytes(data));
}
std::string sha256_hex(std::string_view data);

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
inline Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(as_bytes(key), as_bytes(message));
}
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Lower-case hex.
std::string to_hex(std::span<const std::uint8_t> data);
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<Bytes> from_hex(std::string_view hex);

// Constant-time comparison of equal-length buffers (false when the lengths differ).
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// From the operating system's generator.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// A random (version 4, variant 1) UUID in lower-case text form.
std::string uuid_v4();

// Standard alphabet with "=" padding; decoding rejects anything else (no white space, no
// missing or misplaced padding, no stray bits after the last encoded byte) with a sentence
// naming the first fault ("Invalid symbol 32, offset 3.", "Invalid input length.").
std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view data) {
  return base64_encode(as_bytes(data));
}
Result<Bytes> base64_decode(std::string_view text);

}  // namespace base::crypto
