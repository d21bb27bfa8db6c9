#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wg {
namespace {

// Fetched once: fetching is the slow part of EVP.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  Algorithms() {
    if (sodium_init() < 0) std::abort();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    // Without these the engine cannot exist at all; there is nothing sane to fall back on.
    if (!blake2s || !blake2smac) std::abort();
  }
};

const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

void check(int ok) {
  if (ok != 1) std::abort();
}

std::array<uint8_t, 12> nonce96(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

void wipe(void* p, size_t n) {
  sodium_memzero(p, n);
}

void random_bytes(MutBytes out) {
  algs();
  randombytes_buf(out.data(), out.size());
}

uint32_t random_u32() {
  algs();
  return randombytes_random();
}

namespace {

// Per-thread contexts, made once: creating a context and looking up its digest by name cost more
// than the hashing itself, many times per handshake.
struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(algs().blake2smac);
  ThreadContexts() {
    size_t size = kMacSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    if (!md || !keyed || EVP_MAC_CTX_set_params(keyed, params) != 1) std::abort();
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(keyed);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts c;
  return c;
}

constexpr size_t kBlake2sBlock = 64;

void digest(EVP_MD_CTX* ctx, std::initializer_list<Bytes> parts, uint8_t* out) {
  check(EVP_DigestInit_ex(ctx, algs().blake2s, nullptr));
  for (Bytes p : parts) check(EVP_DigestUpdate(ctx, p.data(), p.size()));
  unsigned len = 0;
  check(EVP_DigestFinal_ex(ctx, out, &len));
}

}  // namespace

Key hash(std::initializer_list<Bytes> parts) {
  Key out;
  digest(contexts().md, parts, out.data());
  return out;
}

// HMAC written out over the digest (RFC 2104): keys here are never longer than a block.
Key hmac(Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = contexts().md;
  std::array<uint8_t, kBlake2sBlock> pad{};
  Key k{};
  Bytes kb = key;
  if (key.size() > kBlake2sBlock) {
    k = hash({key});
    kb = k;
  }
  for (size_t i = 0; i < kBlake2sBlock; ++i)
    pad[i] = static_cast<uint8_t>((i < kb.size() ? kb[i] : 0) ^ 0x36);
  Key inner;
  check(EVP_DigestInit_ex(ctx, algs().blake2s, nullptr));
  check(EVP_DigestUpdate(ctx, pad.data(), pad.size()));
  for (Bytes p : parts) check(EVP_DigestUpdate(ctx, p.data(), p.size()));
  unsigned len = 0;
  check(EVP_DigestFinal_ex(ctx, inner.data(), &len));
  for (size_t i = 0; i < kBlake2sBlock; ++i) pad[i] ^= 0x36 ^ 0x5c;
  Key out;
  digest(ctx, {pad, inner}, out.data());
  wipe(pad);
  wipe(inner);
  wipe(k);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = contexts().keyed;
  check(EVP_MAC_init(ctx, key.data(), key.size(), nullptr));
  check(EVP_MAC_update(ctx, data.data(), data.size()));
  Mac out;
  size_t len = 0;
  check(EVP_MAC_final(ctx, out.data(), &len, out.size()));
  return out;
}

void kdf1(const Key& ck, Bytes input, Key& t1) {
  Key t0 = hmac(ck, {input});
  const uint8_t one = 1;
  t1 = hmac(t0, {Bytes(&one, 1)});
  wipe(t0);
}

void kdf2(const Key& ck, Bytes input, Key& t1, Key& t2) {
  Key t0 = hmac(ck, {input});
  const uint8_t one = 1, two = 2;
  t1 = hmac(t0, {Bytes(&one, 1)});
  t2 = hmac(t0, {t1, Bytes(&two, 1)});
  wipe(t0);
}

void kdf3(const Key& ck, Bytes input, Key& t1, Key& t2, Key& t3) {
  Key t0 = hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  t1 = hmac(t0, {Bytes(&one, 1)});
  t2 = hmac(t0, {t1, Bytes(&two, 1)});
  t3 = hmac(t0, {t2, Bytes(&three, 1)});
  wipe(t0);
}

KeyPair25519 generate_keypair() {
  KeyPair25519 kp;
  random_bytes(kp.private_key);
  kp.private_key[0] &= 0xF8;
  kp.private_key[31] = static_cast<uint8_t>((kp.private_key[31] & 0x3F) | 0x40);
  kp.public_key = public_key_of(kp.private_key);
  return kp;
}

Key public_key_of(const Key& private_key) {
  algs();
  Key pub;
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

bool dh(const Key& private_key, const Key& public_key, Key& shared) {
  algs();
  // libsodium refuses an all-zero result itself and reports it as -1.
  return crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) == 0;
}

void aead_seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  auto n = nonce96(counter);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, n.data(), key.data());
}

