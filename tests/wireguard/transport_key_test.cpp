// The transport AEAD with cipher contexts kept per thread and direction: the RFC 8439 vector, the
// in-place forms against libsodium from several threads at once on several keys, a key replaced
// mid-way, and the key wiped when it goes. Built under TSan as well (tsan_wireguard_crypto).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/wireguard/hex.h"
#include "wireguard/crypto.h"

namespace wg {
namespace {

using vectors::hex;

Key key_of(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 29 + i * 7 + 3);
  return k;
}

// libsodium's sealing with the protocol's nonce, no associated data: the reference.
std::vector<uint8_t> reference_seal(const Key& k, uint64_t counter, const std::vector<uint8_t>& p) {
  std::vector<uint8_t> out(p.size() + kTagSize);
  aead_seal(k, counter, p, {}, out.data());
  return out;
}

std::vector<uint8_t> plaintext(size_t n, uint64_t salt) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 131 + salt * 17);
  return p;
}

// RFC 8439, A.5: its nonce, 32 zero bits then 01 02 .. 08, is the protocol's layout of the
// counter 0x0807060504030201.
TEST(TransportAead, MatchesRfc8439Vector) {
  Key k;
  const auto kb = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  std::copy(kb.begin(), kb.end(), k.begin());
  const auto aad = hex("f33388860000000000004e91");
  const auto sealed =
      hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43ee"
          "a09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b9481"
          "14ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0"
          "f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523e"
          "af4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa7699"
          "1955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
          "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
          "eead9d67890cbb22392336fea1851f38");
  const std::string text =
      "Internet-Drafts are draft documents valid for a maximum of six months and may be "
      "updated, replaced, or obsoleted by other documents at any time. It is inappropriate to "
      "use Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork "
      "in progress./\xe2\x80\x9d";
  constexpr uint64_t kCounter = 0x0807060504030201;
  std::vector<uint8_t> plain(sealed.size() - kTagSize);
  ASSERT_TRUE(aead_open(k, kCounter, sealed, aad, plain.data()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
  std::vector<uint8_t> again(sealed.size());
  aead_seal(k, kCounter, plain, aad, again.data());
  EXPECT_EQ(again, sealed);
}

// Four threads, two keys each, sizes on both sides of the OpenSSL switch-over, sealing and opening
// in turn: every ciphertext is libsodium's, every one opens, a wrong key or tampering does not.
TEST(TransportAead, ThreadsOnSeveralKeysAgreeWithLibsodium) {
  const TransportKey k0(key_of(1)), k1(key_of(2));
  const TransportKey* keys[] = {&k0, &k1};
  const Key raw[] = {key_of(1), key_of(2)};
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const int which = (round + t) % 2;
        const size_t n = std::vector<size_t>{0, 15, 255, 256, 300, 1420, 4000}[round % 7];
        const uint64_t counter = uint64_t(t) << 32 | uint64_t(round);
        const auto p = plaintext(n, counter);
        std::vector<uint8_t> buf(n + kTagSize);
        std::copy(p.begin(), p.end(), buf.begin());
        aead_seal_in_place(*keys[which], counter, buf.data(), n);
        if (buf != reference_seal(raw[which], counter, p)) ++failures[t];
        std::vector<uint8_t> work = buf;
        if (!aead_open_in_place(*keys[which], counter, work, work.data()) ||
            !std::equal(p.begin(), p.end(), work.begin()))
          ++failures[t];
        work = buf;
        if (aead_open_in_place(*keys[1 - which], counter, work, work.data())) ++failures[t];
        work = buf;
        work[n / 2] ^= 1;
        if (aead_open_in_place(*keys[which], counter, work, work.data())) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// A key replaced in place takes a new generation: the next packet is sealed and opened under the
// new key, not by the context still set up with the old one.
TEST(TransportAead, AReplacedKeyIsNotServedByTheOldContext) {
  TransportKey k(key_of(3));
  const uint64_t first = k.generation();
  const auto p = plaintext(1000, 9);
  std::vector<uint8_t> buf(p.size() + kTagSize);
  std::copy(p.begin(), p.end(), buf.begin());
  aead_seal_in_place(k, 5, buf.data(), p.size());
  EXPECT_EQ(buf, reference_seal(key_of(3), 5, p));

  k = key_of(4);
  EXPECT_NE(k.generation(), first);
  std::copy(p.begin(), p.end(), buf.begin());
  aead_seal_in_place(k, 5, buf.data(), p.size());
  EXPECT_EQ(buf, reference_seal(key_of(4), 5, p));
  std::vector<uint8_t> work = reference_seal(key_of(3), 6, p);
  EXPECT_FALSE(aead_open_in_place(k, 6, work, work.data()));
  work = reference_seal(key_of(4), 6, p);
  EXPECT_TRUE(aead_open_in_place(k, 6, work, work.data()));

  // A fresh key object on the same storage, as a new keypair may land where an old one was.
  auto a = std::make_unique<TransportKey>(key_of(5));
  work = reference_seal(key_of(5), 7, p);
  EXPECT_TRUE(aead_open_in_place(*a, 7, work, work.data()));
  a.reset();
  a = std::make_unique<TransportKey>(key_of(6));
  work = reference_seal(key_of(5), 7, p);
  EXPECT_FALSE(aead_open_in_place(*a, 7, work, work.data()));
  work = reference_seal(key_of(6), 7, p);
  EXPECT_TRUE(aead_open_in_place(*a, 7, work, work.data()));
}

// A key never set is the zero key under a generation of its own, not a context's "no key yet".
TEST(TransportAead, AnUnsetKeyIsTheZeroKey) {
  const TransportKey unset;
  EXPECT_NE(unset.generation(), 0u);
  std::thread([&] {
    const auto p = plaintext(400, 3);
    std::vector<uint8_t> buf(p.size() + kTagSize);
    std::copy(p.begin(), p.end(), buf.begin());
    aead_seal_in_place(unset, 1, buf.data(), p.size());
    EXPECT_EQ(buf, reference_seal(Key{}, 1, p));
  }).join();
}

// A bad tag leaves the context fit for the next message.
TEST(TransportAead, ARefusedMessageDoesNotSpoilTheContext) {
  const TransportKey k(key_of(7));
  const auto p = plaintext(700, 1);
  auto bad = reference_seal(key_of(7), 1, p);
  bad.back() ^= 1;
  EXPECT_FALSE(aead_open_in_place(k, 1, bad, bad.data()));
  auto good = reference_seal(key_of(7), 2, p);
  ASSERT_TRUE(aead_open_in_place(k, 2, good, good.data()));
  EXPECT_TRUE(std::equal(p.begin(), p.end(), good.begin()));
}

TEST(TransportAead, TheKeyIsWipedOnDestruction) {
  alignas(TransportKey) unsigned char storage[sizeof(TransportKey)];
  auto* k = new (storage) TransportKey(key_of(8));
  const Key raw = key_of(8);
  ASSERT_EQ(std::memcmp(&k->key(), raw.data(), raw.size()), 0);
  const size_t at = reinterpret_cast<const unsigned char*>(&k->key()) - storage;
  k->~TransportKey();
  for (size_t i = 0; i < kKeySize; ++i) EXPECT_EQ(storage[at + i], 0) << i;
}

}  // namespace
}  // namespace wg
