// Engine cost per packet and per handshake, on one core, without I/O.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "wireguard/offload.h"
#include "wireguard/offload_testing.h"
#include "wireguard/tunnel.h"

namespace {

// Two tunnels with crossed keys and a finished handshake, so the packet benchmarks start from a
// live session. The constructor can already use buf, because default member initialisers run
// before its body.
struct Pair {
  Pair() {
    const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
    a = std::make_unique<wg::Tunnel>(
        wg::PeerConfig{ka.private_key, kb.public_key, std::nullopt, std::nullopt, 0});
    b = std::make_unique<wg::Tunnel>(
        wg::PeerConfig{kb.private_key, ka.public_key, std::nullopt, std::nullopt, 1});
    std::vector<uint8_t> m;
    // Copies the output out of buf into m, because the next step writes to buf again while reading
    // m as its input.
    auto step = [&](wg::Tunnel& t, wg::Bytes in, bool enc) {
      auto r = enc ? t.encapsulate(in, buf) : t.decapsulate(in, buf);
      m.assign(r.data.begin(), r.data.end());
    };
    // An empty packet makes a send its initiation. b answers, a completes the session and replies,
    // and b takes in that last message. The order is fixed, as each step consumes the previous
    // one's output.
    step(*a, {}, true);
    step(*b, m, false);
    step(*a, m, false);
    step(*b, m, false);
  }
  std::unique_ptr<wg::Tunnel> a, b;
  std::vector<uint8_t> buf = std::vector<uint8_t>(2112);
};

// Only the fields set here look like IPv4: version 4 with a 20-byte header, and the total length
// in big-endian order. For n = 1420 the length bytes are 0x05 and 0x8c. n must be at least 4.
std::vector<uint8_t> packet(size_t n) {
  std::vector<uint8_t> p(n, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  return p;
}

void BM_Encapsulate(benchmark::State& state) {
  Pair p;
  const auto pkt = packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(2112);
  for (auto _ : state) {
    auto r = p.a->encapsulate(pkt, out);
    benchmark::DoNotOptimize(r.data.data());
  }
  // Counts the inner packet's bytes, not the larger sealed message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decapsulate(benchmark::State& state) {
  Pair p;
  const auto pkt = packet(static_cast<size_t>(state.range(0)));
  // Distinct counters, sealed ahead, replayed in rounds through fresh sessions when used up.
  constexpr size_t kPool = 4096;
  std::vector<std::vector<uint8_t>> sealed(kPool);
  // Seals another 4096 packets through the same Pair, so their counters carry on from the last
  // round. WireGuard's replay check rejects a counter it has already seen, so each sealed packet
  // can be opened only once.
  auto refill = [&] {
    for (auto& s : sealed) {
      auto r = p.a->encapsulate(pkt, p.buf);
      s.assign(r.data.begin(), r.data.end());
    }
  };
  refill();
  std::vector<uint8_t> out(2112);
  size_t i = 0;
  for (auto _ : state) {
    if (i == kPool) {
      // Keeps the cost of sealing out of the decapsulation time.
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(sealed[i++], out);
    if (r.op != wg::Op::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The key pairs are made once, outside the timing. Both tunnels are built anew in each iteration,
// so no session state carries over, and their construction and destruction count towards the
// result.
void BM_FullHandshake(benchmark::State& state) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  std::vector<uint8_t> buf(2112), m;
  for (auto _ : state) {
    wg::Tunnel a(wg::PeerConfig{ka.private_key, kb.public_key, std::nullopt, std::nullopt, 0});
    wg::Tunnel b(wg::PeerConfig{kb.private_key, ka.public_key, std::nullopt, std::nullopt, 1});
    auto r = a.encapsulate({}, buf);
    m.assign(r.data.begin(), r.data.end());
    r = b.decapsulate(m, buf);
    m.assign(r.data.begin(), r.data.end());
    r = a.decapsulate(m, buf);
    m.assign(r.data.begin(), r.data.end());
    r = b.decapsulate(m, buf);
    if (r.op != wg::Op::Done) state.SkipWithError("handshake failed");
  }
}

// The transport AEAD alone, libsodium against OpenSSL, in place on one packet, so that the faster
// one on this CPU can be chosen.
void BM_AeadSodium(benchmark::State& state) {
  // The 16 extra bytes hold the tag, written just behind the n bytes of text.
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) + 16, 0x5a);
  uint8_t key[32] = {1}, nonce[12] = {};
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t counter = 0;
  for (auto _ : state) {
    // The nonce is four zero bytes followed by the 64-bit counter, so it differs in each
    // iteration. Encrypting in place means each round works on the previous round's ciphertext.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        buf.data(), buf.data() + n, nullptr, buf.data(), n, nullptr, 0, nullptr, nonce, key);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AeadOpenSsl(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) + 16, 0x5a);
  uint8_t key[32] = {1}, nonce[12] = {};
  const int n = static_cast<int>(state.range(0));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Cipher and key are set once here; inside the loop a null cipher and key keep them and change
  // only the nonce. The fetch and key setup thus stay out of the per-packet time.
  EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr);
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), n);
    // Adds no bytes for this cipher, but it must run before the tag can be read.
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The internet checksum of the TUN reader's splitting, against the word-by-word sum it replaced
// (kept in offload_testing.h as the tests' reference), on one buffer at an odd offset.
template <uint64_t (*Sum)(wg::offload::Bytes, uint64_t)>
void BM_Checksum(benchmark::State& state) {
  // One spare byte lets the view start at offset 1, while the summed length stays exactly the
  // argument.
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) + 1);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 151 + 7);
  const wg::offload::Bytes d(buf.data() + 1, buf.size() - 1);
  for (auto _ : state) {
    uint64_t s = Sum(d, 0);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 65535 is an odd length, so it also covers the single byte left at the end.
BENCHMARK(BM_Checksum<wg::offload::checksum_add>)->Arg(40)->Arg(1460)->Arg(65535);
BENCHMARK(BM_Checksum<wg::offload::testing::reference_checksum_add>)
    ->Arg(40)
    ->Arg(1460)
    ->Arg(65535);

BENCHMARK(BM_AeadSodium)->Arg(64)->Arg(1420);
BENCHMARK(BM_AeadOpenSsl)->Arg(64)->Arg(1420);
BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_FullHandshake);

}  // namespace

BENCHMARK_MAIN();
