// Our tunnel on a TUN device in one namespace against wireguard-go in another, joined by veth.
// Addresses come from 198.18.0.0/15 only; nothing is created in the machine's own namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "src/vpn/keys.h"
#include "src/vpn/tunnel.h"
#include "tests/e2e_tunnel/echo.h"
#include "tests/e2e_tunnel/netns.h"
#include "tests/vpn_tunnel/log_capture.h"
#include "wireguard/device/tunables.h"
#include "wireguard/tun.h"

namespace zz::vpn {
namespace {

using zz::testing::echo_through;
using zz::testing::in_netns;
using zz::testing::run;
using namespace wg::device;

constexpr const char* kPeerAddr = "198.18.0.1";  // wireguard-go's veth side
constexpr const char* kOurTunAddr = "198.19.0.2";
constexpr const char* kPeerTunAddr = "198.19.0.1";

Key32 decode32(const std::string& b64) {
  auto v = base64_decode(b64);
  Key32 k{};
  if (v.ok() && v->size() == 32) std::copy(v->begin(), v->end(), k.begin());
  return k;
}

size_t open_fds_matching(const std::string& needle) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[512] = {};
    const std::string p = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(p.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).find(needle) != std::string::npos)
      ++n;
  }
  closedir(d);
  return n;
}

