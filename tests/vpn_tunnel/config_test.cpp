/*
 * Checks how a VPN session reply becomes a tunnel configuration, and the key, address and DNS
 * helpers around that step. The parsing tests fill a Fixture with a valid session, change what
 * they are about, call parse() and compare the resulting fields or the error text. Host names are
 * answered from a table in TableResolver, apart from one check that hands the system resolver a
 * name without a port. The later tests call the line extractors, DNS selection, key generation,
 * Base64 and address parsers directly. Log lines are checked too, so a LogCapture has to exist
 * before the parsing it observes.
 */
#include "src/vpn/config.h"

#include <gtest/gtest.h>

#include <map>

#include "src/vpn/keys.h"
#include "tests/vpn_tunnel/log_capture.h"
#include "wireguard/crypto.h"

namespace zz::vpn {
namespace {

using zz::testing::LogCapture;

// Answers lookups from a table and records what it was asked.
class TableResolver final : public EndpointResolver {
 public:
  std::map<std::string, base::Result<std::vector<SocketAddr>>> answers;
  std::vector<std::string> asked;
  // The question is recorded before the table is searched, so failed lookups show up in asked too.
  // The table is keyed by the whole host:port text.
  base::Result<std::vector<SocketAddr>> resolve(std::string_view q) override {
    asked.emplace_back(q);
    auto it = answers.find(std::string(q));
    if (it == answers.end()) return base::err("no such host");
    return it->second;
  }
};

// Base64 of equal bytes. Different fill values let a test tell which key ended up where; sizes
// other than 32 make keys that decode but have the wrong length.
std::string key_of(size_t bytes, uint8_t fill = 7) {
  std::vector<uint8_t> k(bytes, fill);
  return base64_encode(k.data(), k.size());
}

struct Fixture {
  // The server key is filled with 9 and the client key with 3, so swapping them would show. The
  // last field, the configuration text, starts empty, which leaves the parser's defaults in force.
  WgSessionFields session{key_of(32, 9), "198.18.5.5:51820", std::string("10.66.0.7/24"), ""};
  std::string client_key = key_of(32, 3);
  TableResolver resolver;
  base::Result<TunnelConfig> parse() { return parse_tunnel_config(session, client_key, resolver); }
};

TEST(ParseTunnelConfig, BuildsEveryFieldFromALiteralEndpoint) {
  LogCapture logs;
  Fixture f;
  f.session.config =
      "[Interface]\nDNS = 10.64.0.1, corp.example\nPresharedKey = " + key_of(32, 5) + "\n";
  auto c = f.parse();
  ASSERT_TRUE(c.ok()) << c.error();
  Key32 three;
  three.fill(3);
  EXPECT_EQ(c->private_key, three);
  EXPECT_EQ(c->peer_public_key[0], 9);
  EXPECT_EQ(c->endpoint.to_string(), "198.18.5.5:51820");
  EXPECT_EQ(c->address.to_string(), "10.66.0.7");
  EXPECT_EQ(c->prefix_len, 24);
  // Nothing in the input sets this: 25 is the parser's own value.
  EXPECT_EQ(c->keepalive, 25);
  ASSERT_TRUE(c->preshared_key);
  EXPECT_EQ((*c->preshared_key)[0], 5);
  ASSERT_EQ(c->dns_servers.size(), 1u);
  EXPECT_EQ(c->dns_servers[0].to_string(), "10.64.0.1");
  EXPECT_TRUE(f.resolver.asked.empty());
  EXPECT_TRUE(logs.has("VPN peer endpoint resolved: 198.18.5.5:51820 \u2192 198.18.5.5:51820"));
  EXPECT_TRUE(logs.has("PresharedKey extracted from WG config"));
  EXPECT_FALSE(logs.has("Resolving VPN endpoint hostname"));
}

// The sources the server may send from: the IPv4 entries of AllowedIPs (the tunnel has no IPv6
// address), all of IPv4 without the line, nothing at all with an IPv6-only line.
TEST(ParseTunnelConfig, AllowedSourcesAreTheIpv4EntriesOfAllowedIps) {
  struct Case {
    std::string config;
    std::vector<std::string> allowed;
  };
  for (const Case& c : {
           Case{"", {"0.0.0.0/0"}},
           Case{"[Peer]\nAllowedIPs = 0.0.0.0/0\n", {"0.0.0.0/0"}},
           Case{"[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n", {"0.0.0.0/0"}},
           Case{"AllowedIPs = 198.19.0.0/24,198.18.3.1 , fd00::/8\n",
                {"198.19.0.0/24", "198.18.3.1/32"}},
           Case{"AllowedIPs = ::/0\n", {}},
           Case{"AllowedIPs = nonsense, 10.0.0.0/33\nAllowedIPs = 10.1.0.0/16\n", {"10.1.0.0/16"}},
       }) {
    SCOPED_TRACE(c.config);
    Fixture f;
    f.session.config = c.config;
    auto t = f.parse();
    ASSERT_TRUE(t.ok()) << t.error();
    std::vector<std::string> got;
    for (const IpNet& n : t->allowed_ips) got.push_back(n.to_string());
    EXPECT_EQ(got, c.allowed);
    EXPECT_FALSE(t->bind_device) << "the manager binds it, not the reply";
  }
}

TEST(NetParsers, IpNets) {
  // Prefixes here are plain digits up to 32 or 128, depending on the family; a sign or a form such
  // as 0008 is refused. The client address further down is read more leniently and may end in /+8
  // or /008.
  for (std::string_view bad : {"", "/24", "10.0.0.0/", "10.0.0.0/33", "fd00::/129", "10.0.0.0/+8",
                               "10.0.0.0/8/8", "10.0.0/8", "10.0.0.0/0008"})
    EXPECT_FALSE(parse_ip_net(bad).ok()) << bad;
  EXPECT_EQ(parse_ip_net("10.0.0.0/8")->to_string(), "10.0.0.0/8");
  EXPECT_EQ(parse_ip_net("10.0.0.1")->to_string(), "10.0.0.1/32");
  EXPECT_EQ(parse_ip_net("fd00::/64")->to_string(), "fd00::/64");
  EXPECT_EQ(parse_ip_net("fd00::1")->prefix, 128);
}

TEST(ParseTunnelConfig, KeyErrorsInStepOrder) {
  struct Case {
    std::string client, server, error;
  };
  // Symbol 32 at offset 3 is the space in "not base64!". A 32-byte key takes 43 symbols plus one
  // =, so cutting it to 43 characters fails on length.
  const Case cases[] = {
      {"not base64!", key_of(32), "Invalid client private key: Invalid symbol 32, offset 3."},
      {key_of(31), key_of(32), "Client private key must be 32 bytes"},
      {key_of(32), "AAA", "Invalid server public key: Invalid input length."},
      {key_of(32), key_of(31), "Server public key must be 32 bytes"},
      // The last symbol of a 32-byte key carries two spare bits that must be zero.
      {key_of(32), key_of(32).substr(0, 42) + "B=", "Invalid server public key: "},
      {key_of(32), key_of(32).substr(0, 43), "Invalid server public key: Invalid input length."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.client_key = c.client;
    f.session.server_public_key = c.server;
    auto r = f.parse();
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
  }
}

TEST(ParseTunnelConfig, HostNameEndpoints) {
  LogCapture logs;
  Fixture f;
  f.session.endpoint = "vpn.test:51820";
  // The IPv6 answer stands first and must be passed over without failing the parse.
  f.resolver.answers.emplace("vpn.test:51820",
                             std::vector<SocketAddr>{{*parse_ip("fd00::5"), 51820},
                                                     {IpAddr::v4(198, 18, 9, 9), 51820},
                                                     {IpAddr::v4(198, 18, 9, 10), 51820}});
  auto c = f.parse();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->endpoint.to_string(), "198.18.9.9:51820");  // the first IPv4 one
  EXPECT_TRUE(logs.has("Resolving VPN endpoint hostname: vpn.test:51820"));
  EXPECT_TRUE(logs.has("VPN peer endpoint resolved: vpn.test:51820 \u2192 198.18.9.9:51820"));

  Fixture only6;
  only6.session.endpoint = "six.test:51820";
  only6.resolver.answers.emplace("six.test:51820",
                                 std::vector<SocketAddr>{{*parse_ip("fd00::5"), 51820}});
  EXPECT_EQ(only6.parse().error(), "No IPv4 addresses found for endpoint 'six.test:51820'");

  Fixture missing;
  missing.session.endpoint = "gone.test:1";
  EXPECT_EQ(missing.parse().error(), "Cannot resolve endpoint 'gone.test:1': no such host");

  // The real resolver: a name without a port cannot be looked up as host and port.
  SystemResolver sys;
  Fixture no_port;
  no_port.session.endpoint = "localhost";
  auto r = parse_tunnel_config(no_port.session, no_port.client_key, sys);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Cannot resolve endpoint 'localhost': ", 0), 0u) << r.error();
}

TEST(ParseTunnelConfig, ClientAddressAndPrefix) {
  struct Case {
    std::optional<std::string> client_address;
    std::string config;
    std::string address;  // or the error text
    int prefix;           // -1: an error is expected
  };
  const Case cases[] = {
      {"10.66.0.7/24", "", "10.66.0.7", 24},
      {"10.66.0.7", "", "10.66.0.7", 32},
      {"10.66.0.7/0", "", "Invalid CIDR prefix /0 in client address", -1},
      {"10.66.0.7/33", "", "Invalid CIDR prefix /33 in client address", -1},
      {"10.66.0.7/300", "", "10.66.0.7", 32},
      {"10.66.0.7/x", "", "10.66.0.7", 32},
      {"10.66.0.7/", "", "10.66.0.7", 32},
      {"10.66.0.7/+8", "", "10.66.0.7", 8},
      {"10.66.0.7/008", "", "10.66.0.7", 8},
      {"10.0.0.1/24;reboot", "", "10.0.0.1", 32},
      {"fd00::7/64", "", "Invalid client address 'fd00::7': invalid IPv4 address syntax", -1},
      {"10.66.0.07/24", "", "Invalid client address '10.66.0.07': invalid IPv4 address syntax", -1},
      {"$(reboot)/24", "", "Invalid client address '$(reboot)': invalid IPv4 address syntax", -1},
      {"", "Address = 10.1.1.1/32", "Invalid client address '': invalid IPv4 address syntax", -1},
      {std::nullopt, "Address = fd00::7/128, 10.66.0.7/32", "10.66.0.7", 32},
      {std::nullopt, "Address = fd00::7/128\nAddress = 10.9.0.2/16", "10.9.0.2", 16},
      {std::nullopt, "DNS = 1.1.1.1", "No client address in session response or WG config", -1},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.session.client_address = c.client_address;
    f.session.config = c.config;
    auto r = f.parse();
    if (c.prefix < 0) {
      ASSERT_FALSE(r.ok()) << c.address;
      EXPECT_EQ(r.error(), c.address);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->address.to_string(), c.address);
      EXPECT_EQ(r->prefix_len, c.prefix) << (c.client_address ? *c.client_address : c.config);
    }
  }
}

TEST(ConfigExtractors, FollowTheLineRules) {
  const auto dns = [](const std::string& cfg) {
    std::string s;
    if (auto l = extract_dns_from_config(cfg))
      for (auto& a : *l) {
        // Appended piecewise: g++ 12 at -O3 reports a false overlap for `"x" + std::string`.
        if (!s.empty()) s += ' ';
        s += a.to_string();
      }
    return s;
  };
  EXPECT_EQ(dns(""), "");
  EXPECT_EQ(dns("DNS = 10.64.0.1, corp.example"), "10.64.0.1");
  // A DNS line without a usable address does not end the search; the next one is tried.
  EXPECT_EQ(dns("DNS = corp.example\r\nDNS = 9.9.9.9\r\n"), "9.9.9.9");
  EXPECT_EQ(dns("  DNS=fd00::1 , 1.0.0.1 "), "fd00::1 1.0.0.1");
  EXPECT_EQ(dns("DNSSEC = yes\nDNS = 9.9.9.9"), "");  // the DNSSEC line ends the search
  EXPECT_EQ(dns("dns = 9.9.9.9"), "");
  EXPECT_EQ(dns("# DNS = 1.2.3.4\n[Peer]\nDNS = 4.4.4.4"), "4.4.4.4");
  EXPECT_EQ(dns("DNS = 1.1.1.1; rm -rf /"), "");

  // The IPv6 entry is passed over, and the prefix length stays attached to the result.
  EXPECT_EQ(extract_address_from_config("Address = fd00::2/128, 10.0.0.2/32").value_or("-"),
            "10.0.0.2/32");
  EXPECT_EQ(extract_address_from_config("address = 10.0.0.2").value_or("-"), "-");
  EXPECT_EQ(extract_address_from_config("Address 10.0.0.2\nAddress = 10.0.0.3").value_or("-"), "-");

  const std::string k16 = key_of(16), k32 = key_of(32, 4);
  // A key of the wrong length is passed over and the next line is tried. A line without = ends the
  // search instead, so in the check that follows the valid key is not reached.
  auto psk = extract_preshared_key_from_config("PresharedKey = " + k16 + "\nPresharedKey = " + k32);
  ASSERT_TRUE(psk);
  EXPECT_EQ((*psk)[0], 4);
  EXPECT_FALSE(
      extract_preshared_key_from_config("PresharedKey " + k32 + "\nPresharedKey = " + k32));
  EXPECT_FALSE(extract_preshared_key_from_config("presharedkey = " + k32));
}

TEST(ConfigDns, DefaultsAndIpv4Selection) {
  LogCapture logs;
  Fixture f;
  auto c = f.parse();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->dns_servers.size(), 2u);
  EXPECT_EQ(c->dns_servers[0].to_string(), "1.1.1.1");
  EXPECT_EQ(c->dns_servers[1].to_string(), "8.8.8.8");

