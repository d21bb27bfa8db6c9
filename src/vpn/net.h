#pragma once
// IP and socket addresses as typed values, with strict parsers: nothing from the service is
// carried around as unparsed text.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zz::vpn {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IpAddr{false, {a, b, c, d}};
  }
  bool is_v4() const { return !v6; }
  std::string to_string() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  // "1.2.3.4:51820" or "[fd00::1]:51820".
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// An address prefix: "198.19.0.0/24", "fd00::/64".
struct IpNet {
  IpAddr ip;
  uint8_t prefix = 0;
  std::string to_string() const;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};

// A dotted quad: four decimal parts 0-255, no leading zeros, nothing else.
base::Result<IpAddr> parse_ipv4(std::string_view text);
// An IPv4 dotted quad or an IPv6 address in its text forms.
base::Result<IpAddr> parse_ip(std::string_view text);
// "ipv4:port" or "[ipv6]:port"; nullopt when the whole text is not such a literal.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// ADDRESS "/" PREFIX, the prefix decimal, at most 32 (IPv4) or 128 (IPv6); a bare address is
// the whole-length prefix.
base::Result<IpNet> parse_ip_net(std::string_view text);

sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len);

}  // namespace zz::vpn