size_t thread_count() {
  // Any helper thread a sanitizer starts with the first thread exists from here on.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The counters once they satisfy `ready` (or after 30 s, for the test's own check to fail on).
// A packet is counted just after its write to the device or the socket, so whoever saw it
// arrive may look a moment before it is counted.
template <class Ready>
TunnelStatsSnapshot counters_when(const WgTunnel& tunnel, Ready ready) {
  auto s = TunnelStatsSnapshot::of(*tunnel.counters(), unix_now_secs());
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !ready(s) && std::chrono::steady_clock::now() < end;
       s = TunnelStatsSnapshot::of(*tunnel.counters(), unix_now_secs()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and TUN devices";
    for (const char* tool : {"ip", "wireguard-go", "wg", "ping", "unshare", "nsenter"})
      if (!zz::testing::have(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    sweep_stale();
    const std::string tag = std::to_string(getpid());
    ns_peer_ = "zzwgp" + tag;
    ns_ours_ = "zzwgo" + tag;
    wg_if_ = "zzwg" + tag;
    tun_ = "zztun" + tag;
    dir_ = "/tmp/zz-interop-" + tag;
    cleanup();
    run({"mkdir", "-p", dir_});

    must({"ip", "netns", "add", ns_peer_});
    must({"ip", "netns", "add", ns_ours_});
    must({"ip", "-n", ns_peer_, "link", "add", "vp", "type", "veth", "peer", "name", "vo", "netns",
          ns_ours_});
    must({"ip", "-n", ns_peer_, "addr", "add", std::string(kPeerAddr) + "/30", "dev", "vp"});
    must({"ip", "-n", ns_ours_, "addr", "add", "198.18.0.2/30", "dev", "vo"});
    for (const auto& ns : {ns_peer_, ns_ours_}) must({"ip", "-n", ns, "link", "set", "lo", "up"});
    must({"ip", "-n", ns_peer_, "link", "set", "vp", "up"});
    must({"ip", "-n", ns_ours_, "link", "set", "vo", "up"});

    // wireguard-go with its control socket directory private to this test.
    peer_keys_ = generate_keypair();
    our_keys_ = generate_keypair();
    std::ofstream(dir_ + "/peer.key") << peer_keys_.private_key << "\n";
    wg_pid_ = zz::testing::spawn(
        {"ip", "netns", "exec", ns_peer_, "unshare", "--mount", "--propagation", "private", "sh",
         "-c", "mount -t tmpfs tmpfs /run && exec wireguard-go -f " + wg_if_},
        dir_ + "/wireguard-go.log");
    // Up to 30 s on a loaded machine.
    ASSERT_EQ(
        run({ZZ_SOURCE_DIR "/tests/support/wireguard-go-wait", ns_peer_, wg_if_, "30"}).status, 0)
        << "wireguard-go did not come up";
    psk_ = generate_keypair().public_key;  // any 32 random bytes in Base64
    std::ofstream(dir_ + "/psk") << psk_ << "\n";
    ASSERT_EQ(
        wg({"set", wg_if_, "listen-port", "51820", "private-key", dir_ + "/peer.key", "peer",
            our_keys_.public_key, "preshared-key", dir_ + "/psk", "allowed-ips", "198.19.0.2/32"})
            .status,
        0);
    must({"ip", "-n", ns_peer_, "addr", "add", std::string(kPeerTunAddr) + "/24", "dev", wg_if_});
    must({"ip", "-n", ns_peer_, "link", "set", wg_if_, "up"});
    // Our device, made bare the way the platform operations make it: with several queues.
    must({"ip", "-n", ns_ours_, "tuntap", "add", "dev", tun_, "mode", "tun", "multi_queue"});
  }

  void TearDown() override {
    if (!ns_peer_.empty()) cleanup();
  }

  // Namespaces of an earlier run that died before its clean-up (their pid is gone).
  static void sweep_stale() {
    const auto list = run({"ip", "netns", "list"});
    size_t pos = 0;
    while (pos < list.output.size()) {
      const size_t nl = list.output.find('\n', pos);
      const std::string line = list.output.substr(pos, nl - pos);
      pos = nl == std::string::npos ? list.output.size() : nl + 1;
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind("zzwgp", 0) != 0 && name.rfind("zzwgo", 0) != 0) continue;
      const std::string digits = name.substr(5);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH)
        run({"ip", "netns", "del", name});
    }
  }

  void cleanup() {
    zz::testing::stop(wg_pid_);
    wg_pid_ = -1;
    run({"ip", "netns", "del", ns_peer_});
    run({"ip", "netns", "del", ns_ours_});
    run({"rm", "-rf", dir_});
  }

  void must(const std::vector<std::string>& argv) {
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.output;
  }

  zz::testing::Run wg(std::vector<std::string> args) {
    std::vector<std::string> argv{"nsenter", "-t", std::to_string(wg_pid_), "-m", "-n", "wg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  TunnelConfig config() {
    TunnelConfig c;
    c.private_key = decode32(our_keys_.private_key);
    c.peer_public_key = decode32(peer_keys_.public_key);
    c.preshared_key = decode32(psk_);
    c.endpoint = SocketAddr{IpAddr::v4(198, 18, 0, 1), 51820};
    c.address = IpAddr::v4(198, 19, 0, 2);
    c.prefix_len = 24;
    c.keepalive = 25;
    return c;
  }

  std::unique_ptr<WgTunnel> start_ours() {
    std::unique_ptr<WgTunnel> t;
    std::string error;
    in_netns(ns_ours_, [&] {
      auto r = WgTunnel::start(config(), tun_, std::nullopt);
      if (r.ok())
        t = std::move(*r);
      else
        error = r.error();
    });
    EXPECT_TRUE(t) << error;
    if (t) {
      must({"ip", "-n", ns_ours_, "addr", "add", std::string(kOurTunAddr) + "/24", "dev", tun_});
      must({"ip", "-n", ns_ours_, "link", "set", tun_, "up", "mtu", "1420"});
    }
    return t;
  }

  std::string ns_peer_, ns_ours_, wg_if_, tun_, dir_;
  pid_t wg_pid_ = -1;
  WgKeypair peer_keys_, our_keys_;
  std::string psk_;
};

TEST_F(Interop, HandshakePingTransferCountersAndCleanShutdown) {
  const size_t threads_before = thread_count();
  auto tunnel = start_ours();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->device_name(), tun_);
  EXPECT_TRUE(tunnel->counters()->handshake_complete.load());
  // A reader per device queue, the inbound task and the timer.
  EXPECT_EQ(tunnel->queues(), tun_queues());
  EXPECT_EQ(tunnel->running_tasks(), tunnel->queues() + 2);
  EXPECT_EQ(open_fds_matching("/dev/net/tun"), tunnel->queues());
  const auto link = run({"ip", "-n", ns_ours_, "-d", "link", "show", tun_});
  EXPECT_NE(link.output.find("numqueues " + std::to_string(tunnel->queues()) + " "),
            std::string::npos)
      << link.output;

  auto hs = wg({"show", wg_if_, "latest-handshakes"});
  EXPECT_EQ(hs.status, 0);
  EXPECT_EQ(hs.output.find("\t0\n"), std::string::npos)
      << "wireguard-go records no handshake: " << hs.output;

  auto out = run(
      {"ip", "netns", "exec", ns_ours_, "ping", "-c", "3", "-i", "0.2", "-W", "3", kPeerTunAddr});
  EXPECT_EQ(out.status, 0) << out.output;
  auto in = run(
      {"ip", "netns", "exec", ns_peer_, "ping", "-c", "3", "-i", "0.2", "-W", "3", kOurTunAddr});
  EXPECT_EQ(in.status, 0) << in.output;

  // Echo requests out and replies to the peer's requests: at least six each way, 84 bytes each.
  const auto after_ping = counters_when(*tunnel, [](const TunnelStatsSnapshot& s) {
    return s.tx_packets >= 6 && s.rx_packets >= 6 && s.tx_bytes >= 6 * 84 && s.rx_bytes >= 6 * 84;
  });
  EXPECT_GE(after_ping.tx_packets, 6u);
  EXPECT_GE(after_ping.rx_packets, 6u);
  EXPECT_GE(after_ping.tx_bytes, 6u * 84);
  EXPECT_GE(after_ping.rx_bytes, 6u * 84);
  ASSERT_TRUE(after_ping.last_handshake_secs_ago);
  EXPECT_LE(*after_ping.last_handshake_secs_ago, 30u);

  std::vector<uint8_t> payload(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  const auto back = echo_through(ns_peer_, ns_ours_, payload);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload) << "the echoed megabyte differs";

  // Every byte went out and came back inside IP packets, so each side carried more than 1 MB.
  const auto after = counters_when(*tunnel, [&](const TunnelStatsSnapshot& s) {
    return s.tx_bytes > after_ping.tx_bytes + payload.size() &&
           s.rx_bytes > after_ping.rx_bytes + payload.size() &&
           s.tx_packets > after_ping.tx_packets + payload.size() / 1420;
  });
  EXPECT_GT(after.tx_bytes, after_ping.tx_bytes + payload.size());
  EXPECT_GT(after.rx_bytes, after_ping.rx_bytes + payload.size());
  EXPECT_GT(after.tx_packets, after_ping.tx_packets + payload.size() / 1420);

  tunnel->shutdown();
  EXPECT_EQ(tunnel->running_tasks(), 0u);
  tunnel.reset();
  EXPECT_EQ(open_fds_matching("/dev/net/tun"), 0u);
  EXPECT_EQ(thread_count(), threads_before);
  // The device is free again: a second attach (as a retry would make) succeeds.
  in_netns(ns_ours_, [&] {
    auto again = wg::TunDevice::attach(tun_);
    EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error());
  });
}

