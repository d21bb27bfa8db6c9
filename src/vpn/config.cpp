/*
 * Turns a VPN session's fields and its WG config text into a TunnelConfig. parse_tunnel_config
 * handles the two required keys, the endpoint and the client address in that order and returns the
 * first error; the preshared key, DNS servers and allowed IPs are optional and their absence is no
 * error. The extract functions read the config through scan, which looks at lines without regard
 * to sections, and split lists with for_each_item. select_ipv4_dns is a separate step that narrows
 * a server list to IPv4.
 */
#include "src/vpn/config.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log/log.h"
#include "src/vpn/keys.h"

namespace zz::vpn {
namespace {

constexpr std::string_view kConfigTarget = "vavezu_zorov_edo_zoz::vpn::config";
constexpr std::string_view kVpnTarget = "vavezu_zorov_edo_zoz::vpn";

// The result is a view into the argument, and is empty when there is nothing but white space.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Runs `take` on the value of each line that starts with `key` and then "="; a line that starts
// with the key but has no "=" after it ends the search.
template <class Take>
auto scan(std::string_view config, std::string_view key, Take take)
    -> decltype(take(std::string_view{})) {
  size_t pos = 0;
  while (pos <= config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line =
        config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a further newline pos goes one past the size, which ends the loop after this last
    // line.
    pos = nl == std::string_view::npos ? config.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // The match is case-sensitive, so "dns = ..." is passed over when the key is "DNS".
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    // With only blanks left the search gives npos; the min turns that into the size, since substr
    // throws on a start past the end.
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    // A line whose value `take` rejects does not end the search. The first accepted line wins, and
    // later lines with the same key are not merged into it.
    if (auto r = take(trim(rest.substr(1)))) return r;
  }
  return std::nullopt;
}

// Calls `f` on each trimmed item until it returns false. Empty items are passed too: "a,,b" gives
// three calls and an empty value gives one.
template <class F>
void for_each_item(std::string_view value, F f) {
  size_t pos = 0;
  for (;;) {
    const size_t comma = value.find(',', pos);
    if (!f(trim(value.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos))))
      return;
    if (comma == std::string_view::npos) return;
    pos = comma + 1;
  }
}

// `invalid` is a prefix put before the decoder's own error; `wrong_length` is the whole message.
base::Result<Key32> decode_key(std::string_view text, const char* invalid,
                               const char* wrong_length) {
  auto bytes = base64_decode(text);
  if (!bytes.ok()) return base::err(std::string(invalid) + bytes.error());
  if (bytes->size() != 32) return base::err(wrong_length);
  Key32 k;
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}

std::string join(const std::vector<IpAddr>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + list[i].to_string();
  return s + "]";
}

}  // namespace

const std::vector<IpAddr>& default_dns() {
  static const std::vector<IpAddr> d{IpAddr::v4(1, 1, 1, 1), IpAddr::v4(8, 8, 8, 8)};
  return d;
}

// Items that are not IP addresses, such as search domains, are skipped, and both address families
// are kept. A line without one address counts as absent, so that the caller can fall back to the
// defaults.
std::optional<std::vector<IpAddr>> extract_dns_from_config(std::string_view config) {
  return scan(config, "DNS", [](std::string_view value) -> std::optional<std::vector<IpAddr>> {
    std::vector<IpAddr> out;
    for_each_item(value, [&](std::string_view item) {
      if (auto ip = parse_ip(item); ip.ok()) out.push_back(*ip);
      return true;
    });
    if (out.empty()) return std::nullopt;
    return out;
  });
}

// Takes the first item containing a dot as the IPv4 address, with its prefix still attached. The
// result points into `config`, which must outlive it.
std::optional<std::string_view> extract_address_from_config(std::string_view config) {
  return scan(config, "Address", [](std::string_view value) -> std::optional<std::string_view> {
    std::optional<std::string_view> found;
    for_each_item(value, [&](std::string_view item) {
      if (item.find('.') == std::string_view::npos) return true;
      found = item;
      return false;
    });
    return found;
  });
}

// Keeps both families; parse_tunnel_config drops the IPv6 networks.
std::optional<std::vector<IpNet>> extract_allowed_ips_from_config(std::string_view config) {
  return scan(config, "AllowedIPs",
              [](std::string_view value) -> std::optional<std::vector<IpNet>> {
                std::vector<IpNet> out;
                for_each_item(value, [&](std::string_view item) {
                  if (auto net = parse_ip_net(item); net.ok()) out.push_back(*net);
                  return true;
                });
                if (out.empty()) return std::nullopt;
                return out;
              });
}

// A value that does not decode to 32 bytes is treated as absent, whereas a bad private or server
// key is an error. The log line tells that a key was found, never its content.
std::optional<Key32> extract_preshared_key_from_config(std::string_view config) {
  return scan(config, "PresharedKey", [](std::string_view value) -> std::optional<Key32> {
    auto bytes = base64_decode(value);
    if (!bytes.ok() || bytes->size() != 32) return std::nullopt;
    base::log::get(kConfigTarget)->info("PresharedKey extracted from WG config");
    Key32 k;
    std::memcpy(k.data(), bytes->data(), 32);
    return k;
  });
}

