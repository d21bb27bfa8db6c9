// Two of our devices, ours to ours, without root: each end's "TUN" queues are datagram socket
// pairs (the test holds the other end, as the kernel would) and the "network" between them is
// one more socket pair. The same packet tasks as in the node: the handshake, packets both ways
// over several flows and queues, each flow in its order, counters that agree, and a shutdown
// in which every thread ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/device/counters.h"
#include "wireguard/device/device.h"
#include "wireguard/device/packet_device.h"
#include "wireguard/device/udp.h"
#include "wireguard/messages.h"
#include "wireguard/tunnel.h"

namespace wg::device {
namespace {

using namespace std::chrono_literals;

constexpr size_t kQueues = 2;

// The engine's configuration for the end with private key `priv`, talking to `peer_pub`.
wg::PeerConfig config_of(const wg::Key& priv, const wg::Key& peer_pub) {
  wg::PeerConfig pc;
  pc.static_private = priv;
  pc.peer_public = peer_pub;
  return pc;
}

// One end: its engine, its queues (the test's sides of them in `host`), its tasks.
struct End {
  TaskShared shared;
  std::vector<int> host;
  std::vector<std::unique_ptr<TaskHandle>> tasks;

  End(const wg::Key& priv, const wg::Key& peer_pub, int network_fd, size_t queues = kQueues,
      std::optional<std::vector<wg::AllowedSource>> allowed = std::nullopt) {
    wg::PeerConfig pc = config_of(priv, peer_pub);
    pc.allowed_sources = std::move(allowed);
    shared.engine = std::make_shared<SharedEngine>(pc);
    shared.socket = std::make_shared<DatagramSocket>(network_fd, /*segmentation=*/false);
    shared.counters = std::make_shared<TunnelCounters>();
    shared.cancel = std::make_shared<base::runtime::ThreadCancellation>();
    std::vector<std::shared_ptr<PacketDevice>> devices;
    for (size_t q = 0; q < queues; ++q) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
      devices.push_back(std::make_shared<SocketPacketDevice>(sv[0]));
      host.push_back(sv[1]);
    }
    for (TaskStart& t : packet_tasks(shared, devices)) tasks.push_back(spawn(std::move(t)));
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

// Reads what the end's queues hand to the "kernel" until `count` packets came or 120 s passed.
std::vector<std::vector<uint8_t>> receive(End& e, size_t count) {
  std::vector<std::vector<uint8_t>> got;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  const size_t queues = e.host.size();
  while (got.size() < count && std::chrono::steady_clock::now() < limit) {
    std::vector<pollfd> p(queues);
    for (size_t q = 0; q < queues; ++q) p[q] = {e.host[q], POLLIN, 0};
    if (poll(p.data(), queues, 100) <= 0) continue;
    for (size_t q = 0; q < queues; ++q) {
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

// True when nothing waits in the end's queues (call it once its counters say every packet was
// handled: a packet written to a queue is counted after the write).
bool receive_nothing_more(End& e) {
  for (int fd : e.host) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return false;
  }
  return true;
}

// Writes packets `from_seq` up to `to_seq` of each of `flows` flows into the end's queues, spread
// over them by flow as the kernel would.
void write_flows(End& from, uint8_t from_host, size_t flows, uint32_t from_seq, uint32_t to_seq) {
  for (uint32_t seq = from_seq; seq < to_seq; ++seq)
    for (uint16_t f = 0; f < flows; ++f) {
      const auto p = packet(static_cast<uint16_t>(1000 + f), seq, from_host);
      ASSERT_EQ(send(from.host[f % from.host.size()], p.data(), p.size(), 0),
                static_cast<ssize_t>(p.size()));
    }
}

// Checks that every flow of `got` came whole and in order, `per_flow` packets each.
void check_flows(const std::vector<std::vector<uint8_t>>& got, uint8_t from_host, size_t flows,
                 size_t per_flow) {
  ASSERT_EQ(got.size(), flows * per_flow);
  std::map<uint16_t, uint32_t> next;
  for (const auto& p : got) {
    ASSERT_EQ(p, packet(flow_of(p), seq_of(p), from_host)) << "changed on the way";
    EXPECT_EQ(seq_of(p), next[flow_of(p)]++) << "flow " << flow_of(p) << " out of order";
  }
  EXPECT_EQ(next.size(), flows);
}

// Sends `per_flow` packets on each of `flows` flows into `from` while the other end's packets are
// read; checks each flow came whole and in order.
void send_and_check(End& from, End& to, uint8_t from_host, size_t flows, size_t per_flow) {
  std::thread writer([&] { write_flows(from, from_host, flows, 0, per_flow); });
  const auto got = receive(to, flows * per_flow);
  writer.join();
  check_flows(got, from_host, flows, per_flow);
}

// Waits until `done` or 60 s, looking every `every` (0: as often as the thread is let run).
template <class F>
bool eventually(F done, std::chrono::milliseconds every = 10ms) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    if (every.count())
      std::this_thread::sleep_for(every);
    else
      std::this_thread::yield();
  }
  return done();
}

// Whether the end's device has taken in everything written into its queues.
bool all_read(const End& e) {
  for (int fd : e.host) {
    int unread = -1;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread != 0) return false;
  }
  return true;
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

// Cryptokey routing on the receive path: of what the peer sends, only packets from its allowed
// source reach the device, in order; the others, and IPv6 into an IPv4-only tunnel, are counted.
TEST(DevicePair, PacketsFromSourcesThePeerMayNotUseNeverReachTheDevice) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  int net[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, net), 0);
  wg::AllowedSource only_a;
  only_a.family = 4;
  only_a.address = {10, 0, 0, 1};
  only_a.prefix = 32;
  End a(ka.private_key, kb.public_key, net[0]);
  End b(kb.private_key, ka.public_key, net[1], kQueues, std::vector<wg::AllowedSource>{only_a});
  ASSERT_TRUE(initiate_handshake(*a.shared.engine, *a.shared.socket));
  ASSERT_TRUE(eventually([&] { return a.counters().handshake_complete.load(); })) << "no handshake";

