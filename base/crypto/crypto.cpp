/*
 * Wraps OpenSSL for hashes and MACs, and libsodium for randomness, comparison and text encodings.
 * Malformed text given to a decoder comes back as a Result error, a failing hash or MAC throws,
 * and a libsodium that cannot start ends the process. The hex variants of the hashes and the UUID
 * are built on the byte-level functions.
 */
#include "base/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace base::crypto {

namespace {
// sodium_init returns a negative value on failure and 1 when it has already run, so only negative
// results count as failure.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a working generator no key or id can be made safely.
    if (sodium_init() < 0) std::abort();
  });
}
}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string sha256_hex(std::string_view data) {
  return to_hex(sha256(data));
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest out{};
  unsigned int len = 0;
  // An empty span may hold a null pointer, which OpenSSL's HMAC interface can take for a missing
  // key. The static byte gives it a valid address while the length stays 0.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            message.empty() ? &empty : message.data(), message.size(), out.data(), &len) ||
      len != out.size())
    throw std::runtime_error("HMAC-SHA-256 failed");
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return to_hex(hmac_sha256(key, message));
}

std::string to_hex(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte, which is removed again
  // afterwards.
  std::string out(data.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data.data(), data.size());
  out.pop_back();
  return out;
}

Result<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return err("odd number of hex digits");
  if (hex.empty()) return Bytes{};
  Bytes out(hex.size() / 2);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium can stop at a foreign character and still report success:
  // "zz" decodes to 0 bytes. Comparing the length and the end position catches this.
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
      len != out.size() || end != hex.data() + hex.size())
    return err("invalid hex digit");
  return out;
}

// The early return on different sizes reveals the length but nothing about the contents.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_fill(b);
  // The high four bits of byte 6 become 4 and the top two bits of byte 8 become binary 10: 0xA7
  // turns into 0x47 and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  if (data.empty()) return {};
  std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The first fault is named: a stray symbol, padding before the last two places, the length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // "=" may stand last, or second to last if another "=" follows. "ab=c" fails at offset 2 and
      // "a===" at offset 1.
      if (i + 2 < text.size() || (i + 2 == text.size() && text[i + 1] != '='))
        return err("Invalid padding at offset " + std::to_string(i) + ".");
    } else if (kAlphabet.find(c) == std::string_view::npos) {
      return err("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                 std::to_string(i) + ".");
    }
  }
  if (text.size() % 4 != 0) return err("Invalid input length.");
  if (text.empty()) return Bytes{};
  ensure_sodium();
  // Four symbols give at most three bytes, so this is an upper bound. "QQ==" reserves 3 bytes and
  // yields 1, and the resize below trims the rest. "QR==" is refused because its unused bits are
  // not zero.
  Bytes out(text.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium itself insists on canonical padding and zero trailing bits.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return err("Invalid last symbol: bits beyond the encoded bytes are set.");
  out.resize(len);
  return out;
}

}  // namespace base::crypto
