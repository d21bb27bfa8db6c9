// Our packet tasks on both ends: each on a TUN device in its own namespace, joined by veth. The
// sending end segments its datagrams (UDP GSO) and the receiving end takes them coalesced
// (UDP GRO), so this is where the split of coalesced datagrams meets the kernel, both ways.
// Addresses come from 198.18.0.0/15 only; nothing is created in the machine's own namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "src/vpn/keys.h"
#include "tests/e2e_tunnel/echo.h"
#include "tests/e2e_tunnel/netns.h"
#include "wireguard/crypto.h"
#include "wireguard/device/device.h"
#include "wireguard/device/logging.h"
#include "wireguard/device/tunables.h"
#include "wireguard/tun.h"

namespace zz::vpn {
namespace {

using zz::testing::echo_through;
using zz::testing::in_netns;
using zz::testing::run;
using namespace wg::device;

// One end: its socket, device queues, engine and packet tasks.
struct End {
  TaskShared shared;
  std::vector<std::shared_ptr<wg::TunDevice>> queues;
  std::vector<std::thread> threads;
  ~End() {
    if (shared.cancel) shared.cancel->cancel();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

class OursAgainstOurs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and TUN devices";
    for (const char* tool : {"ip", "ping"})
      if (!zz::testing::have(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    const std::string tag = std::to_string(getpid());
    ns_[0] = "zzgroa" + tag;
    ns_[1] = "zzgrob" + tag;
    cleanup();
    for (const auto& ns : ns_) {
      must({"ip", "netns", "add", ns});
      // No IPv6 on the devices: the only packets through the tunnel are the test's own.
      must({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
      must({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
      must({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    must({"ip", "-n", ns_[0], "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
          ns_[1]});
    must({"ip", "-n", ns_[0], "addr", "add", "198.18.0.1/30", "dev", "va"});
    must({"ip", "-n", ns_[1], "addr", "add", "198.18.0.2/30", "dev", "vb"});
    must({"ip", "-n", ns_[0], "link", "set", "va", "up"});
    must({"ip", "-n", ns_[1], "link", "set", "vb", "up"});
    for (const auto& ns : ns_)
      must({"ip", "-n", ns, "tuntap", "add", "dev", kTun, "mode", "tun", "multi_queue"});
  }
  void TearDown() override {
    ends_[0].reset();
    ends_[1].reset();
    if (!ns_[0].empty()) cleanup();
  }
  void cleanup() {
    for (const auto& ns : ns_) run({"ip", "netns", "del", ns});
  }
  void must(const std::vector<std::string>& argv) {
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.output;
  }

  // End i on 198.18.0.(i+1):51820 with tunnel address 198.19.0.(i+1), sending to the other.
  void start(size_t i, const wg::Key& priv, const wg::Key& peer_pub) {
    auto end = std::make_unique<End>();
    in_netns(ns_[i], [&] {
      auto queues = wg::TunDevice::attach_queues(kTun, tun_queues());
      ASSERT_TRUE(queues.ok()) << queues.error();
      for (auto& q : *queues) end->queues.emplace_back(std::move(q));
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      const int buffer = 4 << 20;  // as the tunnel's start sets them
      for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
        setsockopt(fd, SOL_SOCKET, opt, &buffer, sizeof buffer);
      auto addr = [](size_t host) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(51820);
        a.sin_addr.s_addr = htonl(0xC6120000u | static_cast<uint32_t>(host));  // 198.18.0.host
        return a;
      };
      const sockaddr_in local = addr(i + 1), remote = addr(2 - i);
      ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
      wg::PeerConfig pc;
      pc.static_private = priv;
      pc.peer_public = peer_pub;
      end->shared.engine = std::make_shared<SharedEngine>(pc);
      end->shared.socket = std::make_shared<UdpSocket>(fd);
      end->shared.counters = std::make_shared<TunnelCounters>();
      end->shared.cancel = std::make_shared<base::runtime::ThreadCancellation>();
      end->shared.device_name = kTun;
    });
    ASSERT_EQ(end->queues.size(), tun_queues());
    for (TaskStart& t : packet_tasks(end->shared, end->queues))
      end->threads.emplace_back(t.body, std::move(t.shared));
    const std::string address = "198.19.0." + std::to_string(i + 1) + "/24";
    must({"ip", "-n", ns_[i], "addr", "add", address, "dev", kTun});
    must({"ip", "-n", ns_[i], "link", "set", kTun, "up", "mtu", "1420"});
    ends_[i] = std::move(end);
  }

  TunnelCounters& counters(size_t i) { return *ends_[i]->shared.counters; }

  // Datagrams the namespace's UDP sockets lost for want of buffer room so far.
  uint64_t udp_drops(size_t i) {
    const auto r = run({"ip", "netns", "exec", ns_[i], "cat", "/proc/net/snmp"});
    const size_t at = r.output.find("Udp:", r.output.find("Udp:") + 1);
    if (at == std::string::npos) return 0;
    std::istringstream in(r.output.substr(at + 4));
    uint64_t v[6] = {};
    for (auto& x : v) in >> x;
    return v[4];  // RcvbufErrors
  }

  // Waits until neither end's counters move for half a second (up to 30 s).
  void settle() {
    auto snapshot = [&] {
      return std::array<uint64_t, 4>{counters(0).tx_packets.load(), counters(0).rx_packets.load(),
                                     counters(1).tx_packets.load(), counters(1).rx_packets.load()};
    };
    auto last = snapshot();
    auto still_since = std::chrono::steady_clock::now();
    const auto limit = still_since + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = snapshot();
      if (now != last) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since >= std::chrono::milliseconds(500)) {
        return;
      }
    }
    ADD_FAILURE() << "the counters did not settle";
  }

  // Each datagram carries one packet; one lost at a full socket buffer is sent but never received.
  // A packet the kernel sends late (a keepalive, an IPv6 report) may be counted at the receiving
  // end a moment before the sending end counts it: wait for both ends to agree (up to 30 s).
  void expect_each_end_received_what_the_other_sent() {
    uint64_t lost[2] = {};
    auto agree = [&] {
      lost[0] = udp_drops(0);
      lost[1] = udp_drops(1);
      return counters(0).rx_packets.load() + lost[0] == counters(1).tx_packets.load() &&
             counters(1).rx_packets.load() + lost[1] == counters(0).tx_packets.load() &&
             (lost[0] != 0 || counters(0).rx_bytes.load() == counters(1).tx_bytes.load()) &&
             (lost[1] != 0 || counters(1).rx_bytes.load() == counters(0).tx_bytes.load());
    };
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !agree() && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(counters(0).rx_packets.load() + lost[0], counters(1).tx_packets.load());
    EXPECT_EQ(counters(1).rx_packets.load() + lost[1], counters(0).tx_packets.load());
    if (lost[0] == 0) {
      EXPECT_EQ(counters(0).rx_bytes.load(), counters(1).tx_bytes.load());
    }
    if (lost[1] == 0) {
      EXPECT_EQ(counters(1).rx_bytes.load(), counters(0).tx_bytes.load());
    }
  }

  void make_keys() {
    for (size_t i = 0; i < 2; ++i) {
      const auto pair = generate_keypair();
      auto a = base64_decode(pair.private_key);
      auto b = base64_decode(pair.public_key);
      ASSERT_TRUE(a.ok() && b.ok());
      std::copy(a->begin(), a->end(), priv[i].begin());
      std::copy(b->begin(), b->end(), pub[i].begin());
    }
  }

  static constexpr const char* kTun = "zzgro0";
  wg::Key priv[2], pub[2];
  std::string ns_[2];
  std::unique_ptr<End> ends_[2];
};

// A transfer of several megabytes each way arrives intact, and every IP packet is counted once
// at each end however it was segmented and coalesced on the way: what one end sent, the other
// received, packet for packet.
TEST_F(OursAgainstOurs, BulkBothWaysIntactAndEveryPacketCountedOnceAtEachEnd) {
  make_keys();
  start(0, priv[0], pub[1]);
  start(1, priv[1], pub[0]);
  ASSERT_FALSE(HasFailure());
  // The first ping starts the handshake from end 1.
  const auto ping =
      run({"ip", "netns", "exec", ns_[1], "ping", "-c", "3", "-i", "0.2", "-W", "5", "198.19.0.1"});
  ASSERT_EQ(ping.status, 0) << ping.output;

  std::vector<uint8_t> payload(8 << 20);
  std::mt19937 rng(7);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(echo_through(ns_[0], ns_[1], payload, "198.19.0.1"), payload);
  EXPECT_EQ(echo_through(ns_[1], ns_[0], payload, "198.19.0.2"), payload);

  settle();
  EXPECT_GT(counters(1).tx_packets.load(), 2 * payload.size() / 1420);  // both transfers' data
  expect_each_end_received_what_the_other_sent();
  EXPECT_FALSE(counters(0).failed.load());
  EXPECT_FALSE(counters(1).failed.load());
}

// Packets sent while the handshake is under way wait in the engine and go out once it completes,
// from the task that took the handshake's answer: each is counted when it goes out, once.
TEST_F(OursAgainstOurs, PacketsThatWaitedForTheHandshakeAreCountedWhenTheyGoOut) {
  make_keys();
  start(1, priv[1], pub[0]);
  ASSERT_FALSE(HasFailure());
  // Nobody answers yet: the first datagram starts the handshake, the others wait behind it.
  constexpr size_t kWaiting = 5, kBody = 100;
  in_netns(ns_[1], [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "198.19.0.1", &to.sin_addr);
    const std::vector<uint8_t> body(kBody, 0x5a);
    for (size_t k = 0; k < kWaiting; ++k)
      EXPECT_EQ(sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
                static_cast<ssize_t>(body.size()));
    close(fd);
  });
  start(0, priv[0], pub[1]);  // answers the next retransmitted initiation
  ASSERT_FALSE(HasFailure());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counters(0).rx_packets.load() < kWaiting && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(counters(0).rx_packets.load(), kWaiting) << "the waiting packets did not arrive";
  settle();
  EXPECT_EQ(counters(1).tx_packets.load(), kWaiting);
  EXPECT_EQ(counters(1).tx_bytes.load(), kWaiting * (20 + 8 + kBody));  // IPv4 + UDP + body
  expect_each_end_received_what_the_other_sent();
}

}  // namespace
}  // namespace zz::vpn