  constexpr uint32_t kEach = 50;
  std::vector<uint8_t> v6(60);
  v6[0] = 0x60;
  v6[5] = 20;
  v6[8] = 0xfd;
  v6[23] = 1;
  for (uint32_t seq = 0; seq < kEach; ++seq) {
    const auto good = packet(1000, seq, 1), spoofed = packet(1000, seq, 9);
    for (const std::vector<uint8_t>* p :
         {&spoofed, &good, static_cast<const std::vector<uint8_t>*>(&v6)})
      ASSERT_EQ(send(a.host[0], p->data(), p->size(), 0), static_cast<ssize_t>(p->size()));
  }
  const auto got = receive(b, kEach);
  check_flows(got, 1, 1, kEach);
  EXPECT_TRUE(eventually([&] { return b.counters().rx_refused_source.load() == 2 * kEach; }))
      << b.counters().rx_refused_source.load();
  EXPECT_EQ(b.counters().rx_packets.load(), kEach);
  EXPECT_TRUE(receive_nothing_more(b)) << "a refused packet reached the device";
}

// Both ends' receive paths at once, each spreading its flows over four lanes.
TEST(DevicePair, ManyFlowsBothWaysAtOnceOverFourQueuesEachInOrderCountersAgree) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  int net[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, net), 0);
  End a(ka.private_key, kb.public_key, net[0], 4);
  End b(kb.private_key, ka.public_key, net[1], 4);
  ASSERT_TRUE(initiate_handshake(*a.shared.engine, *a.shared.socket));
  ASSERT_TRUE(eventually([&] { return a.counters().handshake_complete.load(); })) << "no handshake";
  // One packet from a first: b's session is then confirmed, and none of b's packets has to wait
  // for it (the engine keeps only so many waiting, and drops the oldest beyond).
  send_and_check(a, b, 1, 1, 1);

  constexpr size_t kFlows = 16, kPerFlow = 250;
  std::thread there([&] { send_and_check(a, b, 1, kFlows, kPerFlow); });
  std::thread back([&] { send_and_check(b, a, 2, kFlows, kPerFlow); });
  there.join();
  back.join();

  const uint64_t n = kFlows * kPerFlow, bytes = n * packet(0, 0, 1).size();
  EXPECT_TRUE(eventually([&] {
    return b.counters().rx_packets.load() == n + 1 && a.counters().rx_packets.load() == n;
  }));
  EXPECT_EQ(a.counters().tx_packets.load(), n + 1);
  EXPECT_EQ(b.counters().tx_packets.load(), n);
  EXPECT_EQ(a.counters().rx_bytes.load(), bytes);
  EXPECT_EQ(b.counters().rx_bytes.load(), bytes + packet(0, 0, 1).size());
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
  EXPECT_FALSE(a.counters().failed.load());
  EXPECT_FALSE(b.counters().failed.load());
}

