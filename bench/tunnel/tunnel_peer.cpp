// Our tunnel as a stand-alone peer for the throughput comparison: attaches to a TUN device of
// the current network namespace, completes the handshake, prints "ready", runs until standard
// input closes, then prints its counters as JSON and shuts down.
//
//   bench_tunnel_peer <tun-name> <private-key-file> <peer-public-key> <endpoint ip:port>
//   bench_tunnel_peer --listen <port> <tun-name> <private-key-file> <peer-public-key>
//
// The first form is the client exactly as the node runs it. The second is a server for the
// ours-to-ours runs: it waits on the port for the client's first datagram, connects to its
// sender and then runs the same packet tasks (the engine answers the handshake).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/json/value.h"
#include "src/vpn/keys.h"
#include "src/vpn/packet_tasks.h"
#include "src/vpn/tunnel.h"

namespace {

using namespace zz::vpn;

bool read_keys(const char* priv_file, const char* pub_text, wg::Key& priv, wg::Key& pub) {
  std::string priv_text;
  std::ifstream(priv_file) >> priv_text;
  auto a = base64_decode(priv_text);
  auto b = base64_decode(pub_text);
  if (!a.ok() || a->size() != 32 || !b.ok() || b->size() != 32) return false;
  std::copy(a->begin(), a->end(), priv.begin());
  std::copy(b->begin(), b->end(), pub.begin());
  return true;
}

void wait_for_stdin_close() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

int serve(int port, const char* tun_name, const wg::Key& priv, const wg::Key& pub) {
  auto tun = create_or_wrap_tun(std::string(tun_name), std::nullopt);
  if (!tun.ok()) {
    std::cerr << "tun: " << tun.error() << "\n";
    return 1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 4 << 20;
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    setsockopt(fd, SOL_SOCKET, opt, &big, sizeof big);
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
  wg::PeerConfig pc;
  pc.static_private = priv;
  pc.peer_public = pub;
  TaskShared s;
  s.engine = std::make_shared<SharedEngine>(pc);
  s.socket = std::make_shared<UdpSocket>(fd);
  s.counters = std::make_shared<TunnelCounters>();
  s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
  s.device_name = tun_name;
  std::vector<std::thread> threads;
  for (TaskStart& t : packet_tasks(s, tun->queues))
    threads.emplace_back(t.body, std::move(t.shared));
  std::cerr << "queues: " << tun->queues.size() << "\n";
  std::cout << "ready" << std::endl;
  wait_for_stdin_close();
  s.cancel->cancel();
  for (auto& t : threads) t.join();
  std::cout << base::json::write(TunnelStatsSnapshot::of(*s.counters, unix_now_secs()).to_json())
            << std::endl;
  return 0;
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
  TunnelConfig c;
  auto endpoint = parse_socket_addr(argv[4]);
  if (!read_keys(argv[2], argv[3], c.private_key, c.peer_public_key) || !endpoint) {
    std::cerr << "bad key or endpoint\n";
    return 2;
  }
  c.endpoint = *endpoint;
  c.address = IpAddr::v4(198, 19, 0, 2);
  auto t = WgTunnel::start(c, std::string(argv[1]), std::nullopt);
  if (!t.ok()) {
    std::cerr << t.error() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  wait_for_stdin_close();
  std::cout << base::json::write(
                   TunnelStatsSnapshot::of(*(*t)->counters(), unix_now_secs()).to_json())
            << std::endl;
  (*t)->shutdown();
  return 0;
}
