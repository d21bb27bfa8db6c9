#include "wireguard/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wg::offload {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The pseudo-header of the transport checksum.
uint64_t pseudo_sum(const uint8_t* ip, bool v6, uint8_t proto, size_t transport_len) {
  uint64_t sum = v6 ? checksum_add({ip + 8, 32}, 0) : checksum_add({ip + 12, 8}, 0);
  return sum + proto + transport_len;
}

void ipv4_header_checksum(uint8_t* ip, size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~checksum_fold(checksum_add({ip, ihl}, 0))));
}

struct Layout {
  bool v6 = false;
  size_t ip = 0;         // IP header length
  size_t transport = 0;  // transport header length
  uint8_t proto = 0;
};

// The IP header and the transport header of `proto` at the start of `p`, or false.
bool parse_headers(Bytes p, uint8_t want_proto, Layout& l) {
  if (p.empty()) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return false;
    l.ip = size_t{p[0] & 0x0fu} * 4;
    if (l.ip < 20 || l.ip > p.size()) return false;
    l.proto = p[9];
  } else if (version == 6) {
    if (p.size() < 40) return false;
    l.v6 = true;
    l.ip = 40;
    l.proto = p[6];
  } else {
    return false;
  }
  if (l.proto != want_proto) return false;
  if (want_proto == kProtoTcp) {
    if (p.size() < l.ip + 20) return false;
    l.transport = static_cast<size_t>(p[l.ip + 12] >> 4) * 4;
    if (l.transport < 20 || l.ip + l.transport > p.size()) return false;
  } else {
    if (p.size() < l.ip + 8) return false;
    l.transport = 8;
  }
  return true;
}

}  // namespace

