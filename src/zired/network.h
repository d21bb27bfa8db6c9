#pragma once
// Whether the machine has a network to measure through, asked of the system itself (its routing
// table and its resolver configuration), never guessed from how quickly lookups fail. A turn
// taken without one measures nothing: failures there say nothing about the targets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zz::zired::engine {

class Network {
 public:
  virtual ~Network() = default;
  // Blocking. Why the machine is offline ("no default route"), none when it has a way out.
  virtual std::optional<std::string> offline_reason() = 0;
};

// The kernel's routing table, read over rtnetlink.
class SystemNetwork final : public Network {
 public:
  std::optional<std::string> offline_reason() override;
};

// Names of the interfaces that carry a usable default route (IPv4 or IPv6, any table): unicast,
// link not down, loopback left out. An error when the routing table cannot be read.
base::Result<std::vector<std::string>> default_route_interfaces();

// The name servers of a resolver configuration text ("nameserver" lines, at most three, as the
// system resolver reads them); none given means the system's default, 127.0.0.1.
std::vector<std::string> nameservers_of(std::string_view resolv_conf);

// Whether a query to this server could leave at all: the kernel has a route to it, and when it
// is one of this machine's own addresses, a UDP socket is bound to its port there. A server
// that passes may still time out or fail: that is a measurement, not an offline machine.
bool nameserver_reachable(const std::string& address, std::uint16_t port = 53);

// Any server of /etc/resolv.conf reachable in that sense.
bool any_nameserver_reachable();

}  // namespace zz::zired::engine