// A descriptor opened by someone else, with or without the virtio-net header: the tunnel works
// with what it gets (offloads where the header is, bare packets where not), and a megabyte
// crosses intact both ways.
TEST_F(Interop, AWrappedDescriptorWorksWithAndWithoutTheOffloadHeader) {
  for (bool vnet : {false, true}) {
    int fd = -1;
    in_netns(ns_ours_, [&] {
      fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq ifr{};
      ifr.ifr_flags =
          static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (vnet ? IFF_VNET_HDR : 0));
      std::memcpy(ifr.ifr_name, tun_.data(), tun_.size());
      if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        fd = -1;
      }
    });
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::unique_ptr<WgTunnel> t;
    std::string error;
    in_netns(ns_ours_, [&] {
      auto r = WgTunnel::start(config(), tun_, fd);
      if (r.ok())
        t = std::move(*r);
      else
        error = r.error();
    });
    ASSERT_TRUE(t) << error;
    must({"ip", "-n", ns_ours_, "addr", "replace", std::string(kOurTunAddr) + "/24", "dev", tun_});
    must({"ip", "-n", ns_ours_, "link", "set", tun_, "up", "mtu", "1420"});
    std::vector<uint8_t> payload(1 << 20);
    std::mt19937 rng(vnet ? 11 : 5);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const auto back = echo_through(ns_peer_, ns_ours_, payload);
    EXPECT_TRUE(back == payload) << "vnet " << vnet << ": the echoed megabyte differs";
    // Counted as IP packets of at most the MTU, however they were read or written.
    const auto stats = counters_when(*t, [&](const TunnelStatsSnapshot& s) {
      return s.tx_packets >= payload.size() / 1420 && s.rx_packets >= payload.size() / 1420;
    });
    EXPECT_GE(stats.tx_packets, payload.size() / 1420) << vnet;
    EXPECT_GE(stats.rx_packets, payload.size() / 1420) << vnet;
    EXPECT_LE(stats.tx_bytes, stats.tx_packets * 1420) << vnet;
    EXPECT_LE(stats.rx_bytes, stats.rx_packets * 1420) << vnet;
    t->shutdown();
    t.reset();
  }
}