// The network between two ends through the test: each datagram is passed on as it comes. After
// every `inject_every` datagrams from a to b the relay puts in a handshake initiation of its own,
// made then with a's keys by an engine of its own (so with a newer timestamp each time), until b
// answers one with a handshake response, which the relay keeps to itself. While `hold` is set,
// a's transport messages (data, keepalives) wait in the relay, and go on in order once it is not.
struct Relay {
  int a_net = -1, b_net = -1;  // the ends' sockets
  int to_a = -1, to_b = -1;    // the relay's
  wg::PeerConfig as_a;
  std::atomic<size_t> inject_every{0};  // 0: none
  std::atomic<size_t> a_to_b{0}, after_answer{0}, injected{0}, b_to_a_data{0};
  std::atomic<bool> answered{false}, quit{false}, hold{false};
  std::atomic<bool> released{false};      // what `hold` kept has gone on
  std::atomic<size_t> kept{0};            // transport messages `hold` has kept so far
  std::deque<std::vector<uint8_t>> held;  // the relay's thread only
  std::thread thread;

  explicit Relay(const wg::PeerConfig& a) : as_a(a) {
    int sa[2], sb[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sa), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sb), 0);
    a_net = sa[0], to_a = sa[1], b_net = sb[0], to_b = sb[1];
    thread = std::thread([this] { run(); });
  }
  ~Relay() {
    quit = true;
    if (thread.joinable()) thread.join();
    close(to_a);
    close(to_b);
  }
  void inject() {
    wg::Tunnel other(as_a);
    std::vector<uint8_t> buf(2048);
    const wg::Action init = other.encapsulate({}, buf);
    ASSERT_EQ(init.op, wg::Op::WriteToNetwork);
    send(to_b, init.data.data(), init.data.size(), 0);
    ++injected;
  }
  void run() {
    std::vector<uint8_t> buf(65536);
    size_t since = 0;
    while (!quit) {
      if (!hold && !held.empty()) {
        for (; !held.empty(); held.pop_front())
          send(to_b, held.front().data(), held.front().size(), 0);
        released = true;
      }
      pollfd p[2] = {{to_a, POLLIN, 0}, {to_b, POLLIN, 0}};
      if (poll(p, 2, 10) <= 0) continue;
      if (p[0].revents & POLLIN) {  // from a, for b
        const ssize_t n = recv(to_a, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 4 && (hold || !held.empty()) &&
            wg::msg::load32(buf.data()) == wg::msg::kTypeTransport) {
          held.emplace_back(buf.begin(), buf.begin() + n);
          ++kept;
        } else if (n > 0) {
          send(to_b, buf.data(), static_cast<size_t>(n), 0);
          ++a_to_b;
          if (answered) ++after_answer;
          const size_t every = inject_every;
          if (!answered && every && ++since >= every) {
            since = 0;
            inject();
          }
        }
      }
      if (p[1].revents & POLLIN) {  // from b, for a
        const ssize_t n = recv(to_b, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 4 && injected > 0 && wg::msg::load32(buf.data()) == wg::msg::kTypeResponse) {
          answered = true;  // the answer to one of ours: a has nothing to do with it
        } else if (n > 0) {
          if (n >= 4 && wg::msg::load32(buf.data()) == wg::msg::kTypeTransport) ++b_to_a_data;
          send(to_a, buf.data(), static_cast<size_t>(n), 0);
        }
      }
    }
  }
};

