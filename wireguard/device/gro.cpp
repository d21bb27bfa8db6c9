/*
 * Turns on coalesced UDP receive, reads the segment size from a message's control data, and splits
 * the buffer's length by it; a size of 0 leaves the buffer whole.
 */
#include "wireguard/device/gro.h"

#include <netinet/udp.h>

#include <cstdint>
#include <cstring>

namespace wg::device {

bool enable_udp_gro(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

size_t gro_segment_size(const msghdr& m) {
  if (m.msg_control == nullptr) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    // The kernel writes an int; anything shorter, or reaching past the control data, is cut.
    const auto* start = static_cast<const uint8_t*>(m.msg_control);
    const auto* data = CMSG_DATA(c);
    if (c->cmsg_len < CMSG_LEN(sizeof(int)) ||
        static_cast<size_t>(data - start) + sizeof(int) > m.msg_controllen)
      return 0;
    int size = 0;
    // Copied out, since control data need not be aligned for an int.
    std::memcpy(&size, data, sizeof size);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
  return 0;
}

GroSplit gro_split(size_t length, size_t segment) {
  if (length == 0) return {};
  if (segment == 0 || segment >= length) return {length, 1, length};
  // Rounds up to count a short tail: 3000 bytes in segments of 1400 give 4399 / 1400 = 3, the last
  // 200 long.
  return {segment, (length + segment - 1) / segment, length};
}

}  // namespace wg::device
