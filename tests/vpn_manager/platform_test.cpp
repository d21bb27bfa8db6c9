// The platform operations' own logic: route query parsing, name and uid checks, and the exact
// words each elevated step hands to the prompt, with a runner that records instead of running.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <regex>

#include "src/vpn/platform/linux.h"
#include "tests/vpn_tunnel/log_capture.h"

namespace zz::vpn::platform {
namespace {

// Notes the words of a script before choosing an answer, so a refused step still counts as a call.
// An empty queue means exit status 0 without output, so a test queues answers just for the steps
// it wants refused or failing.
struct Recorder final : ElevationRunner {
  std::vector<std::vector<std::string>> calls;
  std::deque<ProcessOutput> answers;  // served in turn; success when empty
  base::Result<ProcessOutput> run(const ElevatedScript& s) override {
    calls.push_back(s.argv());
    if (answers.empty()) return ProcessOutput{0, "", ""};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};
// Unlike the queue in Recorder, status stays in force for later calls until a test changes it. A
// nonzero value also brings the error text that the log checks look for.
struct DnsRecorder final : DnsTool {
  std::vector<std::vector<std::string>> calls;
  int status = 0;
  base::Result<ProcessOutput> run(const std::vector<std::string>& args) override {
    calls.push_back(args);
    return ProcessOutput{status, "", status ? "Failed to set DNS configuration" : ""};
  }
};

// pkexec exits with 126 when the user closes the dialog. The final newline matters: the expected
// texts further down have none, so the steps must trim it.
const ProcessOutput kDismissed{126, "",
                               "Error executing command as another user: Request dismissed\n"};
// pkexec exits with 127 when authorization is not obtained. The steps tested with it report the
// same short message as for a closed dialog.
const ProcessOutput kDenied{127, "",
                            "Error executing command as another user: Not authorized\n\nThis "
                            "incident has been reported.\n"};

TEST(RouteQuery, InterfaceAndGatewayFromTheFirstMatch) {
  struct Case {
    const char* out;
    std::optional<std::string> iface, gw;
  };
  for (const Case& c : {
           Case{"default via 192.168.1.1 dev wlp2s0 proto dhcp metric 600\n", "wlp2s0",
                "192.168.1.1"},
           Case{"default dev ppp0 scope link\n", "ppp0", std::nullopt},
           Case{"", std::nullopt, std::nullopt},
           Case{"default via 10.0.0.1 dev", std::nullopt, "10.0.0.1"},
           Case{"default via 10.0.0.1 dev eth0 metric 100\ndefault via 10.9.9.9 dev wlan0\n",
                "eth0", "10.0.0.1"},
           Case{"default via fe80::1 dev eth0\n", "eth0", "fe80::1"},
       }) {
    EXPECT_EQ(physical_interface_from(c.out), c.iface) << c.out;
    EXPECT_EQ(default_gateway_from(c.out), c.gw) << c.out;
  }
  zz::testing::LogCapture logs;
  // The word after "via" has to parse as an address; otherwise the caller gets no value and the
  // rejected text goes to the log in quotes.
  EXPECT_EQ(default_gateway_from("default via $(reboot) dev eth0"), std::nullopt);
  EXPECT_TRUE(logs.has("Default gateway is not a valid IP: \"$(reboot)\""));
}

TEST(Names, TunAndInterfaceNamesAreLettersAndDigits) {
  EXPECT_TRUE(validate_tun_name("ziveve0"));
  // The rule is narrower than the kernel's own: a bridge such as br-lan and a VLAN such as
  // eth0.100 are refused too. The last entry is an accented letter in UTF-8, so letters means
  // ASCII letters.
  for (const char* bad : {"", "br-lan", "eth0.100", "a b", "x;reboot", "a\"b", "\xc3\xa9"}) {
    auto r = validate_tun_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("Invalid TUN device name: \"", 0), 0u) << r.error();
  }
  // The rejected name is escaped inside the message, quote and newline alike, which keeps the
  // error on one line.
  EXPECT_EQ(validate_tun_name("a\"b\n").error(), "Invalid TUN device name: \"a\\\"b\\n\"");
}

TEST(Uid, IdOutputParsesAsAnUnsigned32BitNumber) {
  EXPECT_EQ(*parse_uid("1000\n"), 1000u);
  EXPECT_EQ(*parse_uid("+0"), 0u);
  EXPECT_EQ(parse_uid("").error(), "Failed to parse UID: cannot parse integer from empty string");
  EXPECT_EQ(parse_uid("10a").error(), "Failed to parse UID: invalid digit found in string");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so it must be refused
  // rather than wrap to 0, the uid of root.
  EXPECT_EQ(parse_uid("4294967296").error(),
            "Failed to parse UID: number too large to fit in target type");
  auto uid = get_current_uid();
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, static_cast<uint32_t>(getuid()));
}

std::vector<std::string> words(std::string_view script, std::vector<std::string> args) {
  std::vector<std::string> w{"bash", "-c", std::string(script), "ziveve-vpn"};
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

TEST(Scripts, EachStepHandsItsValuesAsArguments) {
  auto rec = std::make_shared<Recorder>();
  auto dns = std::make_shared<DnsRecorder>();
  LinuxPlatform p(rec, dns);
  const IpAddr server = IpAddr::v4(203, 0, 113, 7);

  ASSERT_TRUE(p.enable_kill_switch("ziveve0", "wlp2s0", server, 51820));
  ASSERT_TRUE(p.disable_kill_switch());
  ASSERT_TRUE(p.block_ipv6("ziveve0"));
  ASSERT_TRUE(p.unblock_ipv6());
  ASSERT_TRUE(p.teardown_routes("ziveve0", server));
  // Without a server address a different script is used, instead of the same one with an empty
  // argument.
  ASSERT_TRUE(p.teardown_routes("ziveve0", std::nullopt));
  ASSERT_TRUE(p.destroy_tun_device("ziveve0"));
  ASSERT_EQ(rec->calls.size(), 7u);
  EXPECT_EQ(rec->calls[0],
            words(scripts::kKillSwitch, {"ziveve0", "wlp2s0", "203.0.113.7", "51820"}));
  EXPECT_EQ(rec->calls[1], words(scripts::kKillSwitchOff, {}));
  EXPECT_EQ(rec->calls[2], words(scripts::kIpv6Block, {"ziveve0"}));
  EXPECT_EQ(rec->calls[3], words(scripts::kIpv6Unblock, {}));
  EXPECT_EQ(rec->calls[4], words(scripts::kRoutesDelete, {"ziveve0", "203.0.113.7"}));
  EXPECT_EQ(rec->calls[5], words(scripts::kRoutesDeleteNoServer, {"ziveve0"}));
  EXPECT_EQ(rec->calls[6], words(scripts::kTunDelete, {"ziveve0"}));
  // The DNS reverts go through the DNS tool, not the elevated runner, which is why the count of
  // seven above does not include them.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"revert", "ziveve0"}, {"revert", "ziveve0"}}),
            dns->calls);

  // The kill switch's ten rules, each tagged, in order.
  const std::string ks(scripts::kKillSwitch);
  size_t n = 0;
  for (size_t at = ks.find("iptables -I "); at != std::string::npos;
       at = ks.find("iptables -I ", at + 1))
    ++n;
  EXPECT_EQ(n, 10u);
  // iptables obeys the first rule that decides, and -I inserts at the given position. Traffic
  // leaving through the physical interface is dropped at 5, so an exception meant to let some of
  // it out needs a lower number.
  EXPECT_NE(
      ks.find("iptables -I OUTPUT 5 -m comment --comment 'ziveve-killswitch' -o \"$2\" -j DROP"),
      std::string::npos);
  EXPECT_NE(ks.find("iptables -I INPUT 3 -m comment --comment 'ziveve-killswitch' -i \"$2\" -p udp "
                    "-s \"$3\" --sport \"$4\" -j ACCEPT"),
            std::string::npos);
}

TEST(Scripts, TunCreationAndRoutesWithTheirMessages) {
  auto rec = std::make_shared<Recorder>();
  auto dns = std::make_shared<DnsRecorder>();
  LinuxPlatform p(rec, dns);
  zz::testing::LogCapture logs;
  ASSERT_TRUE(p.create_tun_device("ziveve0"));
  const std::string uid = std::to_string(getuid());
  // Creation takes two elevated runs, the pre-delete first. The owner's uid travels as an argument
  // because the elevated script runs as another user and could not learn it from its own uid.
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_EQ(rec->calls[0], words(scripts::kTunPreDelete, {"ziveve0"}));
  EXPECT_EQ(rec->calls[1], words(scripts::kTunCreate, {"ziveve0", uid}));
  EXPECT_TRUE(logs.has("Pre-created TUN device ziveve0 (owner uid=" + uid + ")"));

  // DNS: two invocations as the user, then a fallback warning when the tool fails.
  p.set_dns_linux("ziveve0", {IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2)});
  // For resolvectl, ~. is a routing domain that matches all names, so lookups in general are
  // directed to this link's servers.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"dns", "ziveve0", "10.0.0.1", "10.0.0.2"},
                                                   {"domain", "ziveve0", "~."}}),
            dns->calls);
  EXPECT_TRUE(logs.has("DNS set via resolvectl"));
  dns->status = 1;
  p.set_dns_linux("ziveve0",
                  {IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2), IpAddr::v4(9, 9, 9, 9)});
  EXPECT_TRUE(
      logs.has("resolvectl unavailable, DNS may need manual configuration: nameserver "
               "10.0.0.1\nnameserver 10.0.0.2\nnameserver 9.9.9.9\n"));
}

