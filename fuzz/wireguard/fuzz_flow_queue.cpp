// The flow hash that spreads decrypted packets over the device queues: any bytes give a queue in
// range, and the bytes past the headers (the payload) never move a packet to another queue.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wireguard/device/flow_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = 1 + data[0] % 16;
  const std::vector<uint8_t> packet(data + 1, data + size);
  const size_t q = wg::device::flow_queue(packet, count);
  if (q >= count) std::abort();
  // IPv4 options and ports end at byte 64 at most, IPv6 ports at byte 44.
  if (packet.size() > 64) {
    std::vector<uint8_t> other = packet;
    for (size_t i = 64; i < other.size(); ++i) other[i] ^= 0xa5;
    other.resize(other.size() + 7, 0x11);
    if (wg::device::flow_queue(other, count) != q) std::abort();
  }
  return 0;
}
