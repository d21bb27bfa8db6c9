/*
 * Checks hashing, hex and base64 coding, random values and constant-time comparison. Hashes and
 * encodings are held against fixed vectors, and the decoders are also fed malformed text that they
 * must refuse. Random output has no expected value, so its form, its size and the absence of
 * repeats are tested instead.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

namespace c = base::crypto;

std::string bytes(std::size_t n, std::uint8_t v) {
  return std::string(n, static_cast<char>(v));
}

// The lengths matter as much as the text. The 56-byte message needs 56 + 1 + 8 = 65 bytes with its
// padding and so spills into a second 64-byte block; the million bytes fill exactly 15625 blocks,
// which leaves the padding a block of its own.
TEST(Sha256, FipsVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto& k : cases) EXPECT_EQ(c::sha256_hex(k.in), k.hex) << k.in.size();
}

// Keys up to the 64-byte block are padded with zeros, while the 131-byte ones are longer and get
// hashed first, so both ways of preparing a key are covered.
TEST(HmacSha256, Rfc4231Vectors) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key, data;
    const char* hex;
  } cases[] = {
      {bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, 0xaa), bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Empty key and empty message are valid inputs too.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (auto& k : cases) EXPECT_EQ(c::hmac_sha256_hex(k.key, k.data), k.hex) << k.data;
}

TEST(Hex, RoundTripAndRejects) {
  // Values on both sides of 0x80 would show a sign-extended byte, and 0x00 and 0x0a a lost leading
  // zero.
  std::vector<std::uint8_t> b = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  EXPECT_EQ(c::to_hex(b), "007f80ff0a");
  EXPECT_EQ(*c::from_hex("007F80ff0A"), b);
  EXPECT_TRUE(c::from_hex("")->empty());
  // An odd length, a pair with no hex digit, and a pair whose second digit alone is wrong.
  EXPECT_FALSE(c::from_hex("abc").ok());
  EXPECT_FALSE(c::from_hex("zz").ok());
  EXPECT_FALSE(c::from_hex("0g").ok());
}

TEST(Base64, Rfc4648VectorsAndStrictDecoding) {
  struct Case {
    const char* raw;
    const char* b64;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (auto& k : cases) {
    EXPECT_EQ(c::base64_encode(std::string_view(k.raw)), k.b64);
    auto d = c::base64_decode(k.b64);
    ASSERT_TRUE(d.ok()) << k.b64;
    EXPECT_EQ(std::string(d->begin(), d->end()), k.raw);
  }
  // Every byte value once; 256 = 85 * 3 + 1, so the text also ends in a padded group.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*c::base64_decode(c::base64_encode(all)), all);
  // The bits regroup as 111110 111111 111100, that is 62, 63 and 60, which reaches the two symbols
  // that differ in the URL alphabet.
  EXPECT_EQ(c::base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm9v YmFy", "Zm-_", "Zh==", "Zm9=", "====", "Zg==Zg=="})
    EXPECT_FALSE(c::base64_decode(bad).ok()) << bad;
}

// Symbols are given as decimal codes and offsets count from zero. "not base64!" has 11 characters,
// yet the space at offset 3 is reported: a bad symbol comes before a bad length.
TEST(Base64, DecodeNamesTheFirstFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"not base64!", "Invalid symbol 32, offset 3."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
      {"Zg==Zg==", "Invalid padding at offset 2."},
      {"Z=g=", "Invalid padding at offset 1."},
      {"Zg", "Invalid input length."},
      {"Zg=", "Invalid input length."},
      {"Zh==", "Invalid last symbol: bits beyond the encoded bytes are set."},
      {"Zm9=", "Invalid last symbol: bits beyond the encoded bytes are set."},
  };
  for (const Case& k : cases) {
    auto d = c::base64_decode(k.text);
    ASSERT_FALSE(d.ok()) << k.text;
    EXPECT_EQ(d.error(), k.error) << k.text;
  }
  EXPECT_TRUE(c::base64_decode("").ok());
}

// The fixed 4 is the version, and 8, 9, a or b carries the variant bits 10. That leaves 122 random
// bits, so a repeat within 200 draws means a broken generator, not chance.
TEST(Random, UuidV4Form) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = c::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, BytesDiffer) {
  auto a = c::random_bytes(32), b = c::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(c::random_bytes(0).empty());
}

TEST(ConstantTime, Equality) {
  auto a = c::sha256("x"), b = c::sha256("x"), d = c::sha256("y");
  EXPECT_TRUE(c::equal_ct(a, b));
  EXPECT_FALSE(c::equal_ct(a, d));
  // The 31 bytes match the start of b, so only the length can make this false.
  EXPECT_FALSE(c::equal_ct(std::span(a).first(31), b));
}

}  // namespace
