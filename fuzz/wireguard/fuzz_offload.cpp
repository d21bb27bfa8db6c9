// TUN offloads: any device frame through the splitting (malformed virtio-net headers, odd
// segment sizes, cut headers; the checksums done at once or left pending), and runs of TCP segments
// through the coalescing, checked by splitting every merged frame back into the packets it was made
// of.
#include <cstdlib>

#include "wireguard/offload.h"
#include "wireguard/offload_testing.h"

using namespace wg::offload;
using namespace wg::offload::testing;

namespace {

constexpr size_t kMax = 2048;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Reader {
  const uint8_t* d;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *d++;
  }
};

void check_split(Bytes frame) {
  Collect c(kMax);
  size_t count = 0;
  const char* why = split(frame, kMax, c, count);
  if (why) {
    require(c.packets.empty() && count == 0);
    return;
  }
  require(count == c.packets.size() && count > 0);
  const VnetHdr h = VnetHdr::parse(frame.data());
  const uint8_t type = h.gso_type & static_cast<uint8_t>(~kGsoEcn);
  for (const auto& p : c.packets) {
    require(p.size() <= kMax);
    if (type != kGsoNone) require(checksums_hold(p));
  }
  // Checksums left pending and completed later come to the same bytes.
  CollectPending later(kMax);
  size_t again = 0;
  require(split(frame, kMax, later, again) == nullptr && again == count);
  for (size_t i = 0; i < count; ++i) {
    complete_checksum(later.packets[i], later.pending[i]);
    require(later.packets[i] == c.packets[i]);
  }
}

void check_coalesce(const std::vector<std::vector<uint8_t>>& pkts) {
  std::vector<Bytes> views(pkts.begin(), pkts.end());
  std::vector<Frame> frames;
  std::vector<uint8_t> arena;
  coalesce(views, frames, arena);
  size_t next = 0;
  for (const Frame& f : frames) {
    require(f.first == next && f.count >= 1 && f.merged == (f.count > 1));
    next += f.count;
    if (!f.merged) {
      require(f.length == pkts[f.first].size());
      continue;
    }
    require(f.offset + f.length <= arena.size() && f.length <= 65535);
    std::vector<uint8_t> frame(kVnetHdrSize);
    f.hdr.write(frame.data());
    frame.insert(frame.end(), arena.begin() + static_cast<long>(f.offset),
                 arena.begin() + static_cast<long>(f.offset + f.length));
    Collect c(kMax);
    size_t count = 0;
    require(split(frame, kMax, c, count) == nullptr);
    require(count == f.count);
    for (size_t i = 0; i < count; ++i) {
      require(checksums_hold(c.packets[i]));
      require(without_checksums(c.packets[i]) == without_checksums(pkts[f.first + i]));
    }
  }
  require(next == pkts.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  check_split({data, size});

  Reader r{data, size};
  const uint8_t mode = r.byte();
  std::vector<std::vector<uint8_t>> pkts;
  if (mode & 1) {
    // Segments of a few flows from templates, so that runs form, then cut, flagged, reordered
    // and poked at by the input.
    const size_t count = mode / 2 % 40 + 1;
    const bool v6 = mode & 0x80;
    const size_t mss = 1 + (size_t{r.byte()} << 8 | r.byte()) % 1400;
    uint32_t seq = 1000;
    uint16_t id = 1;
    for (size_t i = 0; i < count && r.n > 0; ++i) {
      const uint8_t b = r.byte();
      TcpSpec s;
      s.v6 = v6;
      s.seq = seq;
      s.id = id;
      s.payload = b & 1 ? mss : r.byte() % (mss + 1);
      s.flags = b & 2 ? static_cast<uint8_t>(0x10 | (r.byte() & 0x09)) : 0x10;
      s.options = b & 4 ? 12 : 0;
      s.src_port = b & 8 ? 1 : 40000;
      pkts.push_back(tcp_packet(s));
      if (b & 16) {
        auto& p = pkts.back();
        const size_t at = r.byte() % p.size();
        p[at] ^= r.byte();
      }
      seq += static_cast<uint32_t>(s.payload) + (b & 32 ? 1 : 0);
      id = static_cast<uint16_t>(id + (b & 64 ? 2 : 1));
    }
  } else {
    // Packets of any bytes: a length byte, then the bytes.
    while (r.n > 0) {
      size_t len = r.byte();
      len = std::min(len * 8, r.n);
      pkts.emplace_back(r.d, r.d + len);
      r.d += len;
      r.n -= len;
    }
  }
  check_coalesce(pkts);
  return 0;
}
