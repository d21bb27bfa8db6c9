// Our tunnel as a stand-alone peer for the throughput comparison: attaches to a TUN device of
// the current network namespace, completes the handshake, prints "ready", runs until standard
// input closes, then prints its counters as JSON and shuts down.
//
//   bench_tunnel_peer <tun-name> <private-key-file> <peer-public-key> <endpoint ip:port>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "base/json/value.h"
#include "src/vpn/keys.h"
#include "src/vpn/tunnel.h"

int main(int argc, char** argv) {
  using namespace zz::vpn;
  if (argc != 5) {
    std::cerr << "usage: " << argv[0]
              << " <tun-name> <private-key-file> <peer-public-key> <endpoint>\n";
    return 2;
  }
  std::string priv_text;
  std::ifstream(argv[2]) >> priv_text;
  auto priv = base64_decode(priv_text);
  auto pub = base64_decode(argv[3]);
  auto endpoint = parse_socket_addr(argv[4]);
  if (!priv.ok() || priv->size() != 32 || !pub.ok() || pub->size() != 32 || !endpoint) {
    std::cerr << "bad key or endpoint\n";
    return 2;
  }
  TunnelConfig c;
  std::copy(priv->begin(), priv->end(), c.private_key.begin());
  std::copy(pub->begin(), pub->end(), c.peer_public_key.begin());
  c.endpoint = *endpoint;
  c.address = IpAddr::v4(198, 19, 0, 2);
  auto t = WgTunnel::start(c, std::string(argv[1]), std::nullopt);
  if (!t.ok()) {
    std::cerr << t.error() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  std::cout << base::json::write(
                   TunnelStatsSnapshot::of(*(*t)->counters(), unix_now_secs()).to_json())
            << std::endl;
  (*t)->shutdown();
  return 0;
}
