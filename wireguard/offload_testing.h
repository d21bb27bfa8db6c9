#pragma once
// Builders of TCP and UDP packets and checks of their checksums, for the offload tests and the
// offload fuzz target.
#include <cstring>
#include <vector>

#include "wireguard/offload.h"

namespace wg::offload::testing {

// The internet checksum word by word, as RFC 1071 writes it: the reference for checksum_add's
// tests and the peer of its benchmark.
inline uint64_t reference_checksum_add(Bytes d, uint64_t sum) {
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += uint64_t{d[i]} << 8 | d[i + 1];
  if (i < d.size()) sum += uint64_t{d[i]} << 8;
  return sum;
}

struct TcpSpec {
  bool v6 = false;
  uint32_t seq = 1000;
  uint16_t id = 7;
  uint8_t flags = 0x10;  // ACK
  size_t payload = 100;
  size_t options = 0;  // bytes of TCP options (a multiple of 4)
  uint8_t seed = 1;
  uint16_t src_port = 40000;
};

inline void put16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A TCP segment with correct checksums; the payload is a pattern of `seed` and the sequence
// number, so that a segment's bytes say where they belong.
inline std::vector<uint8_t> tcp_packet(const TcpSpec& s) {
  const size_t ip = s.v6 ? 40 : 20, th = 20 + s.options;
  std::vector<uint8_t> p(ip + th + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    put16be(&p[4], static_cast<uint16_t>(th + s.payload));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = 0x30;
  } else {
    p[0] = 0x45;
    put16be(&p[2], static_cast<uint16_t>(p.size()));
    put16be(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t addrs[8] = {198, 19, 0, 2, 198, 19, 0, 1};
    std::memcpy(&p[12], addrs, 8);
  }
  uint8_t* t = &p[ip];
  put16be(t, s.src_port);
  put16be(t + 2, 5201);
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(s.seq >> (24 - 8 * i));
  t[8] = 0xaa;
  t[11] = 0x01;
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = s.flags;
  put16be(t + 14, 502);
  for (size_t i = 0; i < s.options; ++i) t[20 + i] = 1;  // NOPs
  for (size_t i = 0; i < s.payload; ++i) t[th + i] = static_cast<uint8_t>((s.seq + i) * s.seed);
  if (!s.v6) {
    const uint16_t c = static_cast<uint16_t>(~checksum_fold(checksum_add({p.data(), 20}, 0)));
    put16be(&p[10], c);
  }
  uint64_t sum = s.v6 ? checksum_add({&p[8], 32}, 0) : checksum_add({&p[12], 8}, 0);
  sum += 6 + th + s.payload;
  put16be(t + 16, static_cast<uint16_t>(~checksum_fold(checksum_add({t, th + s.payload}, sum))));
  return p;
}

// True when the IPv4 header checksum (if any) and the TCP or UDP checksum hold.
inline bool checksums_hold(Bytes p) {
  if (p.empty()) return false;
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ip = v6 ? 40 : size_t{static_cast<size_t>(p[0] & 15) * 4};
  if (p.size() < ip) return false;
  if (!v6 && checksum_fold(checksum_add(p.first(ip), 0)) != 0xffff) return false;
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t tlen = p.size() - ip;
  uint64_t sum = v6 ? checksum_add(p.subspan(8, 32), 0) : checksum_add(p.subspan(12, 8), 0);
  sum += proto + tlen;
  return checksum_fold(checksum_add(p.subspan(ip), sum)) == 0xffff;
}

// Collects split()'s packets.
struct Collect final : SegmentSink {
  explicit Collect(size_t max) : buf(max) {}
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> packets;
  MutBytes next() override { return buf; }
  void commit(size_t n) override { packets.emplace_back(buf.begin(), buf.begin() + n); }
};

// Collects split()'s packets with their transport checksums left pending, and where each is.
struct CollectPending final : SegmentSink {
  explicit CollectPending(size_t max) : buf(max) {}
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PendingChecksum> pending;
  MutBytes next() override { return buf; }
  void commit(size_t n) override { commit_pending(n, {}); }
  bool completes_checksums() const override { return true; }
  void commit_pending(size_t n, PendingChecksum c) override {
    packets.emplace_back(buf.begin(), buf.begin() + n);
    pending.push_back(c);
  }
};

// A packet with its checksum fields zeroed, for comparing packets whose checksums were made by
// different hands.
inline std::vector<uint8_t> without_checksums(std::vector<uint8_t> p) {
  if (p.size() < 20) return p;
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ip = v6 ? 40 : static_cast<size_t>(p[0] & 15) * 4;
  if (!v6) p[10] = p[11] = 0;
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t at = ip + (proto == 6 ? 16 : 6);
  if (p.size() >= at + 2) p[at] = p[at + 1] = 0;
  return p;
}

}  // namespace wg::offload::testing
