/*
 * Turns address text into fixed-size binary values and back, and into the sockaddr form that
 * socket calls take. The parsers build on one another: the prefix parser goes through the general
 * address parser, which tries the dotted quad first, while the socket address parser picks the
 * IPv4 or IPv6 route by a leading bracket. Bytes are held in network order throughout, so they are
 * copied to and from system structures unswapped; only the port needs converting.
 */
#include "src/vpn/net.h"

#include <arpa/inet.h>

#include <cstring>

namespace zz::vpn {

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  const std::string host = ip.to_string();
  return (ip.v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

base::Result<IpAddr> parse_ipv4(std::string_view text) {
  IpAddr a;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return base::err("invalid IPv4 address syntax");
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less. In "1234.0.0.1" the part ends at
    // 123, and the 4 then fails the check for a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
      return base::err("invalid IPv4 address syntax");
    a.bytes[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return base::err("invalid IPv4 address syntax");
  return a;
}

base::Result<IpAddr> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text); v4.ok()) return v4;
  // The length limit leaves room in buf for the terminating zero that inet_pton needs, since a
  // string_view need not have one.
  if (text.find(':') == std::string_view::npos || text.size() >= INET6_ADDRSTRLEN)
    return base::err("invalid IP address syntax");
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IpAddr a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return base::err("invalid IP address syntax");
  return a;
}

base::Result<IpNet> parse_ip_net(std::string_view text) {
  const size_t slash = text.find('/');
  // Without a slash, substr takes the whole text, so a bare address is parsed here too.
  auto ip = parse_ip(text.substr(0, slash));
  if (!ip.ok()) return std::move(ip).take_error();
  const unsigned max = ip->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return IpNet{*ip, static_cast<uint8_t>(max)};
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return base::err("invalid prefix length");
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::err("invalid prefix length");
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return base::err("invalid prefix length");
  return IpNet{*ip, static_cast<uint8_t>(n)};
}

std::string IpNet::to_string() const {
  return ip.to_string() + "/" + std::to_string(prefix);
}

namespace {
std::optional<uint16_t> parse_port(std::string_view s) {
  // Five digits reach at most 99999, so v cannot overflow before the range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}
}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    auto ip = parse_ip(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip.ok() || !ip->v6 || !port) return std::nullopt;
    return SocketAddr{*ip, *port};
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // An unbracketed IPv6 text such as "fd00::1:80" splits at its last colon and fails here, as
  // "fd00::1" is no dotted quad.
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip.ok() || !port) return std::nullopt;
  return SocketAddr{*ip, *port};
}

sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.bytes.data(), 16);
    // The caller passes len on with the storage; it is the size of the family's own structure, not
    // of sockaddr_storage.
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

}  // namespace zz::vpn