namespace {

// One's-complement addition: the carry out of the top bit comes back in at the bottom.
uint64_t add_carry(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  const bool carry = __builtin_add_overflow(a, b, &s);
  return s + carry;  // cannot wrap: with a carry, s is at most 2^64 - 2
}

uint64_t load64(const uint8_t* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

// RFC 1071 in eight-byte steps. The one's-complement sum does not depend on the byte order the
// words are read in, except that the result comes out in that order (RFC 1071, 2.B): the words
// are summed as the host reads them and the folded sum swapped to network order at the end.
uint64_t checksum_add(Bytes d, uint64_t sum) {
  const uint8_t* p = d.data();
  size_t n = d.size();
  // Four accumulators, so that the carries of one step do not wait for the last.
  uint64_t a = 0, b = 0, c = 0, e = 0;
  for (; n >= 32; p += 32, n -= 32) {
    a = add_carry(a, load64(p));
    b = add_carry(b, load64(p + 8));
    c = add_carry(c, load64(p + 16));
    e = add_carry(e, load64(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) a = add_carry(a, load64(p));
  if (n > 0) {
    // The tail sits at an even offset, so zeros after it pad its last byte as the high half of a
    // word, as RFC 1071 pads an odd byte.
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    a = add_carry(a, load64(tail));
  }
  a = add_carry(add_carry(a, b), add_carry(c, e));
  uint64_t folded = (a & 0xffffffff) + (a >> 32);
  folded = (folded & 0xffffffff) + (folded >> 32);
  folded = (folded & 0xffff) + (folded >> 16);
  folded = (folded & 0xffff) + (folded >> 16);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  return sum + folded;
}

uint16_t checksum_fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

VnetHdr VnetHdr::parse(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHdr::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

const char* split(Bytes frame, size_t max_packet, SegmentSink& sink, size_t& count) {
  count = 0;
  if (frame.size() < kVnetHdrSize) return "shorter than its virtio-net header";
  const VnetHdr h = VnetHdr::parse(frame.data());
  const Bytes p = frame.subspan(kVnetHdrSize);
  if (p.empty()) return "empty packet";
  const uint8_t type = h.gso_type & static_cast<uint8_t>(~kGsoEcn);

  if (type == kGsoNone) {
    if (p.size() > max_packet) return "packet larger than the largest segment";
    const bool csum = h.flags & kNeedsCsum;
    if (csum && size_t{h.csum_start} + h.csum_offset + 2 > p.size())
      return "checksum position past the packet";
    MutBytes out = sink.next();
    std::memcpy(out.data(), p.data(), p.size());
    // (An offset of 0 cannot be told from none pending: done here.)
    if (csum && h.csum_offset != 0 && sink.completes_checksums()) {
      sink.commit_pending(p.size(), {h.csum_start, h.csum_offset, false});
      count = 1;
      return nullptr;
    }
    if (csum) {
      // The field holds the pseudo-header's sum; the rest is summed from csum_start on.
      uint8_t* field = out.data() + h.csum_start + h.csum_offset;
      const uint64_t sum = checksum_add(out.first(p.size()).subspan(h.csum_start), 0);
      put16(field, static_cast<uint16_t>(~checksum_fold(sum)));
    }
    sink.commit(p.size());
    count = 1;
    return nullptr;
  }

  Layout l;
  if (type == kGsoTcpV4 || type == kGsoTcpV6) {
    if (!parse_headers(p, kProtoTcp, l)) return "no TCP header where segmentation wants one";
    if (l.v6 != (type == kGsoTcpV6)) return "IP version does not match the segmentation type";
  } else if (type == kGsoUdpL4) {
    if (!parse_headers(p, kProtoUdp, l)) return "no UDP header where segmentation wants one";
  } else {
    return "unknown segmentation type";
  }
  if (!(h.flags & kNeedsCsum) || h.csum_start != l.ip) return "checksum start is not the transport";
  const size_t hdr = l.ip + l.transport;
  if (h.gso_size == 0) return "segment size 0";
  if (p.size() <= hdr) return "segmented packet without payload";
  const size_t payload = p.size() - hdr;
  if (hdr + std::min<size_t>(h.gso_size, payload) > max_packet)
    return "segment larger than the largest packet";
  const size_t seg = h.gso_size;
  const size_t n = (payload + seg - 1) / seg;
  const bool tcp = l.proto == kProtoTcp;
  const uint32_t seq = tcp ? be32(p.data() + l.ip + 4) : 0;
  const uint16_t id = l.v6 ? 0 : be16(p.data() + 4);
  const bool later = sink.completes_checksums();
  for (size_t i = 0; i < n; ++i) {
    const size_t off = i * seg;
    const size_t len = std::min(seg, payload - off);
    const size_t total = hdr + len;
    MutBytes out = sink.next();
    uint8_t* o = out.data();
    std::memcpy(o, p.data(), hdr);
    std::memcpy(o + hdr, p.data() + hdr + off, len);
    if (l.v6) {
      put16(o + 4, static_cast<uint16_t>(total - 40));
    } else {
      put16(o + 2, static_cast<uint16_t>(total));
      put16(o + 4, static_cast<uint16_t>(id + i));
      ipv4_header_checksum(o, l.ip);
    }
    uint8_t* t = o + l.ip;
    size_t check_at = 0;
    if (tcp) {
      put32(t + 4, static_cast<uint32_t>(seq + off));
      if (i + 1 < n) t[13] &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) t[13] &= static_cast<uint8_t>(~kCwr);
      check_at = 16;
    } else {
      put16(t + 4, static_cast<uint16_t>(l.transport + len));
      check_at = 6;
    }
    const size_t tlen = l.transport + len;
    if (later) {
      put16(t + check_at, checksum_fold(pseudo_sum(o, l.v6, l.proto, tlen)));
      sink.commit_pending(total,
                          {static_cast<uint16_t>(l.ip), static_cast<uint16_t>(check_at), !tcp});
      continue;
    }
    put16(t + check_at, 0);
    uint16_t c = static_cast<uint16_t>(
        ~checksum_fold(checksum_add({t, tlen}, pseudo_sum(o, l.v6, l.proto, tlen))));
    if (!tcp && c == 0) c = 0xffff;
    put16(t + check_at, c);
    sink.commit(total);
  }
  count = n;
  return nullptr;
}

void complete_checksum(MutBytes packet, PendingChecksum c) {
  if (!c.pending() || size_t{c.start} + c.offset + 2 > packet.size()) return;
  uint8_t* field = packet.data() + c.start + c.offset;
  uint16_t sum = static_cast<uint16_t>(~checksum_fold(checksum_add(packet.subspan(c.start), 0)));
  if (c.udp && sum == 0) sum = 0xffff;
  put16(field, sum);
}

namespace {

// What coalescing needs of one packet.
struct Segment {
  bool ok = false;
  Layout l;
  size_t hdr = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

Segment inspect(Bytes p) {
  Segment s;
  if (!parse_headers(p, kProtoTcp, s.l)) return s;
  if (s.l.v6) {
    if (size_t{be16(p.data() + 4)} + 40 != p.size()) return s;
  } else {
    // No options, no fragments, and a length that is the packet's.
    if (s.l.ip != 20 || (be16(p.data() + 6) & 0x3fff) != 0 || be16(p.data() + 2) != p.size())
      return s;
  }
  s.hdr = s.l.ip + s.l.transport;
  s.payload = p.size() - s.hdr;
  const uint8_t* t = p.data() + s.l.ip;
  s.seq = be32(t + 4);
  s.flags = t[13];
  s.ok = s.payload > 0 && (s.flags & static_cast<uint8_t>(~kPsh)) == kAck;
  return s;
}

// Whether `p` (described by `s`) follows the run that starts with `head` and ends with `last`.
bool follows(Bytes head, const Segment& h, Bytes last, const Segment& l, Bytes p,
             const Segment& s) {
  if (s.l.v6 != h.l.v6 || s.hdr != h.hdr || s.l.transport != h.l.transport) return false;
  if (s.seq != l.seq + l.payload) return false;
  const uint8_t* a = head.data();
  const uint8_t* b = p.data();
  if (h.l.v6) {
    if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0)
      return false;
  } else {
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0)
      return false;
    if (be16(b + 4) != static_cast<uint16_t>(be16(last.data() + 4) + 1)) return false;
  }
  const uint8_t* ta = a + h.l.ip;
  const uint8_t* tb = b + h.l.ip;
  // Ports, acknowledgement, header length, window, urgent pointer; the options byte for byte.
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, 2) == 0 &&
         std::memcmp(ta + 20, tb + 20, h.l.transport - 20) == 0;
}

constexpr size_t kMaxRun = 64;

}  // namespace

void coalesce(std::span<const Bytes> packets, std::vector<Frame>& frames,
              std::vector<uint8_t>& arena) {
  frames.clear();
  arena.clear();
  size_t i = 0;
  while (i < packets.size()) {
    const Bytes head = packets[i];
    const Segment h = inspect(head);
    size_t end = i + 1;
    size_t payload = h.payload;
    if (h.ok && !(h.flags & kPsh)) {
      Segment last = h;
      while (end < packets.size() && end - i < kMaxRun) {
        const Segment s = inspect(packets[end]);
        if (!s.ok || s.payload > h.payload || h.hdr + payload + s.payload > 65535 ||
            !follows(head, h, packets[end - 1], last, packets[end], s))
          break;
        payload += s.payload;
        last = s;
        ++end;
        if ((s.flags & kPsh) || s.payload < h.payload) break;  // the run ends with it
      }
    }
    Frame f;
    f.first = i;
    f.count = end - i;
    if (f.count == 1) {
      f.length = head.size();
      frames.push_back(f);
      i = end;
      continue;
    }
    f.merged = true;
    f.offset = arena.size();
    f.length = h.hdr + payload;
    arena.resize(arena.size() + f.length);
    uint8_t* o = arena.data() + f.offset;
    std::memcpy(o, head.data(), h.hdr);
    size_t at = h.hdr;
    for (size_t k = i; k < end; ++k) {
      const Bytes p = packets[k];
      std::memcpy(o + at, p.data() + h.hdr, p.size() - h.hdr);
      at += p.size() - h.hdr;
    }
    uint8_t* t = o + h.l.ip;
    if (packets[end - 1][h.l.ip + 13] & kPsh) t[13] |= kPsh;
    const size_t tlen = f.length - h.l.ip;
    if (h.l.v6) {
      put16(o + 4, static_cast<uint16_t>(f.length - 40));
    } else {
      put16(o + 2, static_cast<uint16_t>(f.length));
      ipv4_header_checksum(o, h.l.ip);
    }
    // Left for the kernel to finish: the field holds the pseudo-header's sum.
    put16(t + 16, checksum_fold(pseudo_sum(o, h.l.v6, kProtoTcp, tlen)));
    f.hdr.flags = kNeedsCsum;
    f.hdr.gso_type = h.l.v6 ? kGsoTcpV6 : kGsoTcpV4;
    f.hdr.hdr_len = static_cast<uint16_t>(h.hdr);
    f.hdr.gso_size = static_cast<uint16_t>(h.payload);
    f.hdr.csum_start = static_cast<uint16_t>(h.l.ip);
    f.hdr.csum_offset = 16;
    frames.push_back(f);
    i = end;
  }
}

}  // namespace wg::offload
