// UDP receive offload: reading the segment size from the control data and splitting a coalesced
// buffer back into the datagrams it was made of, by table and against the kernel on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "wireguard/device/gro.h"

namespace wg::device {
namespace {

TEST(GroSplit, SegmentsOfABuffer) {
  struct Case {
    const char* name;
    size_t length, segment;
    std::vector<size_t> sizes;  // each datagram's length, in order
  };
  const Case cases[] = {
      {"exact multiple", 3 * 1452, 1452, {1452, 1452, 1452}},
      {"short tail", 2 * 1452 + 92, 1452, {1452, 1452, 92}},
      {"one-byte tail", 1453, 1452, {1452, 1}},
      {"no segment size", 4000, 0, {4000}},
      {"segment equal to the length", 1452, 1452, {1452}},
      {"segment above the length", 148, 1452, {148}},
      {"empty buffer", 0, 1452, {}},
      {"empty buffer without segment size", 0, 0, {}},
      {"one-byte segments", 3, 1, {1, 1, 1}},
      {"largest coalesced buffer", 65535, 1452, {}},  // sizes checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroSplit s = gro_split(c.length, c.segment);
    std::vector<size_t> sizes;
    size_t next = 0;
    for (size_t i = 0; i < s.count; ++i) {
      EXPECT_EQ(s.offset(i), next);  // contiguous, in order
      sizes.push_back(s.size(i));
      next += s.size(i);
    }
    EXPECT_EQ(next, c.length);  // nothing lost, nothing made up
    if (c.length == 65535) {
      ASSERT_EQ(s.count, 46u);
      EXPECT_EQ(sizes.back(), 65535u - 45 * 1452);
    } else {
      EXPECT_EQ(sizes, c.sizes);
    }
  }
}

// Control data as the kernel lays it out, with room to cut it short.
struct Control {
  alignas(cmsghdr) uint8_t bytes[2 * CMSG_SPACE(sizeof(int))] = {};
  size_t used = 0;
  void add(int level, int type, const void* data, size_t len) {
    auto* c = reinterpret_cast<cmsghdr*>(bytes + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
  }
  msghdr header(size_t controllen) {
    msghdr m{};
    m.msg_control = bytes;
    m.msg_controllen = controllen;
    return m;
  }
};

// The bytes of a value as the kernel writes it into a control message.
template <class T>
std::vector<uint8_t> bytes_of(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

TEST(GroSegmentSize, ReadsTheUdpGroMessageOnly) {
  struct Message {
    int level, type;
    std::vector<uint8_t> value;
  };
  const Message gro{SOL_UDP, UDP_GRO, bytes_of<int>(1452)};
  const Message tos{SOL_IP, IP_TOS, bytes_of<int>(4)};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    long cut;  // bytes taken off the control length; -1: no control data at all
    size_t expected;
  };
  const Case cases[] = {
      {"gro message", {gro}, 0, 1452},
      {"after another message", {tos, gro}, 0, 1452},
      {"absent", {tos}, 0, 0},
      {"no control data", {gro}, -1, 0},
      {"same type at another level", {{SOL_IP, UDP_GRO, bytes_of<int>(1452)}}, 0, 0},
      {"value shorter than an int", {{SOL_UDP, UDP_GRO, bytes_of<uint16_t>(1452)}}, 0, 0},
      {"zero size", {{SOL_UDP, UDP_GRO, bytes_of<int>(0)}}, 0, 0},
      {"negative size", {{SOL_UDP, UDP_GRO, bytes_of<int>(-1)}}, 0, 0},
      // Control length ending two bytes into the value, then inside the header.
      {"cut inside the value", {gro}, static_cast<long>(CMSG_SPACE(sizeof(int)) - CMSG_LEN(2)), 0},
      {"cut inside the header", {gro}, static_cast<long>(CMSG_SPACE(sizeof(int)) - 4), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control control;
    for (const Message& m : c.messages)
      control.add(m.level, m.type, m.value.data(), m.value.size());
    const msghdr m =
        c.cut < 0 ? msghdr{} : control.header(control.used - static_cast<size_t>(c.cut));
    EXPECT_EQ(gro_segment_size(m), c.expected);
  }
}

// The kernel end to end on loopback: a segmented send reaches a socket with UDP_GRO on as one
// buffer with its segment size, and the split gives back each datagram as it was sent. Without
// UDP_GRO the same send arrives datagram by datagram.
TEST(GroSegmentSize, LoopbackSegmentedSendComesBackWhole) {
  auto udp = [](sockaddr_in& addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
  };
  for (const bool gro : {true, false}) {
    SCOPED_TRACE(gro ? "with UDP_GRO" : "without UDP_GRO");
    sockaddr_in rx_addr, tx_addr;
    const int rx = udp(rx_addr), tx = udp(tx_addr);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    if (gro && !enable_udp_gro(rx)) GTEST_SKIP() << "kernel refuses UDP_GRO";
    ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr*>(&rx_addr), sizeof rx_addr), 0);
    // Five datagrams of 1,000 bytes and a 300-byte tail, each filled with its own index.
    constexpr size_t kSegment = 1000, kTotal = 5 * kSegment + 300;
    std::vector<uint8_t> payload(kTotal);
    for (size_t i = 0; i < kTotal; ++i) payload[i] = static_cast<uint8_t>(i / kSegment + 1);
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = kSegment;
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (sendmsg(tx, &m, 0) < 0) GTEST_SKIP() << "kernel refuses UDP_SEGMENT: " << errno;

    std::vector<std::vector<uint8_t>> got;
    while (got.size() < 6) {
      pollfd p{rx, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "nothing more after " << got.size() << " datagrams";
      std::vector<uint8_t> buf(65536);
      iovec riov{buf.data(), buf.size()};
      alignas(cmsghdr) uint8_t rctl[CMSG_SPACE(sizeof(int))] = {};
      msghdr r{};
      r.msg_iov = &riov;
      r.msg_iovlen = 1;
      r.msg_control = rctl;
      r.msg_controllen = sizeof rctl;
      const ssize_t n = recvmsg(rx, &r, 0);
      ASSERT_GT(n, 0);
      const size_t segment = gro_segment_size(r);
      if (gro) {
        EXPECT_EQ(segment, kSegment);
        EXPECT_EQ(static_cast<size_t>(n), kTotal);  // one buffer for all six
      } else {
        EXPECT_EQ(segment, 0u);
      }
      const GroSplit s = gro_split(static_cast<size_t>(n), segment);
      for (size_t i = 0; i < s.count; ++i)
        got.emplace_back(buf.begin() + static_cast<long>(s.offset(i)),
                         buf.begin() + static_cast<long>(s.offset(i) + s.size(i)));
    }
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(got[i].size(), i < 5 ? kSegment : 300u) << i;
      EXPECT_EQ(got[i], std::vector<uint8_t>(got[i].size(), static_cast<uint8_t>(i + 1))) << i;
    }
    close(rx);
    close(tx);
  }
}

}  // namespace
}  // namespace wg::device
