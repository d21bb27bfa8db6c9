#pragma once
// The physical network's own name servers, taken before the VPN points the system's resolver
// into the tunnel: split-tunnel probes must ask them, over the physical interface, to measure
// the user's own network's DNS.
#include <string>
#include <string_view>
#include <vector>

#include "src/vpn/net.h"

namespace zz::vpn {

// The "nameserver" addresses of a resolver configuration text, in order, at most three (as the
// system resolver reads them). Each is parsed strictly as an IPv4 or IPv6 address; anything
// else on such a line (a zone id, a name, trailing words) leaves that line out.
std::vector<IpAddr> resolv_conf_servers(std::string_view text);

// Which of them a query bound to the physical interface can reach: loopback and unspecified
// addresses are this machine's own (a local stub or cache forwards through the routing table,
// so through the tunnel) and are left out.
std::vector<IpAddr> usable_physical_servers(const std::vector<IpAddr>& servers);

// The physical resolvers from the system's resolver file and, where that names only a local
// stub, the resolver daemon's own file of upstream servers (`resolved_conf`, its
// /run/systemd/resolve/resolv.conf). Empty when none is known.
std::vector<std::string> physical_resolvers(std::string_view resolv_conf,
                                            std::string_view resolved_conf);

// The same, read from /etc/resolv.conf and /run/systemd/resolve/resolv.conf. Blocking.
std::vector<std::string> read_physical_resolvers();

}  // namespace zz::vpn
