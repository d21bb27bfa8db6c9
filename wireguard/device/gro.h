#pragma once
// UDP receive offload. A socket with UDP_GRO on may hand over several datagrams of one sender as
// one buffer, with a UDP_GRO control message giving the size of each; the last may be shorter.
#include <sys/socket.h>

#include <cstddef>

namespace wg::device {

// Asks the kernel to hand over coalesced datagrams; false when it refuses.
bool enable_udp_gro(int fd);

// The segment size that a received message's control data gives; 0 when it gives none (the
// datagram came as it was sent) or when that control message is cut short.
size_t gro_segment_size(const msghdr& m);

// The datagrams inside a received buffer of `length` bytes with segment size `segment`: `count`
// of them, each `segment` bytes from `segment * i` except that the last may be shorter. A segment
// size of 0, or one not below the length, leaves the buffer whole: one datagram (none when the
// buffer is empty).
struct GroSplit {
  size_t segment = 0;
  size_t count = 0;
  size_t length = 0;
  size_t offset(size_t i) const { return i * segment; }
  size_t size(size_t i) const { return i + 1 < count ? segment : length - offset(i); }
};
GroSplit gro_split(size_t length, size_t segment);

}  // namespace wg::device
