// Our tunnel as a stand-alone peer for the throughput comparison: attaches to a TUN device of
// the current network namespace, completes the handshake, prints "ready", runs until standard
// input closes, then prints its counters as JSON and shuts down.
//
//   bench_tunnel_peer <tun-name> <private-key-file> <peer-public-key> <endpoint ip:port>
//   bench_tunnel_peer --listen <port> <tun-name> <private-key-file> <peer-public-key>
//
// The first form is the client: the device assembly the node's WgTunnel starts (the same queues,
// socket buffers, packet tasks, first initiation and receive check), waiting up to 25 s for the
// handshake. The second is a server for the ours-to-ours runs: it waits on the port for the
// client's first datagram, connects to its sender and then runs the same packet tasks (the engine
// answers the handshake). Only the device layer (wireguard/) is used, no node code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/json/value.h"
#include "wireguard/device/counters.h"
#include "wireguard/device/device.h"
#include "wireguard/device/tunables.h"
#include "wireguard/tun.h"

namespace {

using namespace wg::device;

bool read_keys(const char* priv_file, const char* pub_text, wg::Key& priv, wg::Key& pub) {
  std::string priv_text;
  std::ifstream(priv_file) >> priv_text;
  auto a = base::crypto::base64_decode(priv_text);
  auto b = base::crypto::base64_decode(pub_text);
  if (!a.ok() || a->size() != 32 || !b.ok() || b->size() != 32) return false;
  std::copy(a->begin(), a->end(), priv.begin());
  std::copy(b->begin(), b->end(), pub.begin());
  return true;
}

// "a.b.c.d:port" only: the bench's addresses are IPv4.
std::optional<sockaddr_in> parse_endpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

void wait_for_stdin_close() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

// As the node's tunnel sets them: larger buffers absorb bursts.
void enlarge_buffers(int fd) {
  const int big = 4 << 20;
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &big, sizeof big) != 0) {
      const int fallback = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      setsockopt(fd, SOL_SOCKET, fallback, &big, sizeof big);
    }
  }
}

// The counters in the form of the node's statistics snapshot.
std::string counters_json(const TunnelCounters& c) {
  base::json::Object o;
  o.set("txBytes", c.tx_bytes.load());
  o.set("rxBytes", c.rx_bytes.load());
  o.set("txPackets", c.tx_packets.load());
  o.set("rxPackets", c.rx_packets.load());
  o.set("handshakeComplete", c.handshake_complete.load());
  const uint64_t last = c.last_handshake.load(), now = unix_now_secs();
  o.set("lastHandshakeSecsAgo",
        last != 0 ? base::json::Value(now > last ? now - last : 0) : base::json::Value(nullptr));
  return base::json::write(o);
}

// Runs the packet tasks over the device's queues and the connected socket `fd` until standard
// input closes; the client waits for the handshake first.
int run(const char* tun_name, int fd, const wg::Key& priv, const wg::Key& pub, bool client) {
  auto queues = wg::TunDevice::attach_queues(tun_name, tun_queues());
  if (!queues.ok()) {
    std::cerr << "tun: " << queues.error() << "\n";
    close(fd);
    return 1;
  }
  std::vector<std::shared_ptr<wg::TunDevice>> shared_queues;
  for (auto& q : *queues) shared_queues.emplace_back(std::move(q));
  wg::PeerConfig pc;
  pc.static_private = priv;
  pc.peer_public = pub;
  // As the node's tunnel: every received packet's source checked against the peer's allowed
  // prefixes (all of IPv4, as a session's AllowedIPs = 0.0.0.0/0 gives).
  pc.allowed_sources = std::vector<wg::AllowedSource>{wg::AllowedSource{4, {}, 0}};
  TaskShared s;
  s.engine = std::make_shared<SharedEngine>(pc);
  s.socket = std::make_shared<UdpSocket>(fd);
  s.counters = std::make_shared<TunnelCounters>();
  s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
  s.device_name = tun_name;
  std::vector<std::unique_ptr<TaskHandle>> tasks;
  for (TaskStart& t : packet_tasks(s, shared_queues)) tasks.push_back(spawn(std::move(t)));
  std::cerr << "queues: " << shared_queues.size() << "\n";
  auto stop = [&] {
    s.cancel->cancel();
    for (auto& t : tasks) t->join_for(std::chrono::seconds(5));
  };
  if (client) {
    initiate_handshake(*s.engine, *s.socket);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!s.counters->handshake_complete.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::cerr << "handshake timed out\n";
        stop();
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::cout << "ready" << std::endl;
  wait_for_stdin_close();
  std::cout << counters_json(*s.counters) << std::endl;
  stop();
  return 0;
}

int serve(int port, const char* tun_name, const wg::Key& priv, const wg::Key& pub) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  enlarge_buffers(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::cerr << "bind: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;
  // The client's first datagram names it; it stays queued for the inbound task.
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  char peek[1];
  if (recvfrom(fd, peek, sizeof peek, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
               &from_len) < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
    std::cerr << "first datagram: " << std::strerror(errno) << "\n";
    return 1;
  }
  return run(tun_name, fd, priv, pub, false);
}

int connect_to(const char* tun_name, const sockaddr_in& peer, const wg::Key& priv,
               const wg::Key& pub) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    std::cerr << "socket: " << std::strerror(errno) << "\n";
    return 1;
  }
  enlarge_buffers(fd);
  return run(tun_name, fd, priv, pub, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--listen") {
    wg::Key priv{}, pub{};
    if (!read_keys(argv[4], argv[5], priv, pub)) {
      std::cerr << "bad key\n";
      return 2;
    }
    return serve(std::atoi(argv[2]), argv[3], priv, pub);
  }
  if (argc != 5) {
    std::cerr << "usage: " << argv[0]
              << " <tun-name> <private-key-file> <peer-public-key> <endpoint>\n"
              << "       " << argv[0]
              << " --listen <port> <tun-name> <private-key-file> <peer-public-key>\n";
    return 2;
  }
  wg::Key priv{}, pub{};
  auto endpoint = parse_endpoint(argv[4]);
  if (!read_keys(argv[2], argv[3], priv, pub) || !endpoint) {
    std::cerr << "bad key or endpoint\n";
    return 2;
  }
  return connect_to(argv[1], *endpoint, priv, pub);
}