// A handshake initiation comes in among the data: the datagrams behind it in its batch go whole
// through decapsulation, and every flow still arrives whole and in order.
TEST(DevicePair, AHandshakeMidStreamKeepsEveryFlowWholeAndInOrder) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  Relay relay(config_of(ka.private_key, kb.public_key));
  End a(ka.private_key, kb.public_key, relay.a_net, 4);
  End b(kb.private_key, ka.public_key, relay.b_net, 4);
  ASSERT_TRUE(initiate_handshake(*a.shared.engine, *a.shared.socket));
  ASSERT_TRUE(eventually([&] { return a.counters().handshake_complete.load(); })) << "no handshake";
  relay.inject_every = 100;

  // Flows until b has answered an initiation and 100 rounds more, within 120 s.
  constexpr uint16_t kFlows = 8;
  std::atomic<uint32_t> rounds{0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    uint32_t seq = 0, after = 0;
    while (after < 100 && std::chrono::steady_clock::now() < limit) {
      for (uint16_t f = 0; f < kFlows; ++f) {
        const auto p = packet(static_cast<uint16_t>(1000 + f), seq, 1);
        ASSERT_EQ(send(a.host[f % a.host.size()], p.data(), p.size(), 0),
                  static_cast<ssize_t>(p.size()));
      }
      ++seq;
      if (relay.answered) ++after;
      rounds = seq;
    }
    written = true;
  });
  std::vector<std::vector<uint8_t>> got;
  const auto limit = std::chrono::steady_clock::now() + 150s;
  while (!(written && got.size() == size_t{rounds} * kFlows) &&
         std::chrono::steady_clock::now() < limit) {
    auto more = receive(b, 1);
    for (auto& p : more) got.push_back(std::move(p));
  }
  writer.join();
  ASSERT_TRUE(relay.answered) << "b never took an initiation mid-stream; " << relay.injected.load()
                              << " put in";
  EXPECT_GT(relay.after_answer.load(), 0u) << "no data came after the handshake";
  ASSERT_EQ(got.size(), size_t{rounds} * kFlows);
  std::map<uint16_t, uint32_t> next;
  for (const auto& p : got) {
    ASSERT_EQ(p, packet(flow_of(p), seq_of(p), 1)) << "changed on the way";
    ASSERT_EQ(seq_of(p), next[flow_of(p)]++) << "flow " << flow_of(p) << " out of order";
  }
  EXPECT_EQ(next.size(), kFlows);
  EXPECT_TRUE(eventually([&] { return b.counters().rx_packets.load() == got.size(); }));
  EXPECT_EQ(a.counters().tx_packets.load(), got.size());
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
  EXPECT_FALSE(b.counters().failed.load());
}