  Fixture six;
  six.session.config = "DNS = fd00::1";
  auto c6 = six.parse();
  // The parser keeps an IPv6-only list as it is; select_ipv4_dns is what replaces it with the
  // defaults. A mixed list just loses its IPv6 entries.
  ASSERT_EQ(c6->dns_servers.size(), 1u);
  auto chosen = select_ipv4_dns(c6->dns_servers);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_TRUE(logs.has("No IPv4 DNS servers in config, using defaults (1.1.1.1, 8.8.8.8)"));
  EXPECT_TRUE(logs.has("DNS servers for VPN (IPv4 only): [1.1.1.1, 8.8.8.8]"));
  EXPECT_EQ(select_ipv4_dns({*parse_ip("fd00::1"), IpAddr::v4(10, 0, 0, 1)}).size(), 1u);
}

TEST(Keys, GeneratedPairsAreFreshClampedAndMatching) {
  const WgKeypair a = generate_keypair(), b = generate_keypair();
  EXPECT_NE(a.private_key, b.private_key);
  for (const WgKeypair* k : {&a, &b}) {
    EXPECT_EQ(k->private_key.size(), 44u);
    auto priv = base64_decode(k->private_key);
    ASSERT_TRUE(priv.ok());
    ASSERT_EQ(priv->size(), 32u);
    // A clamped X25519 private key has the low three bits of its first byte clear, and in its last
    // byte bit 7 clear and bit 6 set: hence a multiple of 8 and the range 0x40 to 0x7F.
    EXPECT_EQ((*priv)[0] % 8, 0);
    EXPECT_GE((*priv)[31], 0x40);
    EXPECT_LE((*priv)[31], 0x7F);
    wg::Key pk;
    std::copy(priv->begin(), priv->end(), pk.begin());
    // Recomputing the public key from the decoded private one catches a pair whose halves do not
    // belong together.
    const wg::Key pub = wg::public_key_of(pk);
    EXPECT_EQ(base64_encode(pub.data(), pub.size()), k->public_key);
  }
}