bool aead_open(const Key& key, uint64_t counter, Bytes cipher, Bytes ad, uint8_t* out) {
  if (cipher.size() < kTagSize) return false;
  auto n = nonce96(counter);
  unsigned long long mlen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, cipher.data(),
                                                   cipher.size(), ad.data(), ad.size(), n.data(),
                                                   key.data()) == 0;
}

TransportKey& TransportKey::operator=(const Key& key) {
  static std::atomic<uint64_t> last{0};
  key_ = key;
  generation_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
  return *this;
}

namespace {

// OpenSSL's ChaCha20-Poly1305 runs its vector code from a few hundred bytes on and is then more
// than twice as fast as libsodium's here; below that libsodium's has less to set up.
constexpr size_t kOpenSslFrom = 256;

// One direction's context of one thread, keyed with the key of `generation`. Handing the cipher
// to an init call makes OpenSSL build its state anew, so only the first init names it; after that
// the key alone (on another generation) or the nonce alone (per packet) is set.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t generation = 0;
  CipherContext(const EVP_CIPHER* cipher, bool encrypt) {
    if (!ctx) std::abort();
    check(EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr));
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule it holds
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  // Ready for one message under `key` and `nonce`.
  EVP_CIPHER_CTX* begin(const TransportKey& key, const uint8_t* nonce, bool encrypt) {
    const int enc = encrypt ? 1 : 0;
    if (generation != key.generation()) {
      check(EVP_CipherInit_ex2(ctx, nullptr, key.key().data(), nonce, enc, nullptr));
      generation = key.generation();
    } else {
      check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, enc, nullptr));
    }
    return ctx;
  }
};

struct Cipher {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Cipher() {
    if (!cipher) std::abort();
  }
  ~Cipher() { EVP_CIPHER_free(cipher); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
};

const EVP_CIPHER* chacha20_poly1305() {
  static const Cipher c;
  return c.cipher;
}

// A thread's two contexts: sealing and opening alternate on one thread (a keepalive answered, a
// test doing both), and one context for both would re-key at every change of direction.
struct ThreadCiphers {
  CipherContext seal{chacha20_poly1305(), true};
  CipherContext open{chacha20_poly1305(), false};
};

ThreadCiphers& thread_ciphers() {
  thread_local ThreadCiphers c;
  return c;
}

}  // namespace

bool aead_open_in_place(const TransportKey& key, uint64_t counter, Bytes cipher, uint8_t* out) {
  if (cipher.size() < kTagSize) return false;
  auto n = nonce96(counter);
  const size_t len = cipher.size() - kTagSize;
  if (len < kOpenSslFrom)
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), len,
                                                              cipher.data() + len, nullptr, 0,
                                                              n.data(), key.key().data()) == 0;
  EVP_CIPHER_CTX* ctx = thread_ciphers().open.begin(key, n.data(), false);
  // The tag is checked at the end: on a bad one the output holds garbage, never handed out.
  uint8_t tag[kTagSize];
  std::memcpy(tag, cipher.data() + len, kTagSize);
  int done = 0, last = 0;
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &done, cipher.data(), static_cast<int>(len)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + done, &last) == 1;
  return ok;
}

void aead_seal_in_place(const TransportKey& key, uint64_t counter, uint8_t* buf, size_t len) {
  auto n = nonce96(counter);
  if (len < kOpenSslFrom) {
    unsigned long long maclen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf, buf + len, &maclen, buf, len, nullptr,
                                                       0, nullptr, n.data(), key.key().data());
    return;
  }
  EVP_CIPHER_CTX* ctx = thread_ciphers().seal.begin(key, n.data(), true);
  int done = 0, last = 0;
  check(EVP_EncryptUpdate(ctx, buf, &done, buf, static_cast<int>(len)));
  check(EVP_EncryptFinal_ex(ctx, buf + done, &last));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, buf + len));
}

void xaead_seal(const Key& key, const uint8_t nonce[kCookieNonceSize], Bytes plain, Bytes ad,
                uint8_t* out) {
  algs();
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key.data());
}

bool xaead_open(const Key& key, const uint8_t nonce[kCookieNonceSize], Bytes cipher, Bytes ad,
                uint8_t* out) {
  algs();
  if (cipher.size() < kTagSize) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, cipher.data(),
                                                    cipher.size(), ad.data(), ad.size(), nonce,
                                                    key.data()) == 0;
}

std::array<uint8_t, kTimestampSize> tai64n(std::chrono::nanoseconds since_epoch) {
  std::array<uint8_t, kTimestampSize> t{};
  const int64_t ns = since_epoch.count() < 0 ? 0 : since_epoch.count();
  const uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(ns / 1000000000);
  const uint32_t nanos = static_cast<uint32_t>(ns % 1000000000);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

bool equal(Bytes a, Bytes b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wg
