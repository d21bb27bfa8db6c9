// TUN offloads: super-packets from the kernel split into IP packets with complete checksums,
// and runs of TCP segments merged the way the kernel's receive offload does, round trip included.
#include "wireguard/offload.h"

#include <gtest/gtest.h>

#include "wireguard/offload_testing.h"

namespace wg::offload {
namespace {

using namespace testing;
using Packet = std::vector<uint8_t>;

// A super-packet as the kernel hands it over: one TCP header, the payload of all segments, the
// checksum left partial.
Packet tso_frame(bool v6, size_t payload, uint16_t mss, uint8_t flags) {
  TcpSpec s;
  s.v6 = v6;
  s.payload = payload;
  s.flags = flags;
  Packet p = tcp_packet(s);
  VnetHdr h;
  h.flags = kNeedsCsum;
  h.gso_type = v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.gso_size = mss;
  // The checksum starts at the TCP header, behind 40 bytes of IPv6 or 20 of IPv4 header, and its
  // field lies 16 bytes into it. With the 20-byte TCP header, hdr_len comes to 60 or 40.
  h.csum_start = v6 ? 40 : 20;
  h.csum_offset = 16;
  h.hdr_len = static_cast<uint16_t>(h.csum_start + 20);
  Packet f(kVnetHdrSize);
  h.write(f.data());
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

uint16_t fast(Bytes d, uint64_t sum = 0) {
  return checksum_fold(checksum_add(d, sum));
}
// Folds the same way as fast, so a difference between the two can only come from the adding step.
uint16_t slow(Bytes d, uint64_t sum = 0) {
  return checksum_fold(reference_checksum_add(d, sum));
}

TEST(Checksum, MatchesRfc1071Example) {
  // RFC 1071, 3: the words 0001 f203 f4f5 f6f7 sum to ddf2 (folded).
  const uint8_t d[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The plain sum is 0x2ddf0; folding adds the carry back in, 0xddf0 + 2 = 0xddf2. The result is
  // not inverted.
  EXPECT_EQ(fast(d), 0xddf2);
  EXPECT_EQ(slow(d), 0xddf2);
  EXPECT_EQ(fast({}), 0);
  // An odd last byte counts as the high half of a word padded with zero.
  const uint8_t odd[] = {0xab};
  EXPECT_EQ(fast(odd), 0xab00);
}

TEST(Checksum, MatchesTheWordByWordSumAtEveryLengthAndOffset) {
  std::vector<uint8_t> buf(72 + 8 + 8);
  uint32_t x = 12345;
  // The fixed seed makes the bytes the same on each run, so a failure can be repeated.
  for (auto& b : buf) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  // Fill 0 keeps the pseudo-random bytes, fill 1 forces carries with all ones, and fill 2 is all
  // zeros. With zeros the result depends on the start sum alone: 0 must stay 0 and 0xffff must
  // stay 0xffff, although both stand for zero in ones' complement.
  for (int fill = 0; fill < 3; ++fill) {
    std::vector<uint8_t> v = buf;
    if (fill == 1) std::fill(v.begin(), v.end(), 0xff);
    if (fill == 2) std::fill(v.begin(), v.end(), 0);
    for (size_t off = 0; off < 8; ++off)
      for (size_t len = 0; len <= 72; ++len)
        for (uint64_t sum : {uint64_t{0}, uint64_t{0x1234}, uint64_t{0xffff}, uint64_t{0x3fffe}}) {
          const Bytes d(v.data() + off, len);
          ASSERT_EQ(fast(d, sum), slow(d, sum)) << fill << " " << off << " " << len << " " << sum;
        }
  }
}

TEST(Checksum, MatchesTheWordByWordSumOnRandomBuffers) {
  // The 8 extra bytes leave room for the longest slice, 65535 bytes, at the largest offset, 7.
  std::vector<uint8_t> v(65535 + 8);
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 300; ++round) {
    const bool ones = round % 10 == 0;
    for (auto& b : v) b = ones ? 0xff : static_cast<uint8_t>(next());
    // The first four rounds take lengths 65535 down to 65532, so each remainder modulo 4 is met
    // near the upper limit. Round 0 is also filled with ones, which gives the largest sum in this
    // test.
    const size_t len = round < 4 ? 65535 - round : next() % 65536;
    const size_t off = next() % 8;
    const Bytes d(v.data() + off, len);
    ASSERT_EQ(fast(d), slow(d)) << round << " " << len << " " << off;
  }
}

TEST(OffloadSplit, TcpSuperPacketsBecomeSegmentsWithTheirOwnHeaders) {
  for (bool v6 : {false, true}) {
    const Packet f = tso_frame(v6, 3500, 1000, 0x10 | 0x08 | 0x01 | 0x80);  // ACK PSH FIN CWR
    Collect c(2048);
    size_t n = 0;
    ASSERT_EQ(split(f, 2048, c, n), nullptr);
    // 3500 bytes cut at 1000 make three full segments and one of 500.
    ASSERT_EQ(n, 4u);
    ASSERT_EQ(c.packets.size(), 4u);
    const size_t hdr = v6 ? 60 : 40;
    for (size_t i = 0; i < 4; ++i) {
      const Packet& p = c.packets[i];
      const size_t payload = i < 3 ? 1000 : 500;
      ASSERT_EQ(p.size(), hdr + payload) << i;
      EXPECT_TRUE(checksums_hold(p)) << v6 << " " << i;
      const uint8_t* t = p.data() + (v6 ? 40 : 20);
      const uint32_t seq = uint32_t{t[4]} << 24 | uint32_t{t[5]} << 16 | uint32_t{t[6]} << 8 | t[7];
      // The first 1000 is the sequence number tcp_packet starts from, the second the segment size:
      // segment 3 starts at 4000.
      EXPECT_EQ(seq, 1000 + i * 1000) << i;
      // 0x09 covers PSH (0x08) and FIN (0x01). A FIN on an earlier segment would announce the end
      // of the stream before its last bytes.
      EXPECT_EQ(bool(t[13] & 0x09), i == 3) << "PSH and FIN only on the last, " << i;
      EXPECT_EQ(bool(t[13] & 0x80), i == 0) << "CWR only on the first, " << i;
      // The IPv6 length field leaves out the 40-byte IP header, while the IPv4 total length counts
      // it.
      if (v6) {
        EXPECT_EQ(size_t{p[4]} << 8 | p[5], 20 + payload);
      } else {
        EXPECT_EQ(size_t{p[2]} << 8 | p[3], p.size());
        EXPECT_EQ(size_t{p[4]} << 8 | p[5], 7 + i) << "IP IDs count up";
      }
      // The payload is the right slice of the original.
      EXPECT_EQ(0, std::memcmp(p.data() + hdr, f.data() + kVnetHdrSize + hdr + i * 1000, payload));
    }
  }
}

TEST(OffloadSplit, UdpSegmentsAndPartialChecksumsAreCompleted) {
  // UDP segmentation: an IPv4 UDP packet cut into 3 datagrams of 600, 600 and 300 bytes.
  Packet udp(28 + 1500);
  // A 20-byte IPv4 header, TTL 64, protocol 17 (UDP). The length fields stay zero, so the UDP
  // lengths checked below have to be written by split.
  udp[0] = 0x45;
  udp[8] = 64;
  udp[9] = 17;
  for (size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i);
  VnetHdr h;
  h.flags = kNeedsCsum;
  h.gso_type = kGsoUdpL4;
  h.gso_size = 600;
  h.csum_start = 20;
  // The UDP checksum lies 6 bytes into its header, where TCP has it at 16.
  h.csum_offset = 6;
  Packet f(kVnetHdrSize);
  h.write(f.data());
  f.insert(f.end(), udp.begin(), udp.end());
  Collect c(2048);
  size_t n = 0;
  ASSERT_EQ(split(f, 2048, c, n), nullptr);
  ASSERT_EQ(n, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(checksums_hold(c.packets[i])) << i;
    EXPECT_EQ(c.packets[i].size(), 28u + (i < 2 ? 600 : 300));
    // Bytes 24 and 25 are the UDP length, which includes the 8-byte UDP header: 608, 608 and 308.
    EXPECT_EQ(size_t{c.packets[i][24]} << 8 | c.packets[i][25], 8u + (i < 2 ? 600 : 300));
  }

  // No segmentation, checksum left partial: the field holds the pseudo-header's sum.
  TcpSpec s;
  s.payload = 333;
  Packet p = tcp_packet(s);
  // The pseudo-header is the two addresses at bytes 12 to 19, protocol 6 and the TCP length, 20 +
  // 333. Its folded sum goes uninverted into bytes 36 and 37, the checksum field at 20 + 16.
  uint64_t pseudo = checksum_add({&p[12], 8}, 0) + 6 + 20 + 333;
  p[36] = static_cast<uint8_t>(checksum_fold(pseudo) >> 8);
  p[37] = static_cast<uint8_t>(checksum_fold(pseudo));
  // Clears the UDP segmentation settings from above; otherwise this packet would not pass through
  // as a single one.
  h = {};
  h.flags = kNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 16;
  Packet g(kVnetHdrSize);
  h.write(g.data());
  g.insert(g.end(), p.begin(), p.end());
  Collect d(2048);
  ASSERT_EQ(split(g, 2048, d, n), nullptr);
  ASSERT_EQ(n, 1u);
  EXPECT_TRUE(checksums_hold(d.packets[0]));
  EXPECT_EQ(d.packets[0], tcp_packet(s));
}

TEST(OffloadSplit, ChecksumsLeftPendingCompleteToTheSameBytes) {
  // These give 4, 3 and 1 segments: 2900 bytes at 1400 leave a last piece of 100, and a payload
  // shorter than the segment size stays whole.
  std::vector<Packet> frames = {tso_frame(false, 3500, 1000, 0x10 | 0x08),
                                tso_frame(true, 2900, 1400, 0x10),
                                tso_frame(false, 100, 1400, 0x10)};
  {
    // UDP segmentation, IPv4.
    Packet udp(28 + 1300);
    udp[0] = 0x45;
    udp[8] = 64;
    udp[9] = 17;
    for (size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i * 7);
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.gso_type = kGsoUdpL4;
    h.gso_size = 500;
    h.csum_start = 20;
    h.csum_offset = 6;
    Packet f(kVnetHdrSize);
    h.write(f.data());
    f.insert(f.end(), udp.begin(), udp.end());
    frames.push_back(f);
  }
  {
    // No segmentation, the checksum left partial by the kernel.
    TcpSpec s;
    s.payload = 333;
    Packet p = tcp_packet(s);
    const uint64_t pseudo = checksum_add({&p[12], 8}, 0) + 6 + 20 + 333;
    p[36] = static_cast<uint8_t>(checksum_fold(pseudo) >> 8);
    p[37] = static_cast<uint8_t>(checksum_fold(pseudo));
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.csum_start = 20;
    h.csum_offset = 16;
    Packet g(kVnetHdrSize);
    h.write(g.data());
    g.insert(g.end(), p.begin(), p.end());
    frames.push_back(g);
  }
  for (size_t k = 0; k < frames.size(); ++k) {
    // The same frame is split twice, once with checksums done at once and once with them left for
    // later, so the two results can be compared packet by packet.
    Collect now(2048);
    CollectPending later(2048);
    size_t n = 0, m = 0;
    ASSERT_EQ(split(frames[k], 2048, now, n), nullptr) << k;
    ASSERT_EQ(split(frames[k], 2048, later, m), nullptr) << k;
    ASSERT_EQ(n, m) << k;
    ASSERT_EQ(later.packets.size(), now.packets.size()) << k;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(later.pending[i].pending()) << k << " " << i;
      // Without this check, a split that finished the checksum anyway would go unnoticed.
      EXPECT_FALSE(checksums_hold(later.packets[i])) << k << " " << i;  // not done yet
      complete_checksum(later.packets[i], later.pending[i]);
      EXPECT_TRUE(checksums_hold(later.packets[i])) << k << " " << i;
      EXPECT_EQ(later.packets[i], now.packets[i]) << k << " " << i;
    }
  }
  // Nothing pending, or a place past the packet: left as it is.
  Packet p = tcp_packet({});
  const Packet before = p;
  complete_checksum(p, {});
  // The sum would start at the last byte, which puts the checksum field 16 bytes further on,
  // outside the packet.
  complete_checksum(p, {static_cast<uint16_t>(p.size() - 1), 16, false});
  EXPECT_EQ(p, before);
}

TEST(OffloadSplit, MalformedFramesWriteNothing) {
  const Packet good = tso_frame(false, 3000, 1000, 0x10);
  // Builds a frame from the good one with a chosen change. The header is parsed before the change
  // and written back after it, so a change must edit h rather than the header bytes in f, and may
  // not shrink f below kVnetHdrSize.
  auto with = [&](auto change) {
    Packet f = good;
    VnetHdr h = VnetHdr::parse(f.data());
    change(h, f);
    h.write(f.data());
    return f;
  };
  // The cuts are counted from the IP header: 30 bytes end inside the TCP header, 40 leave no
  // payload, and 0x4f claims a 60-byte IP header in a packet of 50.
  struct Case {
    const char* name;
    Packet frame;
  } cases[] = {
      {"shorter than the header", Packet(5)},
      {"header alone", Packet(kVnetHdrSize)},
      {"unknown type", with([](VnetHdr& h, Packet&) { h.gso_type = 9; })},
      {"old UDP fragmentation", with([](VnetHdr& h, Packet&) { h.gso_type = kGsoUdp; })},
      {"IPv6 type on IPv4", with([](VnetHdr& h, Packet&) { h.gso_type = kGsoTcpV6; })},
      {"segment size 0", with([](VnetHdr& h, Packet&) { h.gso_size = 0; })},
      {"checksum elsewhere", with([](VnetHdr& h, Packet&) { h.csum_start = 24; })},
      {"no checksum flag", with([](VnetHdr& h, Packet&) { h.flags = 0; })},
      {"segment too large", with([](VnetHdr& h, Packet&) { h.gso_size = 2100; })},
      {"UDP header wanted", with([](VnetHdr& h, Packet&) { h.gso_type = kGsoUdpL4; })},
      {"TCP data offset past the end",
       with([](VnetHdr&, Packet& f) { f.resize(kVnetHdrSize + 30); })},
      {"headers only", with([](VnetHdr&, Packet& f) { f.resize(kVnetHdrSize + 40); })},
      {"IP header length past the end",
       with([](VnetHdr&, Packet& f) { f[kVnetHdrSize] = 0x4f, f.resize(kVnetHdrSize + 50); })},
      {"not IP", with([](VnetHdr&, Packet& f) { f[kVnetHdrSize] = 0x15; })},
      {"partial checksum past the end", with([](VnetHdr& h, Packet&) {
         h.gso_type = kGsoNone;
         h.csum_start = 3000;
       })},
      {"whole packet too large", with([](VnetHdr& h, Packet&) { h.gso_type = kGsoNone; })},
  };
  for (const Case& c : cases) {
    Collect out(2048);
    // Starts at a value split would not give, to prove that a refusal sets the count to 0.
    size_t n = 99;
    EXPECT_NE(split(c.frame, 2048, out, n), nullptr) << c.name;
    EXPECT_EQ(n, 0u) << c.name;
    EXPECT_TRUE(out.packets.empty()) << c.name;
  }
}

// Segments of one flow as the peer sends them.
std::vector<Packet> flow(bool v6, size_t count, size_t mss, size_t last) {
  std::vector<Packet> v;
  for (size_t i = 0; i < count; ++i) {
    TcpSpec s;
    s.v6 = v6;
    // Each segment starts where the one before ends: with an mss of 1368 the numbers run 5000,
    // 6368, 7736. The IP IDs rise by one as well, since a break in either ends a run.
    s.seq = static_cast<uint32_t>(5000 + i * mss);
    s.id = static_cast<uint16_t>(100 + i);
    // Only the last segment may be shorter, because a short one closes the run.
    s.payload = i + 1 == count ? last : mss;
    s.options = 12;
    v.push_back(tcp_packet(s));
  }
  return v;
}

std::vector<Bytes> views(const std::vector<Packet>& v) {
  return {v.begin(), v.end()};
}

TEST(OffloadCoalesce, ARunMergesAndSplitsBackIntoTheSamePackets) {
  for (bool v6 : {false, true}) {
    // The payload is 39 * 1368 + 700 = 54052 bytes, which with headers still fits the 16-bit IP
    // length, so one frame can hold it all.
    const auto pkts = flow(v6, 40, 1368, 700);
    std::vector<Frame> frames;
    std::vector<uint8_t> arena;
    auto v = views(pkts);
    coalesce(v, frames, arena);
    ASSERT_EQ(frames.size(), 1u) << v6;
    const Frame& f = frames[0];
    EXPECT_TRUE(f.merged);
    EXPECT_EQ(f.count, 40u);
    EXPECT_EQ(f.hdr.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(f.hdr.gso_size, 1368);
    EXPECT_EQ(f.hdr.csum_start, v6 ? 40 : 20);
    EXPECT_EQ(f.hdr.csum_offset, 16);
    // What the kernel would do with it: split it the same way.
    Packet frame(kVnetHdrSize);
    f.hdr.write(frame.data());
    // The merged packet lies in arena at f.offset without its VnetHdr, which is kept in f.hdr;
    // split needs the two joined.
    frame.insert(frame.end(), arena.begin() + f.offset, arena.begin() + f.offset + f.length);
    Collect c(2048);
    size_t n = 0;
    ASSERT_EQ(split(frame, 2048, c, n), nullptr);
    ASSERT_EQ(c.packets.size(), pkts.size());
    // Whole packets are compared, so sequence numbers, IP IDs, options and checksums must all
    // survive the round trip.
    for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(c.packets[i], pkts[i]) << v6 << " " << i;
  }
}

TEST(OffloadCoalesce, RunsBreakWhereTheKernelWouldBreakThem) {
  // Each change edits one packet of six by byte position: 5 is the low IP ID byte, 8 the TTL, 27
  // the low sequence byte, 33 the TCP flags, 41 the second option byte. A sequence change in
  // packet 3 gives 3, 1, 2: it no longer follows packet 2, packet 4 no longer follows it, but 5
  // still follows 4. A segment with PSH or a short one joins its run and closes it, while one with
  // FIN stands alone.
  struct Case {
    const char* name;
    std::function<void(std::vector<Packet>&)> change;
    std::vector<size_t> counts;  // packets per frame
  } cases[] = {
      {"untouched", [](auto&) {}, {6}},
      {"a gap in the sequence", [](auto& v) { v[3][27] ^= 1; }, {3, 1, 2}},
      {"another flow in between",
       [](auto& v) {
         // The packets behind the stranger continue the first run, yet they start a new frame, so
         // frames keep the order of arrival.
         TcpSpec s;
         s.src_port = 1;
         v.insert(v.begin() + 2, tcp_packet(s));
       },
       {2, 1, 4}},
      {"PSH ends the run", [](auto& v) { v[2][33] |= 0x08; }, {3, 3}},
      {"a FIN is never merged", [](auto& v) { v[2][33] |= 0x01; }, {2, 1, 3}},
      {"a shorter segment ends the run", [](auto& v) { v[1].resize(v[1].size() - 10); }, {2, 4}},
      {"IP IDs not consecutive", [](auto& v) { v[4][5] ^= 0x40; }, {4, 1, 1}},
      {"options that differ", [](auto& v) { v[1][41] = 0; }, {1, 1, 4}},
      {"a different TTL", [](auto& v) { v[3][8] = 1; }, {3, 1, 2}},
  };
  for (const Case& c : cases) {
    auto pkts = flow(false, 6, 1000, 1000);
    // The edits do not renew the checksums, so the expected runs depend on the other header fields
    // and the lengths.
    c.change(pkts);
    // Fix the lengths of a packet cut short, so that it is still well formed.
    for (auto& p : pkts) put16be(&p[2], static_cast<uint16_t>(p.size()));
    std::vector<Frame> frames;
    std::vector<uint8_t> arena;
    // Taken only after the edits, since inserting or resizing packets can move their bytes.
    auto v = views(pkts);
    coalesce(v, frames, arena);
    std::vector<size_t> counts;
    size_t next = 0;
    for (const Frame& f : frames) {
      // Frames must cover the input in order, without gap or overlap: each starts at the sum of
      // the counts before it.
      EXPECT_EQ(f.first, next) << c.name;
      next += f.count;
      counts.push_back(f.count);
      EXPECT_EQ(f.merged, f.count > 1) << c.name;
    }
    EXPECT_EQ(next, pkts.size()) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

}  // namespace
}  // namespace wg::offload
