#include "wireguard/device/flow_queue.h"

namespace wg::device {

size_t flow_queue(std::span<const uint8_t> p, size_t count) {
  if (count <= 1 || p.empty()) return 0;
  // FNV-1a over the fields that name the flow.
  uint32_t h = 2166136261u;
  auto mix = [&](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  };
  size_t transport = 0;  // where the ports are; 0: none to take
  uint8_t proto = 0;
  switch (p[0] >> 4) {
    case 4: {
      const size_t ihl = size_t{p[0] & 0x0fu} * 4;
      if (p.size() < 20 || ihl < 20 || p.size() < ihl) return 0;
      proto = p[9];
      mix(p.subspan(12, 8));
      // A fragment other than the first has no ports, so every fragment of a datagram goes by
      // its addresses alone.
      const bool fragment = ((p[6] & 0x3fu) | p[7]) != 0;
      if (!fragment) transport = ihl;
      break;
    }
    case 6:
      if (p.size() < 40) return 0;
      proto = p[6];  // behind extension headers the ports are not looked for
      mix(p.subspan(8, 32));
      transport = 40;
      break;
    default:
      return 0;
  }
  mix({&proto, 1});
  if (transport && (proto == 6 || proto == 17) && p.size() >= transport + 4)
    mix(p.subspan(transport, 4));
  h ^= h >> 16;
  return static_cast<size_t>((uint64_t{h} * count) >> 32);
}

}  // namespace wg::device
