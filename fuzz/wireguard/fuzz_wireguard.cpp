// Hostile datagrams into decapsulate, with no session and with a live one. Whatever arrives, the
// engine must not crash, must never hand out more than it was given room for, and a live session
// must still carry a packet afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/wg_fakes.h"
#include "wireguard/tunnel.h"

using zz::fuzz::FakeClock;
using zz::fuzz::fixed_key;
using zz::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FakeClock clock;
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
    clock.mono += std::chrono::milliseconds(data[0]);
    (void)b.update_timers(buf);
  }
  if (with_session && clock.mono < std::chrono::hours(1) + std::chrono::seconds(170)) {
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