// The responder's first packets wait in its engine until the initiator's first message confirms
// the session; then they are let go at once, while the packets behind them come in over four
// queues. Each flow still arrives whole and in order: the ones let go leave before anything sealed
// after them, whichever thread lets them go and whichever seals the rest.
TEST(DevicePair, PacketsThatWaitedForTheSessionLeaveBeforeTheOnesBehindThem) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  Relay relay(config_of(ka.private_key, kb.public_key));
  relay.hold = true;  // a's confirming keepalive waits in the relay
  End a(ka.private_key, kb.public_key, relay.a_net, 4);
  End b(kb.private_key, ka.public_key, relay.b_net, 4);
  ASSERT_TRUE(initiate_handshake(*a.shared.engine, *a.shared.socket));
  ASSERT_TRUE(eventually([&] { return a.counters().handshake_complete.load(); })) << "no handshake";

  // The early rounds wait; the racing ones are written as a's confirmation reaches b, so that b
  // seals them while it lets the early ones go (or they wait too: together fewer than the engine
  // keeps, so none is dropped); the rest once b has sent.
  constexpr size_t kFlows = 8, kEarly = 16, kRacing = 15, kPerFlow = 300;
  static_assert(kFlows * (kEarly + kRacing) < wg::kMaxQueuedPackets);
  write_flows(b, 2, kFlows, 0, kEarly);
  ASSERT_TRUE(eventually([&] { return all_read(b); })) << "b's device never took its packets in";
  EXPECT_EQ(b.counters().tx_packets.load(), 0u) << "b sent before its session was confirmed";
  // a sends its confirmation after it counts the handshake done: on a loaded machine it may not
  // have reached the relay yet, and let through unheld it would release nothing.
  ASSERT_TRUE(eventually([&] { return relay.kept.load() > 0; }))
      << "a's confirmation never reached the relay";

  std::atomic<bool> sent_on{false};
  std::thread writer([&] {
    if (!eventually([&] { return relay.released.load(); }, 0ms)) return;
    write_flows(b, 2, kFlows, kEarly, kEarly + kRacing);
    if (!eventually([&] { return relay.b_to_a_data.load() > 0; })) return;
    sent_on = true;
    write_flows(b, 2, kFlows, kEarly + kRacing, kPerFlow);
  });
  relay.hold = false;
  const auto got = receive(a, kFlows * kPerFlow);
  writer.join();
  ASSERT_TRUE(relay.released.load()) << "a's confirmation never went on";
  ASSERT_TRUE(sent_on.load()) << "b never let its waiting packets go";
  check_flows(got, 2, kFlows, kPerFlow);
  EXPECT_TRUE(eventually([&] { return a.counters().rx_packets.load() == kFlows * kPerFlow; }));
  EXPECT_EQ(b.counters().tx_packets.load(), kFlows * kPerFlow);
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
}

// Every thread of both ends ends on the cancellation while packets pour in both ways.
TEST(DevicePair, ShutdownWhileLoadedEndsEveryThread) {
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  int net[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, net), 0);
  // As UDP would, the network drops what does not fit rather than wait: once one end has stopped
  // reading, the other's sends must not hold its threads.
  for (int fd : net) ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  auto a = std::make_unique<End>(ka.private_key, kb.public_key, net[0], 4);
  auto b = std::make_unique<End>(kb.private_key, ka.public_key, net[1], 4);
  ASSERT_TRUE(initiate_handshake(*a->shared.engine, *a->shared.socket));
  ASSERT_TRUE(eventually([&] { return a->counters().handshake_complete.load(); }));

  std::atomic<bool> quit{false};
  std::vector<int> a_host = a->host, b_host = b->host;
  auto pour = [&](const std::vector<int>& into, uint8_t from) {
    for (uint32_t seq = 0; !quit; ++seq)
      for (uint16_t f = 0; f < 16; ++f) {
        const auto p = packet(static_cast<uint16_t>(2000 + f), seq, from);
        send(into[f % into.size()], p.data(), p.size(), MSG_DONTWAIT);
      }
  };
  auto drain = [&](const std::vector<int>& from) {
    std::vector<uint8_t> buf(4096);
    while (!quit)
      for (int fd : from) recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  };
  std::thread t1(pour, a_host, 1), t2(pour, b_host, 2), t3(drain, a_host), t4(drain, b_host);
  const bool loaded = eventually([&] {
    return a->counters().rx_packets.load() > 2000 && b->counters().rx_packets.load() > 2000;
  });
  EXPECT_TRUE(loaded) << "no load to shut down under: " << a->counters().rx_packets.load() << " "
                      << b->counters().rx_packets.load() << " received, "
                      << a->counters().tx_packets.load() << " " << b->counters().tx_packets.load()
                      << " sent";
  EXPECT_TRUE(a->stop()) << "a task of end a did not end";
  EXPECT_TRUE(b->stop()) << "a task of end b did not end";
  quit = true;
  for (auto* t : {&t1, &t2, &t3, &t4}) t->join();
  EXPECT_FALSE(a->counters().failed.load());
  EXPECT_FALSE(b->counters().failed.load());
  EXPECT_LE(b->counters().rx_packets.load(), a->counters().tx_packets.load());
  EXPECT_LE(a->counters().rx_packets.load(), b->counters().tx_packets.load());
}

}  // namespace
}  // namespace wg::device
