#pragma once
// TUN offloads: the virtio-net header in front of every packet of a device opened with
// IFF_VNET_HDR, the splitting of the super-packets the kernel hands over (TCP and UDP
// segmentation, checksums left to the reader) into the IP packets they stand for, and the
// coalescing of consecutive TCP segments of one flow into one super-packet for the kernel.
// Pure functions on bytes, so that they can be fuzzed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wg::offload {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline constexpr size_t kVnetHdrSize = 10;
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // the old IPv4 fragmentation offload: refused
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;
// The largest packet a device read can hand over, header included.
inline constexpr size_t kMaxFrame = kVnetHdrSize + 65535;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VnetHdr parse(const uint8_t* p);  // kVnetHdrSize bytes, the host's byte order
  void write(uint8_t* p) const;
};

// A transport checksum left to be completed: the field at `start + offset` holds the sum of the
// pseudo-header, and the checksum covers the packet from `start` on. `offset` 0: none pending.
// `udp`: a sum that comes out zero is sent as all ones.
struct PendingChecksum {
  uint16_t start = 0;
  uint16_t offset = 0;
  bool udp = false;
  bool pending() const { return offset != 0; }
};

// Completes the checksum split() left pending in `packet` (its `length` bytes); nothing if none.
void complete_checksum(MutBytes packet, PendingChecksum c);

// Where split() puts each packet: next() gives room for `max_packet` bytes, commit() takes the
// length written there. A sink that completes the transport checksums itself, later (on the
// thread that seals the packets, where its bytes are read anyway), says so with
// completes_checksums(): split() then leaves each one pending and hands its place to
// commit_pending instead of commit.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual MutBytes next() = 0;
  virtual void commit(size_t length) = 0;
  virtual bool completes_checksums() const { return false; }
  virtual void commit_pending(size_t length, PendingChecksum) { commit(length); }
};

// Splits one frame read from the device (virtio-net header, then the packet) into IP packets of
// at most `max_packet` bytes with complete checksums (the transport's pending, for a sink that
// completes them itself). Everything is checked before the first
// packet is written: on a malformed frame nothing is written and the reason is returned;
// nullptr on success. `count` gets the number of packets written.
const char* split(Bytes frame, size_t max_packet, SegmentSink& sink, size_t& count);

// One write to the device: a packet as it came (zero header) or several merged.
struct Frame {
  VnetHdr hdr;
  size_t first = 0;  // index of its first packet
  size_t count = 1;  // packets it carries
  bool merged = false;
  size_t offset = 0;  // merged: where its bytes start in the arena
  size_t length = 0;  // merged: its length in the arena; else the packet's own length
};

// Merges runs of consecutive TCP segments of one flow (same headers, sequence numbers following
// on, equal sizes but for a shorter last one, plain ACK flags, PSH only at the end) into
// super-packets, the way the kernel's receive offload does; everything else stays as it is, in
// order. The merged bytes go into `arena` (cleared first).
void coalesce(std::span<const Bytes> packets, std::vector<Frame>& frames,
              std::vector<uint8_t>& arena);

// The internet checksum (RFC 1071) over bytes, added to `sum` (not folded, not complemented):
// what the result folds to is the same as for a sum of the data's 16-bit big-endian words.
uint64_t checksum_add(Bytes data, uint64_t sum);
uint16_t checksum_fold(uint64_t sum);

}  // namespace wg::offload
