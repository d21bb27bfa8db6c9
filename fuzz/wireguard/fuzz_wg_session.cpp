// Past the MACs and the AEAD: a script of operations against a responder engine B whose peer is
// played both by a real engine A and by hand-built handshake messages. Plaintexts sealed on a live
// session reach what runs after decryption; initiations carry a valid mac1 with fuzzed timestamps
// and clock steps; raw datagrams have any length. The engine must not crash, must keep its
// output inside the buffer it was given, and must hand out exactly the packet that was sealed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/common/wg_fakes.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/tunnel.h"

namespace {

using zz::fuzz::FakeClock;
using zz::fuzz::fixed_key;
using zz::fuzz::Input;
using zz::fuzz::require;

constexpr size_t kBuf = wg::kMaxPacketSize + 256;

struct Harness {
  FakeClock clock;
  wg::Key ka = fixed_key(1), kb = fixed_key(2);
  wg::Tunnel a{{ka, wg::public_key_of(kb), std::nullopt, uint16_t{25}, 0}, clock};
  wg::Tunnel b{{kb, wg::public_key_of(ka), std::nullopt, std::nullopt, 1}, clock};
  wg::HandshakeKeys hand{ka, wg::public_key_of(kb), nullptr};  // A's keys, for forged messages
  wg::CookieStamp stamp{hand.mac1_key_to_peer, hand.cookie_key_from_peer};
  std::unique_ptr<wg::PendingInitiation> pending;
  std::unique_ptr<wg::Keypair> hand_kp;  // the session of a hand-made handshake
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBuf), buf2 = std::vector<uint8_t>(kBuf);
  std::vector<uint8_t> m;

  void check_inside(const wg::Action& r, const std::vector<uint8_t>& within) {
    if (r.op == wg::Op::Done || r.op == wg::Op::Err) return;
    require(r.data.data() >= within.data() &&
            r.data.data() + r.data.size() <= within.data() + within.size());
  }

  // Hands `d` to B, then everything B has to send to A, and A's answers back, a few rounds.
  void to_b(wg::Bytes d) {
    auto r = b.decapsulate(d, buf);
    check_inside(r, buf);
    for (int i = 0; i < 600 && r.op == wg::Op::WriteToNetwork; ++i) {
      m.assign(r.data.begin(), r.data.end());
      auto back = a.decapsulate(m, buf2);
      check_inside(back, buf2);
      r = b.decapsulate({}, buf);
      check_inside(r, buf);
    }
  }

  void to_a_then_b(wg::Action r) {
    check_inside(r, buf2);
    if (r.op != wg::Op::WriteToNetwork) return;
    std::vector<uint8_t> d(r.data.begin(), r.data.end());
    to_b(d);
  }

  // The IP packet B must hand out for plaintext p, if p parses as one.
  static size_t expected_length(wg::Bytes p) {
    if (p.empty()) return 0;
    if (p[0] >> 4 == 4 && p.size() >= 20) {
      const size_t total = size_t{p[2]} << 8 | p[3];
      return total >= 20 && total <= p.size() ? total : 0;
    }
    if (p[0] >> 4 == 6 && p.size() >= 40) {
      const size_t total = 40 + (size_t{p[4]} << 8 | p[5]);
      return total <= p.size() ? total : 0;
    }
    return 0;
  }

  // Seals p on `kp` and checks that B decrypts it to exactly the packet it holds.
  void seal_and_check(wg::Keypair& kp, wg::Bytes p) {
    std::vector<uint8_t> out(wg::msg::data::kOverhead + wg::padded_length(p.size()));
    if (kp.seal(p, out) == 0) return;
    auto r = b.decapsulate(out, buf);
    check_inside(r, buf);
    if (r.op == wg::Op::WriteToTunnelV4 || r.op == wg::Op::WriteToTunnelV6) {
      // The receiver sees the padding too: the IP length is checked against the padded plaintext.
      std::vector<uint8_t> padded(p.begin(), p.end());
      padded.resize(wg::padded_length(p.size()));
      const size_t want = expected_length(padded);
      require(want != 0 && r.data.size() == want &&
              std::memcmp(r.data.data(), padded.data(), want) == 0);
    }
    for (int i = 0; i < 600 && r.op == wg::Op::WriteToNetwork; ++i) {
      r = b.decapsulate({}, buf);
      check_inside(r, buf);
    }
  }

  void forged_initiation(Input& in) {
    wg::Timestamp ts;
    const wg::Bytes t = in.take(ts.size());
    ts.fill(0);
    std::memcpy(ts.data(), t.data(), t.size());
    pending = std::make_unique<wg::PendingInitiation>();
    std::vector<uint8_t> init(wg::msg::init::kSize);
    const uint32_t index = 0x1000u + in.byte();
    if (wg::create_initiation(hand, index, ts, *pending, init.data()) != wg::Error::None) return;
    stamp.stamp(init.data(), wg::msg::init::kMac1, clock.mono);
    auto r = b.decapsulate(init, buf);
    check_inside(r, buf);
    if (r.op != wg::Op::WriteToNetwork || r.data.size() != wg::msg::resp::kSize) return;
    auto kp = std::make_unique<wg::Keypair>();
    if (wg::consume_response(hand, *pending, r.data.data(), *kp) == wg::Error::None) {
      kp->created = clock.mono;
      hand_kp = std::move(kp);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  Input in{data, size};
  // A live session between A and B to start from.
  auto init = h.a.encapsulate({}, h.buf2);
  h.to_a_then_b(init);

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.byte() % 9) {
      case 0: {  // fuzzed plaintext sealed by A on its session
        const wg::Bytes p = in.take(in.u16());
        auto r = h.a.encapsulate(p, h.buf2);
        h.to_a_then_b(r);
        break;
      }
      case 1:  // an initiation with a valid mac1 and a fuzzed timestamp
        h.forged_initiation(in);
        break;
      case 2: {  // fuzzed plaintext on the hand-made session (confirms it on first use)
        const wg::Bytes p = in.take(in.u16());
        if (h.hand_kp) h.seal_and_check(*h.hand_kp, p);
        break;
      }
      case 3:  // the monotonic clock moves on
        h.clock.mono += std::chrono::milliseconds(in.u16()) * (1 + in.byte() % 64);
        break;
      case 4:  // the wall clock steps, either way
        h.clock.wall_step += std::chrono::seconds(static_cast<int16_t>(in.u16()));
        break;
      case 5: {  // a raw datagram of any length
        const wg::Bytes d = in.take(in.u16());
        h.to_b(d);
        break;
      }
      case 6: {  // B has something to say (queued while no session is confirmed)
        const wg::Bytes p = in.take(in.u16());
        auto r = h.b.encapsulate(p, h.buf);
        h.check_inside(r, h.buf);
        if (r.op == wg::Op::WriteToNetwork) {
          h.m.assign(r.data.begin(), r.data.end());
          auto got = h.a.decapsulate(h.m, h.buf2);
          h.check_inside(got, h.buf2);
        }
        break;
      }
      case 7: {  // timers on both sides, their output delivered
        auto rb = h.b.update_timers(h.buf);
        h.check_inside(rb, h.buf);
        if (rb.op == wg::Op::WriteToNetwork) {
          h.m.assign(rb.data.begin(), rb.data.end());
          h.check_inside(h.a.decapsulate(h.m, h.buf2), h.buf2);
        }
        h.to_a_then_b(h.a.update_timers(h.buf2));
        break;
      }
      case 8:  // the device MTU changes
        h.a.set_mtu(in.u16());
        h.b.set_mtu(in.u16());
        break;
    }
  }
  return 0;
}