TEST(Scripts, RefusalsAndFailuresGiveEachStepsText) {
  struct Case {
    const char* what;
    ProcessOutput answer;
    std::function<base::Result<void>(LinuxPlatform&)> step;
    const char* expected;
    // create_tun_device runs another script first, so its rows set 1; without that the refusal
    // would be taken by the pre-delete.
    size_t skip = 0;  // answers consumed before the step that is looked at
  };
  // A dismissed or denied prompt becomes one short message in these rows, except when the kill
  // switch is being enabled: there the tool's own text follows the step's prefix, as it does for
  // real failures.
  const std::vector<Case> cases = {
      {"tun dismissed", kDismissed, [](auto& p) { return p.create_tun_device("ziveve0"); },
       "Authentication cancelled", 1},
      {"tun denied", kDenied, [](auto& p) { return p.create_tun_device("ziveve0"); },
       "Authentication cancelled", 1},
      {"tun fails", ProcessOutput{1, "", "ioctl(TUNSETIFF): Device or resource busy\n"},
       [](auto& p) { return p.create_tun_device("ziveve0"); },
       "TUN device creation failed: ioctl(TUNSETIFF): Device or resource busy", 1},
      {"kill switch dismissed", kDismissed,
       [](auto& p) { return p.enable_kill_switch("ziveve0", "eth0", IpAddr::v4(1, 2, 3, 4), 1); },
       "Kill switch iptables failed: Error executing command as another user: Request dismissed"},
      {"kill switch off dismissed", kDismissed, [](auto& p) { return p.disable_kill_switch(); },
       "Authentication cancelled"},
      {"routes off denied", kDenied,
       [](auto& p) { return p.teardown_routes("ziveve0", IpAddr::v4(1, 2, 3, 4)); },
       "Authentication cancelled"},
      {"tun delete dismissed", kDismissed, [](auto& p) { return p.destroy_tun_device("ziveve0"); },
       "Authentication cancelled"},
      {"ipv6 block dismissed", kDismissed, [](auto& p) { return p.block_ipv6("ziveve0"); },
       "Authentication cancelled"},
      {"ipv6 block fails",
       ProcessOutput{2, "", "ip6tables-restore v1.8.9 (nf_tables): line 3 failed\n"},
       [](auto& p) { return p.block_ipv6("ziveve0"); },
       "IPv6 block failed: ip6tables-restore v1.8.9 (nf_tables): line 3 failed"},
      {"ipv6 unblock denied", kDenied, [](auto& p) { return p.unblock_ipv6(); },
       "Authentication cancelled"},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    for (size_t i = 0; i < c.skip; ++i) rec->answers.push_back(ProcessOutput{0, "", ""});
    rec->answers.push_back(c.answer);
    LinuxPlatform p(rec, std::make_shared<DnsRecorder>());
    auto r = c.step(p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
}

TEST(Scripts, ATeardownStepLogsItsSuccessOnlyWhenItRan) {
  struct Case {
    const char* what;
    std::function<base::Result<void>(LinuxPlatform&)> step;
    const char* success;
    const char* refused;
  };
  const IpAddr server = IpAddr::v4(1, 2, 3, 4);
  const std::vector<Case> cases = {
      {"kill switch off", [](auto& p) { return p.disable_kill_switch(); },
       "Linux kill switch disabled", "Linux kill switch not removed: Authentication cancelled"},
      {"ipv6 block off", [](auto& p) { return p.unblock_ipv6(); }, "IPv6 block removed",
       "IPv6 block not removed: Authentication cancelled"},
      {"routes off", [server](auto& p) { return p.teardown_routes("ziveve0", server); },
       "Routes cleaned up", "Routes not removed: Authentication cancelled"},
      {"tun delete", [](auto& p) { return p.destroy_tun_device("ziveve0"); },
       "TUN device ziveve0 destroyed",
       "TUN device ziveve0 not destroyed: Authentication cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two refusals and one success per step: exactly one of the two log lines must appear each
    // time, so a refused teardown cannot be reported as done.
    for (const ProcessOutput& answer : {kDismissed, kDenied, ProcessOutput{0, "", ""}}) {
      auto rec = std::make_shared<Recorder>();
      rec->answers.push_back(answer);
      LinuxPlatform p(rec, std::make_shared<DnsRecorder>());
      zz::testing::LogCapture logs;
      auto r = c.step(p);
      EXPECT_EQ(r.ok(), answer.ok());
      EXPECT_EQ(logs.has(c.success), answer.ok()) << logs.text();
      EXPECT_EQ(logs.has(c.refused), !answer.ok()) << logs.text();
    }
  }
  // The DNS revert, as the user: its failure is said too.
  auto dns = std::make_shared<DnsRecorder>();
  dns->status = 1;
  LinuxPlatform p(std::make_shared<Recorder>(), dns);
  zz::testing::LogCapture logs;
  p.restore_dns_linux("ziveve0");
  EXPECT_FALSE(logs.has("DNS restored"));
  EXPECT_TRUE(logs.has("DNS revert failed: Failed to set DNS configuration")) << logs.text();
}

TEST(Scripts, TheIpv6BlockDropsAllButLoopbackAndAddressKeepingAndTheTunnelCarriesNone) {
  const std::string b(scripts::kIpv6Block);
  // Searching backwards from position 0 is a starts-with test. The /proc entry is absent on a
  // kernel without IPv6, where the script then does nothing and succeeds.
  EXPECT_EQ(b.rfind("if [ -e /proc/net/if_inet6 ]; then ", 0), 0u) << "skipped without IPv6";
  // ip6tables-restore applies a table at its commit, so a bad line leaves the old rules in place;
  // --noflush keeps rules set by others, and -w 5 waits up to five seconds for the lock.
  EXPECT_NE(b.find("| ip6tables-restore -w 5 --noflush; fi"), std::string::npos)
      << "one transaction: whole or not at all";
  std::vector<std::string> rules;
  // A rule is cut from -I to the next quote character, so the script has to quote its rules one by
  // one. $1 is still literal text here because nothing is executed.
  for (size_t at = b.find("-I "); at != std::string::npos; at = b.find("-I ", at + 1))
    rules.push_back(b.substr(at, b.find_first_of("'\"", at) - at));
  // Order carries the meaning, as the first match decides. The tunnel DROP at 2 precedes the
  // accepted types, so not even neighbour discovery enters the tunnel. Hop limit 255 shows that a
  // packet comes from the same link, since a router would have lowered it. UDP ports 546 and 547
  // are the DHCPv6 client and server, and the DROP at 7 catches the rest.
  const std::vector<std::string> expected = {
      "-I OUTPUT 1 -m comment --comment ziveve-killswitch -o lo -j ACCEPT",
      "-I OUTPUT 2 -m comment --comment ziveve-killswitch -o $1 -j DROP",
      "-I OUTPUT 3 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type "
      "router-solicitation -m hl --hl-eq 255 -j ACCEPT",
      "-I OUTPUT 4 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type "
      "neighbour-solicitation -m hl --hl-eq 255 -j ACCEPT",
      "-I OUTPUT 5 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type "
      "neighbour-advertisement -m hl --hl-eq 255 -j ACCEPT",
      "-I OUTPUT 6 -m comment --comment ziveve-killswitch -d ff02::1:2 -p udp --sport 546 "
      "--dport 547 -j ACCEPT",
      "-I OUTPUT 7 -m comment --comment ziveve-killswitch -j DROP",
      "-I INPUT 1 -m comment --comment ziveve-killswitch -i lo -j ACCEPT",
      "-I INPUT 2 -m comment --comment ziveve-killswitch -i $1 -j DROP",
      "-I INPUT 3 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type "
      "router-advertisement -m hl --hl-eq 255 -j ACCEPT",
      "-I INPUT 4 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type "
      "neighbour-solicitation -m hl --hl-eq 255 -j ACCEPT",
      "-I INPUT 5 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type "
      "neighbour-advertisement -m hl --hl-eq 255 -j ACCEPT",
      "-I INPUT 6 -m comment --comment ziveve-killswitch -s fe80::/10 -p udp --sport 547 "
      "--dport 546 -j ACCEPT",
      "-I INPUT 7 -m comment --comment ziveve-killswitch -j DROP",
  };
  EXPECT_EQ(rules, expected);
}

TEST(Scripts, BadNamesStopBeforeAnyScript) {
  auto rec = std::make_shared<Recorder>();
  LinuxPlatform p(rec, std::make_shared<DnsRecorder>());
  zz::testing::LogCapture logs;
  const IpAddr s = IpAddr::v4(1, 2, 3, 4);
  // The physical interface goes through the same check as the tunnel name, so the message says TUN
  // device name although br-lan is the second argument.
  EXPECT_EQ(p.enable_kill_switch("ziveve0", "br-lan", s, 1).error(),
            "Invalid TUN device name: \"br-lan\"");
  EXPECT_EQ(p.enable_kill_switch("zz;x", "eth0", s, 1).error(),
            "Invalid TUN device name: \"zz;x\"");
  EXPECT_EQ(p.teardown_routes("", s).error(), "Invalid TUN device name: \"\"");
  EXPECT_EQ(p.setup_routes("a b", std::nullopt, 1420, s, {}).error(),
            "Invalid TUN device name: \"a b\"");
  EXPECT_EQ(p.create_tun_device("$(x)").error(), "Invalid TUN device name: \"$(x)\"");
  EXPECT_EQ(p.block_ipv6("a'b").error(), "Invalid TUN device name: \"a'b\"");
  // Destroying is the exception: a bad name is logged and counts as success, while the steps above
  // return an error.
  EXPECT_TRUE(p.destroy_tun_device("a/b"));
  EXPECT_TRUE(logs.has("Invalid TUN name for destroy: \"a/b\""));
  EXPECT_TRUE(rec->calls.empty());
}

// The host route put back after a link change: typed values only, and nothing runs for a bad
// interface name or an address of the wrong family.
TEST(Scripts, TheHostRouteGoesBackThroughTheCurrentGateway) {
  auto rec = std::make_shared<Recorder>();
  LinuxPlatform p(rec, std::make_shared<DnsRecorder>());
  const IpAddr server = IpAddr::v4(203, 0, 113, 7), gw = IpAddr::v4(192, 0, 2, 254);
  ASSERT_TRUE(p.restore_host_route(server, gw, "wlp2s0"));
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0], words(scripts::kHostRoute, {"203.0.113.7", "192.0.2.254", "wlp2s0"}));
  EXPECT_EQ(p.restore_host_route(server, gw, "eth0;reboot").error(),
            "Invalid TUN device name: \"eth0;reboot\"");
  // A valid address of the other family: an IPv4 host route is not accepted through this gateway,
  // and the call count staying at 1 shows that the step fails before its script runs.
  auto v6 = parse_ip("fd00::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_FALSE(p.restore_host_route(server, *v6, "eth0"));
  EXPECT_EQ(rec->calls.size(), 1u);
  rec->answers.push_back(kDismissed);
  EXPECT_EQ(p.restore_host_route(server, gw, "eth0").error(), "Authentication cancelled");
}

TEST(RouteQuery, LinkStateAndGatewaysOfTheWayToTheServer) {
  // LOWER_UP, the sign of a carrier, has to stand as a whole flag between the angle brackets. UP
  // without it is just the administrative state, and lookalikes such as LOWER_UP_X do not count.
  EXPECT_TRUE(
      link_up_from("2: eth0@if5: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue"));
  EXPECT_FALSE(link_up_from("2: eth0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 state DOWN"));
  EXPECT_FALSE(link_up_from("2: eth0: <BROADCAST,MULTICAST> mtu 1500 state DOWN"));
  EXPECT_FALSE(link_up_from("2: eth0: <LOWER_UP_X,UPX> mtu 1500"));
  EXPECT_FALSE(link_up_from(""));
  EXPECT_EQ(route_via_from("default via 198.18.0.1 proto static "), IpAddr::v4(198, 18, 0, 1));
  EXPECT_EQ(route_via_from("198.18.1.1 via 198.18.0.254 dev eth0 "), IpAddr::v4(198, 18, 0, 254));
  EXPECT_FALSE(route_via_from("198.18.1.1 dev eth0 scope link"));
  // An IPv6 next hop gives no value here, although default_gateway_from accepts the same fe80::1.
  EXPECT_FALSE(route_via_from("default via fe80::1 dev eth0"));
  EXPECT_FALSE(route_via_from(""));
  // A new path has neither link nor gateway; the fields are filled one at a time to show that the
  // link alone is not enough.
  EndpointPath path;
  EXPECT_FALSE(path.usable());
  path.link_up = true;
  EXPECT_FALSE(path.usable()) << "a link without a default route";
  path.gateway = IpAddr::v4(198, 18, 0, 1);
  EXPECT_TRUE(path.usable());
}

TEST(ScriptArg, HoldsOnlyAddressAndNameCharacters) {
  const std::regex word("[A-Za-z0-9.:]+");
  for (const IpAddr& a : {IpAddr::v4(0, 0, 0, 0), IpAddr::v4(255, 255, 255, 255),
                          *parse_ip("fd00::1"), *parse_ip("::ffff:1.2.3.4")})
    EXPECT_TRUE(std::regex_match(ScriptArg::ip(a).text(), word)) << ScriptArg::ip(a).text();
  EXPECT_EQ(ScriptArg::number(65535).text(), "65535");
  // The name form is stricter than the pattern above: ".." would match that, yet it is refused.
  for (const char* bad : {"", "a;b", "a b", "$(id)", "`id`", "a'b", "a\nb", "..", "a/b"})
    EXPECT_FALSE(ScriptArg::name(bad)) << bad;
}

}  // namespace
}  // namespace zz::vpn::platform