TEST(Keys, Base64IsStrict) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Unused bits of the last symbol must be zero. Q is 16, binary 010000, so QQ== is accepted; R is
  // 17 and sets one of the four spare bits. In QUJ=, J is 9, binary 001001, and sets one of the
  // two spare bits.
  const Case cases[] = {{"", true},      {"QQ==", true},      {"QUI=", true},   {"QUJD", true},
                        {"QR==", false}, {"QUJ=", false},     {"QQ=", false},   {"QQ", false},
                        {"Q===", false}, {"QQ==QQ==", false}, {"QU JD", false}, {"QUJD\n", false},
                        {"QQ-_", false}, {"=QQQ", false}};
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.text).ok(), c.ok) << c.text;
  // The bits 111110 111111 1111 give symbols 62, 63 and, filled up with two zero bits, 60: these
  // are +, / and 8 in the standard alphabet.
  const uint8_t bytes[] = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(bytes, 2), "+/8=");
}

TEST(NetParsers, SocketAddressLiteralsOnly) {
  EXPECT_EQ(parse_socket_addr("1.2.3.4:51820")->to_string(), "1.2.3.4:51820");
  EXPECT_EQ(parse_socket_addr("[fd00::1]:443")->to_string(), "[fd00::1]:443");
  // IPv6 needs brackets to set its colons apart from the port's, and IPv4 must not have them.
  // Spaces are not trimmed.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3:80", "host:80",
                          "[fd00::1]", "fd00::1:80", "[1.2.3.4]:80", " 1.2.3.4:80", "1.2.3.4:80 "})
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
}

}  // namespace
}  // namespace zz::vpn