base::Result<std::vector<SocketAddr>> SystemResolver::resolve(std::string_view host_and_port) {
  // Splits at the last colon, because an IPv6 host has colons of its own.
  const size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return base::err("invalid socket address");
  const std::string host(host_and_port.substr(0, colon));
  const std::string port(host_and_port.substr(colon + 1));
  // getaddrinfo takes "99999" as 34463 and "domain" as 53: only a decimal 16-bit port counts.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    return base::err("invalid port number");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::err(gai_strerror(rc));
  std::vector<SocketAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SocketAddr a;
    if (ai->ai_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      // The address bytes are already in network order and are copied as they stand; only the port
      // needs converting.
      std::memcpy(a.ip.bytes.data(), &s->sin_addr, 4);
      a.port = ntohs(s->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      a.ip.v6 = true;
      std::memcpy(a.ip.bytes.data(), &s->sin6_addr, 16);
      a.port = ntohs(s->sin6_port);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// The resolver is used only when the endpoint is not a literal address and port, and the call then
// waits for its answer.
base::Result<TunnelConfig> parse_tunnel_config(const WgSessionFields& session,
                                               std::string_view client_private_key,
                                               EndpointResolver& resolver) {
  TunnelConfig c;
  auto priv = decode_key(client_private_key,
                         "Invalid client private key: ", "Client private key must be 32 bytes");
  if (!priv.ok()) return std::move(priv).take_error();
  c.private_key = *priv;
  auto pub = decode_key(session.server_public_key,
                        "Invalid server public key: ", "Server public key must be 32 bytes");
  if (!pub.ok()) return std::move(pub).take_error();
  c.peer_public_key = *pub;

  auto log = base::log::get(kConfigTarget);
  if (auto literal = parse_socket_addr(session.endpoint)) {
    c.endpoint = *literal;
  } else {
    log->info("Resolving VPN endpoint hostname: {}", session.endpoint);
    auto found = resolver.resolve(session.endpoint);
    if (!found.ok())
      return base::err("Cannot resolve endpoint '" + session.endpoint + "': " + found.error());
    bool have = false;
    // The first IPv4 address in the resolver's order is taken; the others are not kept as
    // alternatives.
    for (const SocketAddr& a : *found)
      if (a.ip.is_v4()) {
        c.endpoint = a;
        have = true;
        break;
      }
    if (!have) return base::err("No IPv4 addresses found for endpoint '" + session.endpoint + "'");
  }
  log->info("VPN peer endpoint resolved: {} \u2192 {}", session.endpoint, c.endpoint.to_string());

  std::string_view address_text;
  // The session's own address field wins over the Address line. Either way the text is a view into
  // `session`, which outlives its use here.
  if (session.client_address) {
    address_text = *session.client_address;
  } else if (auto from_config = extract_address_from_config(session.config)) {
    address_text = *from_config;
  } else {
    return base::err("No client address in session response or WG config");
  }

  const size_t slash = address_text.find('/');
  const std::string_view host = address_text.substr(0, slash);
  // An address without a slash is a single host.
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    std::string_view digits = address_text.substr(slash + 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // An unsigned 8-bit decimal: leading zeros allowed, anything else (or over 255) means 32.
    bool ok = !digits.empty();
    unsigned v = 0;
    for (char ch : digits) {
      // The limit is tested at every digit, so v is at most 255 before each step and cannot
      // overflow. "/024" gives 24; "/300" fails at its third digit and leaves the prefix at 32.
      if (ch < '0' || ch > '9' || (v = v * 10 + static_cast<unsigned>(ch - '0')) > 255) {
        ok = false;
        break;
      }
    }
    if (ok && v <= 255) prefix = v;
  }
  // The address is judged first: an IPv6 address with its /64 is reported as the wrong kind of
  // address, not as a prefix that is too long.
  auto ip = parse_ipv4(host);
  if (!ip.ok())
    return base::err("Invalid client address '" + std::string(host) + "': " + ip.error());
  // Values from 33 to 255 were kept above and are refused here, as is 0: "/64" is an error
  // although "/300" became 32.
  if (prefix == 0 || prefix > 32)
    return base::err("Invalid CIDR prefix /" + std::to_string(prefix) + " in client address");
  c.address = *ip;
  c.prefix_len = static_cast<uint8_t>(prefix);

  c.preshared_key = extract_preshared_key_from_config(session.config);
  if (auto dns = extract_dns_from_config(session.config)) {
    // IPv6 servers stay in this list; select_ipv4_dns is what removes them.
    c.dns_servers = std::move(*dns);
  } else {
    c.dns_servers = default_dns();
  }
  if (auto allowed = extract_allowed_ips_from_config(session.config)) {
    // A line that names only IPv6 networks leaves the list empty, while a missing line leaves the
    // value TunnelConfig starts with.
    c.allowed_ips.clear();
    for (const IpNet& n : *allowed)
      if (n.ip.is_v4()) c.allowed_ips.push_back(n);
  }
  // Set for every tunnel; a keepalive in the config text is not read.
  c.keepalive = 25;
  return c;
}

std::vector<IpAddr> select_ipv4_dns(const std::vector<IpAddr>& servers) {
  std::vector<IpAddr> v4;
  for (const IpAddr& a : servers)
    if (a.is_v4()) v4.push_back(a);
  auto log = base::log::get(kVpnTarget);
  if (v4.empty()) {
    log->warn("No IPv4 DNS servers in config, using defaults (1.1.1.1, 8.8.8.8)");
    v4 = default_dns();
  }
  log->info("DNS servers for VPN (IPv4 only): {}", join(v4));
  return v4;
}

}  // namespace zz::vpn
