// Hostile datagrams into decapsulate, with no session and with a live one. Whatever arrives, the
// engine must not crash, must never hand out more than it was given room for, and a live session
// must still carry a packet afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wireguard/tunnel.h"

namespace {

class StillClock final : public wg::Clock {
 public:
  wg::Instant now() const override { return t; }
  wg::Duration wall() const override { return std::chrono::seconds(1'700'000'000) + t; }
  wg::Instant t = std::chrono::hours(1);
};

wg::Key fixed_key(uint8_t seed) {
  wg::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  k[0] &= 0xF8;
  k[31] = static_cast<uint8_t>((k[31] & 0x3F) | 0x40);
  return k;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StillClock clock;
  const wg::Key ka = fixed_key(1), kb = fixed_key(2);
  wg::Tunnel a({ka, wg::public_key_of(kb), std::nullopt, uint16_t{25}, 0}, clock);
  wg::Tunnel b({kb, wg::public_key_of(ka), std::nullopt, std::nullopt, 1}, clock);
  std::vector<uint8_t> buf(2112), buf2(2112);
  const bool with_session = data[0] & 1;
  if (with_session) {
    auto init = a.encapsulate({}, buf);
    std::vector<uint8_t> m(init.data.begin(), init.data.end());
    auto resp = b.decapsulate(m, buf);
    m.assign(resp.data.begin(), resp.data.end());
    auto ka2 = a.decapsulate(m, buf);
    m.assign(ka2.data.begin(), ka2.data.end());
    require(b.decapsulate(m, buf).op == wg::Op::Done);
  }
  // The rest: datagrams, each prefixed by a one-byte length, delivered to B.
  size_t pos = 1;
  while (pos < size) {
    const size_t len = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    const wg::Bytes d(data + pos, len);
    pos += len;
    const auto r = b.decapsulate(d, buf, wg::Bytes(data, 1));
    if (r.op != wg::Op::Done && r.op != wg::Op::Err) {
      require(r.data.data() >= buf.data() &&
              r.data.data() + r.data.size() <= buf.data() + buf.size());
    }
    clock.t += std::chrono::milliseconds(data[0]);
    (void)b.update_timers(buf);
  }
  if (with_session && clock.t < std::chrono::hours(1) + std::chrono::seconds(170)) {
    std::vector<uint8_t> pkt(60);
    pkt[0] = 0x45;
    pkt[3] = 60;
    auto sealed = a.encapsulate(pkt, buf);
    require(sealed.op == wg::Op::WriteToNetwork);
    std::vector<uint8_t> m(sealed.data.begin(), sealed.data.end());
    auto opened = b.decapsulate(m, buf2);
    require(opened.op == wg::Op::WriteToTunnelV4 && opened.data.size() == 60);
  }
  return 0;
}
