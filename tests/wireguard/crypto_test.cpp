/*
 * Pins the WireGuard primitives (X25519, BLAKE2s hashing and key derivation, the packet cipher,
 * TAI64N stamps) to fixed results. X25519 keys are decoded by key_hex, and results are compared as
 * to_hex text, so a mismatch prints as readable hex. The cipher is checked in two steps: the calls
 * with separate buffers must first give one known ciphertext, then they serve as the reference for
 * the in-place calls. No test depends on another, so they can run in any order.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/wireguard/hex.h"

namespace wg {
namespace {

using vectors::hex;

// The copy is as long as the decoded string, not as the key, so s must hold exactly 64 digits for
// a 32-byte key.
Key key_hex(const std::string& s) {
  Key k;
  auto v = hex(s);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}
template <class C>
std::string to_hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
Bytes text(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

TEST(X25519, MatchesRfc7748Vectors) {
  const Key alice = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(public_key_of(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(public_key_of(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(dh(alice, public_key_of(bob), s1));
  ASSERT_TRUE(dh(bob, public_key_of(alice), s2));
  EXPECT_EQ(to_hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
}

TEST(X25519, RefusesALowOrderPoint) {
  const Key alice = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // A low-order point gives the same shared secret whatever the private key is, so dh must report
  // it through its return value.
  Key zero{}, out;
  EXPECT_FALSE(dh(alice, zero, out));
}

TEST(X25519, GeneratedKeysAreClamped) {
  const KeyPair25519 a = generate_keypair(), b = generate_keypair();
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_EQ(a.private_key[0] & 7, 0);
  // The mask keeps the top two bits: bit 7 must be clear and bit 6 set, so the last byte lies in
  // 0x40 to 0x7f.
  EXPECT_EQ(a.private_key[31] & 0xC0, 0x40);
  EXPECT_EQ(public_key_of(a.private_key), a.public_key);
}

// Reference values computed independently (Python hashlib/hmac and the cryptography package).
TEST(Blake2s, HashMacHmacAndKdfMatchReferenceValues) {
  EXPECT_EQ(to_hex(hash({text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The split input must hash like the whole.
  EXPECT_EQ(hash({text("a"), text("bc")}), hash({text("abc")}));
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  const Bytes fox = text("The quick brown fox");
  EXPECT_EQ(to_hex(hmac(k, {fox})),
            "22bcaf49c813868721c17ffc23f598e97283f564a578996cb149fad35ed8d00c");
  EXPECT_EQ(to_hex(mac(k, fox)), "620aec2189126dfadcb054f2c489ea77");

  // A WireGuard handshake starts from these two hashes, so both peers must reach the same bytes
  // here.
  const Key ck = hash({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(to_hex(ck), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(to_hex(hash({ck, text("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  Key t1, t2, t3;
  kdf3(ck, fox, t1, t2, t3);
  EXPECT_EQ(to_hex(t1), "f69ae2266fc3c8ea84f34f211546b8e2d42d3b4b8e55c521c96e9df029abde05");
  EXPECT_EQ(to_hex(t2), "affbfbfdcce45593db6e51bdc9a8834780f93eee6bbc8a533f5fd2b70a944f5f");
  EXPECT_EQ(to_hex(t3), "8e024e0e0cc484a24622802a7c0ff1d4a9c08f3915e943081870230174f2715c");
  // Each kdf output is derived from the one before, so asking for two must give the first two of
  // three.
  Key u1, u2;
  kdf2(ck, fox, u1, u2);
  EXPECT_EQ(u1, t1);
  EXPECT_EQ(u2, t2);
}

TEST(Aead, UsesTheCounterNonceAndRejectsTampering) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  const Bytes fox = text("The quick brown fox");
  std::vector<uint8_t> c(fox.size() + 16);
  // All eight counter bytes differ, so a wrong byte order in the nonce would change the
  // ciphertext. The output is 19 bytes of text plus a 16-byte tag.
  aead_seal(k, 0x0102030405060708, fox, text("ad"), c.data());
  EXPECT_EQ(to_hex(c), "a421c8c4da4c837b0f8b48be1c0f0f9886698a5685cb1cd164b2088298600bfd2d4320");
  std::vector<uint8_t> p(fox.size());
  EXPECT_TRUE(aead_open(k, 0x0102030405060708, c, text("ad"), p.data()));
  EXPECT_FALSE(aead_open(k, 0x0102030405060709, c, text("ad"), p.data()));
  c[3] ^= 1;
  EXPECT_FALSE(aead_open(k, 0x0102030405060708, c, text("ad"), p.data()));
}

// The in-place transport forms (OpenSSL for long packets, libsodium for short ones) against the
// libsodium reference, across the switch-over: same ciphertext, both open each other's output,
// a flipped bit or a wrong counter is refused.
TEST(Aead, InPlaceFormsMatchTheReferenceOnEverySize) {
  Key raw;
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(7 * i + 1);
  const TransportKey k(raw);
  for (size_t n : {0u, 1u, 16u, 255u, 256u, 257u, 511u, 1420u, 2048u}) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 13 + n);
    std::vector<uint8_t> reference(n + 16), in_place(n + 16);
    aead_seal(raw, 42 + n, plain, {}, reference.data());
    std::copy(plain.begin(), plain.end(), in_place.begin());
    // Sealing in place puts the tag right after the n payload bytes, so the buffer needs 16 spare
    // bytes at its end.
    aead_seal_in_place(k, 42 + n, in_place.data(), n);
    EXPECT_EQ(in_place, reference) << n;

    std::vector<uint8_t> opened(n);
    EXPECT_TRUE(aead_open(raw, 42 + n, in_place, {}, opened.data())) << n;
    EXPECT_EQ(opened, plain) << n;
    std::vector<uint8_t> work = reference;
    ASSERT_TRUE(aead_open_in_place(k, 42 + n, work, work.data())) << n;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), work.begin())) << n;

    // The buffer is both input and output, so each refusal starts from a fresh copy of the
    // reference.
    work = reference;
    EXPECT_FALSE(aead_open_in_place(k, 43 + n, work, work.data())) << n;
    work = reference;
    work[n / 2] ^= 0x20;  // a payload byte, or the tag of an empty message
    EXPECT_FALSE(aead_open_in_place(k, 42 + n, work, work.data())) << n;
    work = reference;
    work.back() ^= 1;
    EXPECT_FALSE(aead_open_in_place(k, 42 + n, work, work.data())) << n;
  }
}

TEST(Tai64n, IsBigEndianFromTheTaiEpochAndOrdered) {
  const auto t = tai64n(std::chrono::seconds(1) + std::chrono::nanoseconds(2));
  // The first 8 bytes are 2^62 + 10 plus the seconds, here 10 + 1 = 0x0b; the last 4 are the
  // nanoseconds.
  EXPECT_EQ(to_hex(t), "400000000000000b00000002");
  const auto later = tai64n(std::chrono::seconds(2));
  // Big-endian fields make byte order equal time order, so stamps can be compared with memcmp.
  EXPECT_LT(std::memcmp(t.data(), later.data(), t.size()), 0);
}

}  // namespace
}  // namespace wg