TEST_F(Interop, WireguardGoCanStartTheNextHandshake) {
  auto tunnel = start_ours();
  ASSERT_TRUE(tunnel);
  // The peer forgets us and is told to initiate towards our UDP port: our engine answers.
  auto show = wg({"show", wg_if_, "endpoints"});
  ASSERT_EQ(show.status, 0);
  const size_t tab = show.output.find('\t');
  ASSERT_NE(tab, std::string::npos);
  const std::string endpoint = show.output.substr(tab + 1, show.output.find('\n') - tab - 1);
  ASSERT_EQ(wg({"set", wg_if_, "peer", our_keys_.public_key, "remove"}).status, 0);
  ASSERT_EQ(wg({"set", wg_if_, "peer", our_keys_.public_key, "preshared-key", dir_ + "/psk",
                "allowed-ips", "198.19.0.2/32", "endpoint", endpoint})
                .status,
            0);
  auto in = run(
      {"ip", "netns", "exec", ns_peer_, "ping", "-c", "3", "-i", "0.3", "-W", "3", kOurTunAddr});
  EXPECT_EQ(in.status, 0) << in.output;
  tunnel->shutdown();
}

TEST_F(Interop, PacketsSentToAVanishedPeerAreStillCounted) {
  zz::testing::LogCapture logs;
  auto tunnel = start_ours();
  ASSERT_TRUE(tunnel);
  zz::testing::stop(wg_pid_);  // the peer's port now answers with ICMP port unreachable
  wg_pid_ = -1;
  const auto before = TunnelStatsSnapshot::of(*tunnel->counters(), unix_now_secs());
  auto r = run(
      {"ip", "netns", "exec", ns_ours_, "ping", "-c", "5", "-i", "0.2", "-W", "1", kPeerTunAddr});
  EXPECT_NE(r.status, 0);
  const auto after = counters_when(*tunnel, [&](const TunnelStatsSnapshot& s) {
    return s.tx_packets >= before.tx_packets + 5 && s.tx_bytes >= before.tx_bytes + 5 * 84;
  });
  EXPECT_GE(after.tx_packets, before.tx_packets + 5);
  EXPECT_GE(after.tx_bytes, before.tx_bytes + 5 * 84);
  EXPECT_EQ(after.rx_packets, before.rx_packets);
  // The ICMP errors reach whichever of the send and the receive comes first; neither stops a task.
  EXPECT_TRUE(logs.has("UDP send error: Connection refused") ||
              logs.has("UDP recv error: Connection refused"))
      << logs.text();
  tunnel->shutdown();
  EXPECT_EQ(tunnel->running_tasks(), 0u);
}

