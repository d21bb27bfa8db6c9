#pragma once
// The primitives of the handshake and transport: BLAKE2s and its HMAC and keyed forms from
// OpenSSL 3, X25519 and both ChaCha20-Poly1305 constructions from libsodium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/constants.h"

namespace wg {

using Key = std::array<uint8_t, kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// Zeroes memory in a way the compiler keeps.
void wipe(void* p, size_t n);
template <class T>
void wipe(T& v) {
  wipe(&v, sizeof v);
}

void random_bytes(MutBytes out);
uint32_t random_u32();

// BLAKE2s-256 over the concatenation of the parts.
Key hash(std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
Key hmac(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes data);

// The HKDF of the protocol: n outputs chained from the chaining key over the input.
void kdf1(const Key& ck, Bytes input, Key& t1);
void kdf2(const Key& ck, Bytes input, Key& t1, Key& t2);
void kdf3(const Key& ck, Bytes input, Key& t1, Key& t2, Key& t3);

struct KeyPair25519 {
  Key private_key;
  Key public_key;
};
// A fresh clamped private key and its public key.
KeyPair25519 generate_keypair();
Key public_key_of(const Key& private_key);
// X25519; false when the result is all zero (a low-order peer point).
[[nodiscard]] bool dh(const Key& private_key, const Key& public_key, Key& shared);

// A transport key with the generation that names it. Each thread keeps one OpenSSL cipher context
// per direction set up with a key, and sets it up anew only when handed another generation, so
// that a packet costs only its nonce. Generations are never reused, so a context keyed for a key
// that has been replaced is never taken for the new one. The key is wiped on destruction.
class TransportKey {
 public:
  TransportKey() { *this = Key{}; }  // all zero, but a generation of its own like any other
  explicit TransportKey(const Key& key) { *this = key; }
  TransportKey(const TransportKey&) = default;
  TransportKey& operator=(const TransportKey&) = default;
  TransportKey& operator=(const Key& key);
  ~TransportKey() { wipe(key_); }

  const Key& key() const { return key_; }
  uint64_t generation() const { return generation_; }

 private:
  Key key_{};
  uint64_t generation_ = 0;  // from 1 on; 0 names no key, as a fresh context holds none
};

// ChaCha20-Poly1305 (IETF) with the 96-bit nonce 0^32 || le64(counter). out holds in.size()+16.
void aead_seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
// out holds cipher.size()-16; false on a bad tag. cipher.size() >= 16.
[[nodiscard]] bool aead_open(const Key& key, uint64_t counter, Bytes cipher, Bytes ad,
                             uint8_t* out);
// out holds cipher.size()-16 and is either cipher's own start (in place) or does not overlap it.
[[nodiscard]] bool aead_open_in_place(const TransportKey& key, uint64_t counter, Bytes cipher,
                                      uint8_t* out);
// In place: buf holds len bytes of plaintext, the tag goes after them.
void aead_seal_in_place(const TransportKey& key, uint64_t counter, uint8_t* buf, size_t len);

// XChaCha20-Poly1305 for cookie replies.
void xaead_seal(const Key& key, const uint8_t nonce[kCookieNonceSize], Bytes plain, Bytes ad,
                uint8_t* out);
[[nodiscard]] bool xaead_open(const Key& key, const uint8_t nonce[kCookieNonceSize], Bytes cipher,
                              Bytes ad, uint8_t* out);

// TAI64N label of a wall time: 8 bytes big-endian seconds (2^62 + 10 + Unix seconds), 4 bytes
// nanoseconds.
std::array<uint8_t, kTimestampSize> tai64n(std::chrono::nanoseconds since_epoch);

// Constant-time equality.
bool equal(Bytes a, Bytes b);

}  // namespace wg
