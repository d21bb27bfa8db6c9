#pragma once
// The tunnel's inputs, parsed from the service's session reply and the connection's own key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/vpn/net.h"

namespace zz::vpn {

using Key32 = std::array<uint8_t, 32>;

struct TunnelConfig {
  std::vector<IpAddr> dns_servers;
  Key32 private_key{};
  Key32 peer_public_key{};
  SocketAddr endpoint;
  IpAddr address;  // IPv4
  uint8_t prefix_len = 32;
  uint16_t keepalive = 25;
  std::optional<Key32> preshared_key;
  // The prefixes the server may send from (cryptokey routing): the IPv4 entries of the
  // configuration's AllowedIPs, or all of IPv4 when it has none (and in a configuration built
  // by hand). The tunnel has no IPv6 address, so no IPv6 source is ever allowed.
  std::vector<IpNet> allowed_ips = {IpNet{IpAddr::v4(0, 0, 0, 0), 0}};
  // The interface the tunnel's datagrams are bound to (the one that carried the default route
  // at connect), so that they never follow the tunnel's own routes; none: unbound.
  std::optional<std::string> bind_device = std::nullopt;
};

// 1.1.1.1, then 8.8.8.8.
const std::vector<IpAddr>& default_dns();

// The four texts of the reply's `wg` record that the tunnel is built from.
struct WgSessionFields {
  std::string server_public_key;
  std::string endpoint;
  std::optional<std::string> client_address;
  std::string config;
};

// Host-and-port name lookup; blocking (the caller runs it where blocking is allowed).
class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  // Every address the lookup returned, in order, or the lookup's error description.
  virtual base::Result<std::vector<SocketAddr>> resolve(std::string_view host_and_port) = 0;
};

// getaddrinfo over UDP.
class SystemResolver final : public EndpointResolver {
 public:
  base::Result<std::vector<SocketAddr>> resolve(std::string_view host_and_port) override;
};

base::Result<TunnelConfig> parse_tunnel_config(const WgSessionFields& session,
                                               std::string_view client_private_key,
                                               EndpointResolver& resolver);

std::optional<std::vector<IpAddr>> extract_dns_from_config(std::string_view config);
std::optional<std::string_view> extract_address_from_config(std::string_view config);
std::optional<Key32> extract_preshared_key_from_config(std::string_view config);
// The prefixes of the first "AllowedIPs" line that has any that parse; items that do not parse
// are dropped.
std::optional<std::vector<IpNet>> extract_allowed_ips_from_config(std::string_view config);

// The IPv4 servers of the list, or the defaults when it has none; logs the choice.
std::vector<IpAddr> select_ipv4_dns(const std::vector<IpAddr>& servers);

}  // namespace zz::vpn