// The queues a tunnel gets: as many as asked of a multi-queue device, one of a device made without
// multi-queue support (the kernel refuses it a multi-queue attach), and the tunnel runs on that
// one queue alone.
TEST_F(Interop, QueuesFollowTheDeviceAndASingleQueueDeviceStillCarriesTraffic) {
  struct Case {
    bool multi_queue;
    size_t asked;
    size_t got;
  } cases[] = {{true, 3, 3}, {true, 1, 1}, {false, 3, 1}};
  for (const Case& c : cases) {
    run({"ip", "-n", ns_ours_, "tuntap", "del", "dev", tun_, "mode", "tun", "multi_queue"});
    run({"ip", "-n", ns_ours_, "tuntap", "del", "dev", tun_, "mode", "tun"});
    std::vector<std::string> add{"ip", "-n", ns_ours_, "tuntap", "add", "dev", tun_, "mode", "tun"};
    if (c.multi_queue) add.push_back("multi_queue");
    must(add);
    in_netns(ns_ours_, [&] {
      auto q = wg::TunDevice::attach_queues(tun_, c.asked);
      ASSERT_TRUE(q.ok()) << q.error();
      EXPECT_EQ(q->size(), c.got) << c.multi_queue << " " << c.asked;
      for (const auto& d : *q) {
        EXPECT_EQ(d->multi_queue(), c.multi_queue);
        EXPECT_TRUE(d->vnet_header());  // every queue with the header the first one got
      }
    });
  }
  // The device left is the single-queue one: the tunnel falls back to it and carries a megabyte.
  auto tunnel = start_ours();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->queues(), 1u);
  EXPECT_EQ(tunnel->running_tasks(), 3u);
  std::vector<uint8_t> payload(1 << 20);
  std::mt19937 rng(3);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  EXPECT_TRUE(echo_through(ns_peer_, ns_ours_, payload) == payload);
  tunnel->shutdown();
}

// Several UDP flows from the peer's side at once, each numbered: every datagram arrives, each
// flow in its own order (the inbound writes are spread over the queues by flow), and every one
// was counted as one packet. Each sender keeps at most a window of its datagrams in flight, so
// that no queue on the way (the peer's, the veth's, ours) overflows however slow the machine;
// what is asserted then holds at any speed.
TEST_F(Interop, ManyFlowsInboundKeepTheirOrderAcrossQueues) {
  // A machine of two cores or fewer gets one queue by default; this test is about several. Set
  // before any thread starts; ctest runs each test in a process of its own.
  ::setenv("ZZ_TUNNEL_QUEUES", "4", 1);
  auto tunnel = start_ours();
  ASSERT_TRUE(tunnel);
  ASSERT_EQ(tunnel->queues(), 4u);
  constexpr int kFlows = 8;
  constexpr uint32_t kPerFlow = 3000;
  constexpr uint32_t kWindow = 16;  // 8 flows x 16 stay far below every queue's length
  // A flow that makes no progress for this long has lost a datagram (or the tunnel stopped).
  constexpr auto kStall = std::chrono::seconds(60);
  int rx = -1;
  in_netns(ns_ours_, [&] {
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6000);
    inet_pton(AF_INET, kOurTunAddr, &a.sin_addr);
    const int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  });
  ASSERT_GE(rx, 0);
  const auto before = TunnelStatsSnapshot::of(*tunnel->counters(), unix_now_secs());
  std::array<std::atomic<uint32_t>, kFlows> got{};
  std::atomic<bool> stop{false};
  std::array<uint32_t, kFlows> sent{};
  std::vector<std::thread> senders;
  for (int f = 0; f < kFlows; ++f)
    senders.emplace_back([&, f] {
      in_netns(ns_peer_, [&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_port = htons(static_cast<uint16_t>(7000 + f));
        bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(6000);
        inet_pton(AF_INET, kOurTunAddr, &dst.sin_addr);
        uint8_t msg[1000] = {};
        for (uint32_t n = 0; n < kPerFlow && !stop; ++n) {
          while (n - got[f].load() >= kWindow && !stop) usleep(200);
          msg[0] = static_cast<uint8_t>(f);
          std::memcpy(msg + 1, &n, sizeof n);
          if (sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
              static_cast<ssize_t>(sizeof msg))
            sent[f] = n + 1;
        }
        close(s);
      });
    });
  std::vector<int64_t> last(kFlows, -1);
  size_t out_of_order = 0, total = 0;
  timeval tv{1, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[2048];
  auto progress = std::chrono::steady_clock::now();
  while (total < size_t{kFlows} * kPerFlow) {
    const ssize_t n = recv(rx, buf, sizeof buf, 0);
    if (n <= 0) {
      if (std::chrono::steady_clock::now() - progress > kStall) break;
      continue;
    }
    if (n != 1000 || buf[0] >= kFlows) continue;
    uint32_t seq = 0;
    std::memcpy(&seq, buf + 1, sizeof seq);
    if (static_cast<int64_t>(seq) <= last[buf[0]]) ++out_of_order;
    last[buf[0]] = seq;
    got[buf[0]].fetch_add(1);
    ++total;
    progress = std::chrono::steady_clock::now();
  }
  stop = true;
  for (auto& t : senders) t.join();
  close(rx);
  EXPECT_EQ(out_of_order, 0u);
  for (int f = 0; f < kFlows; ++f) {
    EXPECT_EQ(sent[f], kPerFlow) << "flow " << f << " could not send all of its datagrams";
    EXPECT_EQ(got[f].load(), kPerFlow) << "flow " << f << " lost datagrams in the tunnel";
  }
  // Each datagram is one IP packet of 1,028 bytes; the counters see exactly what arrived (a
  // few more are allowed for stray packets of the namespaces, never fewer).
  const auto after = counters_when(*tunnel, [&](const TunnelStatsSnapshot& s) {
    return s.rx_packets - before.rx_packets >= total;
  });
  EXPECT_GE(after.rx_packets - before.rx_packets, total);
  EXPECT_LE(after.rx_packets - before.rx_packets, uint64_t{kFlows} * kPerFlow + 50);
  EXPECT_GE(after.rx_bytes - before.rx_bytes, total * 1028);
  tunnel->shutdown();
}

