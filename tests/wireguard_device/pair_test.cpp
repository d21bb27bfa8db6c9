// Two of our devices, ours to ours, without root: each end's "TUN" queues are datagram socket
// pairs (the test holds the other end, as the kernel would) and the "network" between them is
// one more socket pair. The same packet tasks as in the node: the handshake, packets both ways
// over several flows and queues, each flow in its order, counters that agree, and a shutdown
// in which every thread ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "wireguard/crypto.h"
#include "wireguard/device/counters.h"
#include "wireguard/device/device.h"
#include "wireguard/device/packet_device.h"
#include "wireguard/device/udp.h"

namespace wg::device {
namespace {

using namespace std::chrono_literals;

constexpr size_t kQueues = 2;

// One end: its engine, its queues (the test's sides of them in `host`), its tasks.
struct End {
  TaskShared shared;
  std::array<int, kQueues> host{};
  std::vector<std::unique_ptr<TaskHandle>> tasks;

  End(const wg::Key& priv, const wg::Key& peer_pub, int network_fd) {
    wg::PeerConfig pc;
    pc.static_private = priv;
    pc.peer_public = peer_pub;
    shared.engine = std::make_shared<SharedEngine>(pc);
    shared.socket = std::make_shared<DatagramSocket>(network_fd, /*segmentation=*/false);
    shared.counters = std::make_shared<TunnelCounters>();
    shared.cancel = std::make_shared<base::runtime::ThreadCancellation>();
    std::vector<std::shared_ptr<PacketDevice>> queues;
    for (size_t q = 0; q < kQueues; ++q) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
      queues.push_back(std::make_shared<SocketPacketDevice>(sv[0]));
      host[q] = sv[1];
    }
    for (TaskStart& t : packet_tasks(shared, queues)) tasks.push_back(spawn(std::move(t)));
  }
  ~End() {
    stop();
    for (int fd : host) close(fd);
  }
  // Cancels and waits for every task; true when all ended in time.
  bool stop() {
    if (shared.cancel) shared.cancel->cancel();
    bool all = true;
    for (auto& t : tasks) {
      all = all && t->finished.wait_for(5s) == std::future_status::ready;
      t->join_for(0ms);
    }
    tasks.clear();
    return all;
  }
  TunnelCounters& counters() { return *shared.counters; }
};

// An IPv4 UDP packet of flow `flow` (its source port) carrying `seq` in its body.
std::vector<uint8_t> packet(uint16_t flow, uint32_t seq, uint8_t from) {
  std::vector<uint8_t> p(20 + 8 + 64);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, from}, dst[4] = {10, 0, 0, static_cast<uint8_t>(3 - from)};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = static_cast<uint8_t>(flow >> 8);
  p[21] = static_cast<uint8_t>(flow);
  p[23] = 9;
  p[25] = 8 + 64;
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<uint8_t>(seq >> (8 * i));
  for (size_t i = 32; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i + seq);
  return p;
}

uint16_t flow_of(const std::vector<uint8_t>& p) {
  return static_cast<uint16_t>(p[20] << 8 | p[21]);
}
uint32_t seq_of(const std::vector<uint8_t>& p) {
  uint32_t s = 0;
  for (int i = 0; i < 4; ++i) s |= uint32_t{p[28 + i]} << (8 * i);
  return s;
}

// Reads what the end's queues hand to the "kernel" until `count` packets came or 20 s passed.
std::vector<std::vector<uint8_t>> receive(End& e, size_t count) {
  std::vector<std::vector<uint8_t>> got;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (got.size() < count && std::chrono::steady_clock::now() < limit) {
    pollfd p[kQueues];
    for (size_t q = 0; q < kQueues; ++q) p[q] = {e.host[q], POLLIN, 0};
    if (poll(p, kQueues, 100) <= 0) continue;
    for (size_t q = 0; q < kQueues; ++q) {
      if (!(p[q].revents & POLLIN)) continue;
      std::vector<uint8_t> buf(4096);
      const ssize_t n = recv(e.host[q], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      got.push_back(std::move(buf));
    }
  }
  return got;
}

// Sends `per_flow` packets on each of `flows` flows into `from` (spread over its queues by flow,
// as the kernel would) while the other end's packets are read; checks each flow came whole and
// in order.
void send_and_check(End& from, End& to, uint8_t from_host, size_t flows, size_t per_flow) {
  std::thread writer([&] {
    for (uint32_t seq = 0; seq < per_flow; ++seq)
      for (uint16_t f = 0; f < flows; ++f) {
        const auto p = packet(static_cast<uint16_t>(1000 + f), seq, from_host);
        ASSERT_EQ(send(from.host[f % kQueues], p.data(), p.size(), 0),
                  static_cast<ssize_t>(p.size()));
      }
  });
  const auto got = receive(to, flows * per_flow);
  writer.join();
  ASSERT_EQ(got.size(), flows * per_flow);
  std::map<uint16_t, uint32_t> next;
  for (const auto& p : got) {
    ASSERT_EQ(p, packet(flow_of(p), seq_of(p), from_host)) << "changed on the way";
    EXPECT_EQ(seq_of(p), next[flow_of(p)]++) << "flow " << flow_of(p) << " out of order";
  }
  EXPECT_EQ(next.size(), flows);
}

// Waits until `done` or 10 s.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(DevicePair, HandshakePacketsBothWaysInOrderCountersAgreeAndShutdown) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  int net[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, net), 0);
  End a(ka.private_key, kb.public_key, net[0]);
  End b(kb.private_key, ka.public_key, net[1]);

  ASSERT_TRUE(initiate_handshake(*a.shared.engine, *a.shared.socket));
  ASSERT_TRUE(eventually([&] { return a.counters().handshake_complete.load(); })) << "no handshake";

  constexpr size_t kFlows = 8, kPerFlow = 200;
  send_and_check(a, b, 1, kFlows, kPerFlow);
  send_and_check(b, a, 2, kFlows, kPerFlow);

  // Every packet counted once at each end, in packets and bytes.
  const uint64_t n = kFlows * kPerFlow, bytes = n * packet(0, 0, 1).size();
  EXPECT_TRUE(eventually([&] {
    return a.counters().tx_packets.load() == n && b.counters().rx_packets.load() == n &&
           b.counters().tx_packets.load() == n && a.counters().rx_packets.load() == n;
  }));
  EXPECT_EQ(a.counters().tx_packets.load(), b.counters().rx_packets.load());
  EXPECT_EQ(b.counters().tx_packets.load(), a.counters().rx_packets.load());
  EXPECT_EQ(a.counters().tx_bytes.load(), bytes);
  EXPECT_EQ(b.counters().rx_bytes.load(), bytes);
  EXPECT_EQ(b.counters().tx_bytes.load(), bytes);
  EXPECT_EQ(a.counters().rx_bytes.load(), bytes);
  // The responder's end records the handshake at its timer's next tick at the latest.
  EXPECT_TRUE(eventually([&] { return b.counters().handshake_complete.load(); }));
  EXPECT_NE(a.counters().last_handshake.load(), 0u);

  EXPECT_TRUE(a.stop()) << "a task of end a did not end";
  EXPECT_TRUE(b.stop()) << "a task of end b did not end";
  EXPECT_FALSE(a.counters().failed.load());
  EXPECT_FALSE(b.counters().failed.load());
}

}  // namespace
}  // namespace wg::device
