// UDP receive offload: any control data through the reading of the segment size (cut, chained,
// odd lengths), and any buffer length and segment size through the splitting, checked to give
// back the buffer whole, in order, in pieces of the segment size with at most a shorter last one.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wireguard/device/gro.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_split(size_t length, size_t segment) {
  const wg::device::GroSplit s = wg::device::gro_split(length, segment);
  require(s.count <= length && (length == 0) == (s.count == 0));
  size_t next = 0;
  for (size_t i = 0; i < s.count; ++i) {
    require(s.offset(i) == next);
    const size_t n = s.size(i);
    require(n > 0);
    if (s.count > 1) require(i + 1 < s.count ? n == segment : n <= segment);
    next += n;
  }
  require(next == length);
}

}  // namespace

// Input: one byte for how much of the control data the message claims, up to 64 bytes of control
// data, two bytes of buffer length, two of a segment size; what is missing counts as zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kControl = 64;
  alignas(cmsghdr) uint8_t control[kControl] = {};
  if (size == 0) return 0;
  const size_t claimed = data[0] % (kControl + 1);
  ++data;
  --size;
  const size_t taken = size < kControl ? size : kControl;
  std::memcpy(control, data, taken);
  data += taken;
  size -= taken;
  msghdr m{};
  m.msg_control = claimed ? control : nullptr;
  m.msg_controllen = claimed;
  const size_t segment = wg::device::gro_segment_size(m);
  uint8_t tail[4] = {};
  std::memcpy(tail, data, size < 4 ? size : 4);
  const size_t length = static_cast<size_t>(tail[0]) << 8 | tail[1];
  check_split(length, segment % 65536);
  check_split(length, static_cast<size_t>(tail[2]) << 8 | tail[3]);
  return 0;
}