class Unanswered final : public base::time::BlockingClock {
 public:
  base::time::MonoTime now_mono() override { return t_; }
  void sleep(base::time::Duration d) override {
    t_ += std::chrono::duration_cast<base::time::MonoTime::duration>(d);
    ++sleeps;
  }
  int sleeps = 0;

 private:
  base::time::MonoTime t_{};
};

TEST_F(Interop, ServerThatNeverAnswersTimesOutAndReleasesTheDevice) {
  TunnelConfig c = config();
  c.endpoint.port = 9;  // nothing listens there
  const size_t threads_before = thread_count();
  Unanswered clock;
  std::string error;
  in_netns(ns_ours_, [&] {
    auto r = WgTunnel::start(c, tun_, std::nullopt, clock);
    if (!r.ok()) error = r.error();
  });
  EXPECT_EQ(error, "WireGuard handshake timed out after 25s \u2014 server may be unreachable");
  EXPECT_GE(clock.sleeps, 250);
  EXPECT_LE(clock.sleeps, 251);
  EXPECT_EQ(open_fds_matching("/dev/net/tun"), 0u);
  EXPECT_EQ(thread_count(), threads_before);
  // The retry of a connect attaches to the same device at once.
  in_netns(ns_ours_, [&] {
    auto again = wg::TunDevice::attach(tun_);
    EXPECT_TRUE(again.ok());
  });
}

TEST_F(Interop, StartFailuresNameTheirCause) {
  struct Case {
    std::optional<std::string> name;
    std::optional<int32_t> fd;
    std::string prefix;
  };
  const Case cases[] = {
      {std::nullopt, -3, "Invalid TUN fd: -3"},
      {std::nullopt, 0, "Failed to wrap TUN fd="},  // a copy of standard input: no TUN
      {std::string(40, 'x'), std::nullopt,
       "Failed to create TUN device: "},  // longer than a name may be
  };
  for (const Case& c : cases) {
    std::string error;
    const int fd = c.fd && *c.fd == 0 ? dup(0) : (c.fd ? *c.fd : -1);
    in_netns(ns_ours_, [&] {
      auto r = WgTunnel::start(config(), c.name, c.fd ? std::optional<int32_t>(fd) : std::nullopt);
      if (!r.ok()) error = r.error();
    });
    EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << error;
  }
  TunnelConfig v6 = config();
  v6.endpoint = SocketAddr{*parse_ip("fd00::1"), 51820};
  std::string error;
  in_netns(ns_ours_, [&] {
    auto r = WgTunnel::start(v6, tun_, std::nullopt);
    if (!r.ok()) error = r.error();
  });
  EXPECT_EQ(error.rfind("Failed to connect UDP to peer: ", 0), 0u) << error;
  EXPECT_EQ(open_fds_matching("/dev/net/tun"), 0u);
}

}  // namespace
}  // namespace zz::vpn
