/*
 * Builds and undoes the tunnel's device, routes, DNS and firewall rules by running ip, iptables,
 * ip6tables and resolvectl. LinuxPlatform's methods turn their inputs into ScriptArgs, pair them
 * with a constant script and pass both to the runner; checked then sorts the outcome into success,
 * refusal or failure. Read-only queries run without the prompt, and their output goes to small
 * parsers that take plain text. The device has to exist before routes and DNS are set on it. The
 * object keeps no record of what it applied, so removal goes by device name, server address and
 * rule tag.
 */
#include "src/vpn/platform/linux.h"

#include <cctype>
#include <charconv>

#include "base/log/log.h"

namespace zz::vpn::platform {
namespace {

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::vpn::platform::linux");
}

// Text of blanks alone gives an empty string. Past that check a non-blank character exists, so
// find_last_not_of cannot return npos.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The views point into `s`, which has to outlive them. Newlines are blanks here too, so a listing
// of several lines becomes one run of words. The cast is needed because std::isspace is undefined
// for negative values, which bytes above 127 become where char is signed.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) w.push_back(s.substr(b, i - b));
  }
  return w;
}

std::optional<std::string_view> word_after(std::string_view out, std::string_view key) {
  const auto w = words(out);
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i] == key) return i + 1 < w.size() ? std::optional(w[i + 1]) : std::nullopt;
  return std::nullopt;
}

// A query that could not be run becomes empty text, in which the parsers find no keyword, so
// callers see a missing route rather than an error.
std::string route_query() {
  auto r = run_process({"ip", "route", "show", "default"});
  return r ? r->out : std::string();
}

// pkexec tells of a dismissed or denied prompt on standard error, so the text is what gets
// searched. checked calls this after a failed exit only, so such words in a successful script's
// output do not count.
bool refused(const ProcessOutput& o) {
  return o.err.find("dismissed") != std::string::npos ||
         o.err.find("Not authorized") != std::string::npos;
}

// The outcome of a script whose result is looked at.
base::Result<void> checked(const base::Result<ProcessOutput>& r, std::string_view start_prefix,
                           std::string_view exit_prefix, bool map_refusal) {
  // Without a process result there is no standard error to quote, so the runner's own error text
  // is used.
  if (!r) return base::err(std::string(start_prefix) + ": " + r.error());
  if (r->ok()) return {};
  // A refusal gets one fixed text, which is_refusal can compare whole. With map_refusal off, the
  // message is the exit prefix followed by the trimmed standard error.
  if (map_refusal && refused(*r)) return base::err(kAuthCancelled);
  return base::err(std::string(exit_prefix) + ": " + trim(r->err));
}

// A step's success line only when it ran; otherwise what stopped it.
void report(const base::Result<void>& c, const std::string& done, std::string_view not_done) {
  if (c)
    lg()->info("{}", done);
  else
    lg()->warn("{}: {}", not_done, c.error());
}

}  // namespace

namespace scripts {
// A multi-queue device, so that the tunnel can read and write it on several queues at once. It
// is deleted as it was made (a delete without multi_queue is refused for it); a single-queue one
// left by an older version goes too.
const std::string_view kTunPreDelete =
    R"(ip tuntap del dev "$1" mode tun multi_queue 2>/dev/null || )"
    R"(ip tuntap del dev "$1" mode tun 2>/dev/null; true)";
// Creating the device needs root; naming uid $2 as its owner lets that user's process attach to it
// without root.
const std::string_view kTunCreate = R"(ip tuntap add dev "$1" mode tun user "$2" multi_queue)";
// The two halves cover all of IPv4 and, with a /1 prefix, win over the default route's /0 without
// replacing it: a destination starting with 10 falls in the first, one starting with 192 in the
// second. The server's /32 is more specific still, so the tunnel's own packets go to the physical
// gateway instead of looping back into the tunnel. `add` fails when a half route already exists,
// while `replace` also accepts an existing host route.
const std::string_view kRoutes =
    R"(ip route add 0.0.0.0/1 dev "$1" && ip route add 128.0.0.0/1 dev "$1" && )"
    R"(ip route replace "$2/32" via "$3")";
// The link is brought up before the routes because the kernel refuses routes through a device that
// is down. The rest matches kRoutes, with server and gateway moved to $5 and $6.
const std::string_view kAddressAndRoutes =
    R"(ip addr add "$2/$3" dev "$1" && ip link set "$1" up mtu "$4" && )"
    R"(ip route add 0.0.0.0/1 dev "$1" && ip route add 128.0.0.0/1 dev "$1" && )"
    R"(ip route replace "$5/32" via "$6")";
// Joined with `;` rather than `&&`, so a route that is already gone does not keep the others from
// being deleted. The final `true` makes the script exit with 0 in that case too.
const std::string_view kRoutesDelete =
    R"(ip route delete 0.0.0.0/1 dev "$1" 2>/dev/null; )"
    R"(ip route delete 128.0.0.0/1 dev "$1" 2>/dev/null; ip route delete "$2/32" 2>/dev/null; true)";
const std::string_view kRoutesDeleteNoServer =
    R"(ip route delete 0.0.0.0/1 dev "$1" 2>/dev/null; )"
    R"(ip route delete 128.0.0.0/1 dev "$1" 2>/dev/null; true)";
// The same text as the pre-delete, so a device that is already absent counts as success here as
// well.
const std::string_view kTunDelete = kTunPreDelete;
// The first matching rule decides, so the ACCEPT rules have to stand before the DROP. Explicit
// positions 1 to 5 keep that order and put the set ahead of rules already in the chain. Through
// the physical interface $2 only UDP with the server's address and port and DHCP (client port 68,
// server port 67) pass, so the lease can be renewed. INPUT mirrors OUTPUT: the server's port is
// the destination going out and the source coming in. The `&&` chain reaches a DROP only after the
// ACCEPT rules before it went in.
const std::string_view kKillSwitch =
    R"(iptables -I OUTPUT 1 -m comment --comment 'ziveve-killswitch' -o lo -j ACCEPT && )"
    R"(iptables -I OUTPUT 2 -m comment --comment 'ziveve-killswitch' -o "$1" -j ACCEPT && )"
    R"(iptables -I OUTPUT 3 -m comment --comment 'ziveve-killswitch' -o "$2" -p udp -d "$3" --dport "$4" -j ACCEPT && )"
    R"(iptables -I OUTPUT 4 -m comment --comment 'ziveve-killswitch' -o "$2" -p udp --sport 68 --dport 67 -j ACCEPT && )"
    R"(iptables -I OUTPUT 5 -m comment --comment 'ziveve-killswitch' -o "$2" -j DROP && )"
    R"(iptables -I INPUT 1 -m comment --comment 'ziveve-killswitch' -i lo -j ACCEPT && )"
    R"(iptables -I INPUT 2 -m comment --comment 'ziveve-killswitch' -i "$1" -j ACCEPT && )"
    R"(iptables -I INPUT 3 -m comment --comment 'ziveve-killswitch' -i "$2" -p udp -s "$3" --sport "$4" -j ACCEPT && )"
    R"(iptables -I INPUT 4 -m comment --comment 'ziveve-killswitch' -i "$2" -p udp --sport 67 --dport 68 -j ACCEPT && )"
    R"(iptables -I INPUT 5 -m comment --comment 'ziveve-killswitch' -i "$2" -j DROP)";
// Rules are deleted by number, and each deletion moves the later ones up by one. Hence the reverse
// sort: with tagged rules 1, 2 and 3, deleting 1 first would make the old 2 the new 1, and the
// next deletion, of 2, would hit the old 3. Going 3, 2, 1 leaves the numbers still to come valid.
const std::string_view kKillSwitchOff =
    "nums=$(iptables -L OUTPUT --line-numbers -n 2>/dev/null | grep 'ziveve-killswitch' | awk "
    "'{print $1}' | sort -rn); for n in $nums; do iptables -D OUTPUT $n 2>/dev/null; done; "
    "nums=$(iptables -L INPUT --line-numbers -n 2>/dev/null | grep 'ziveve-killswitch' | awk "
    "'{print $1}' | sort -rn); for n in $nums; do iptables -D INPUT $n 2>/dev/null; done; true";
// `replace` covers both a route that is missing and one through an outdated gateway. Naming the
// device keeps the route on the physical interface.
const std::string_view kHostRoute = R"(ip route replace "$1/32" via "$2" dev "$3")";
// IPv6 fails closed beside the tunnel: everything but loopback is dropped, in both directions,
// on every interface (a socket bound to one ignores routes, and an on-link prefix is more
// specific than any catch-all route). The tunnel carries no IPv6 (its only address is IPv4):
// what arrives on it or would leave through it is dropped before anything else. What passes is
// only what keeps the machine's address: router and neighbour discovery with hop limit 255, and
// DHCPv6 client traffic to the servers' link-local group. Applied in one ip6tables-restore
// transaction, so it is in place whole or not at all; skipped on a kernel without IPv6, where
// nothing can leak.
const std::string_view kIpv6Block =
    R"(if [ -e /proc/net/if_inet6 ]; then printf '%s\n' '*filter' )"
    R"('-I OUTPUT 1 -m comment --comment ziveve-killswitch -o lo -j ACCEPT' )"
    R"("-I OUTPUT 2 -m comment --comment ziveve-killswitch -o $1 -j DROP" )"
    R"('-I OUTPUT 3 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type router-solicitation -m hl --hl-eq 255 -j ACCEPT' )"
    R"('-I OUTPUT 4 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type neighbour-solicitation -m hl --hl-eq 255 -j ACCEPT' )"
    R"('-I OUTPUT 5 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type neighbour-advertisement -m hl --hl-eq 255 -j ACCEPT' )"
    R"('-I OUTPUT 6 -m comment --comment ziveve-killswitch -d ff02::1:2 -p udp --sport 546 --dport 547 -j ACCEPT' )"
    R"('-I OUTPUT 7 -m comment --comment ziveve-killswitch -j DROP' )"
    R"('-I INPUT 1 -m comment --comment ziveve-killswitch -i lo -j ACCEPT' )"
    R"("-I INPUT 2 -m comment --comment ziveve-killswitch -i $1 -j DROP" )"
    R"('-I INPUT 3 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type router-advertisement -m hl --hl-eq 255 -j ACCEPT' )"
    R"('-I INPUT 4 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type neighbour-solicitation -m hl --hl-eq 255 -j ACCEPT' )"
    R"('-I INPUT 5 -m comment --comment ziveve-killswitch -p ipv6-icmp --icmpv6-type neighbour-advertisement -m hl --hl-eq 255 -j ACCEPT' )"
    R"('-I INPUT 6 -m comment --comment ziveve-killswitch -s fe80::/10 -p udp --sport 547 --dport 546 -j ACCEPT' )"
    R"('-I INPUT 7 -m comment --comment ziveve-killswitch -j DROP' )"
    R"('COMMIT' | ip6tables-restore -w 5 --noflush; fi)";
// Every tagged IPv6 rule, highest number first; and the unreachable routes an older version
// blocked IPv6 with.
const std::string_view kIpv6Unblock =
    "nums=$(ip6tables -L OUTPUT --line-numbers -n 2>/dev/null | grep 'ziveve-killswitch' | awk "
    "'{print $1}' | sort -rn); for n in $nums; do ip6tables -D OUTPUT $n 2>/dev/null; done; "
    "nums=$(ip6tables -L INPUT --line-numbers -n 2>/dev/null | grep 'ziveve-killswitch' | awk "
    "'{print $1}' | sort -rn); for n in $nums; do ip6tables -D INPUT $n 2>/dev/null; done; "
    "ip -6 route delete unreachable ::/1 2>/dev/null; "
    "ip -6 route delete unreachable 8000::/1 2>/dev/null; true";
}  // namespace scripts

// The check runs here whatever the caller did before. As the constructor is private, free text
// becomes a script word only by passing it.
base::Result<ScriptArg> ScriptArg::name(std::string_view checked_name) {
  if (auto v = validate_tun_name(checked_name); !v) return std::move(v).take_error();
  return ScriptArg(std::string(checked_name));
}

ScriptArg ScriptArg::ip(const IpAddr& ip) {
  return ScriptArg(ip.to_string());
}

ScriptArg ScriptArg::number(uint64_t n) {
  return ScriptArg(std::to_string(n));
}

std::vector<std::string> ElevatedScript::argv() const {
  // With `bash -c`, the first word after the script text becomes $0. "ziveve-vpn" fills that
  // place; without it the first argument would land in $0 and each number in the scripts would be
  // off by one.
  std::vector<std::string> a{"bash", "-c", std::string(text), "ziveve-vpn"};
  for (const ScriptArg& s : args) a.push_back(s.text());
  return a;
}

base::Result<ProcessOutput> PkexecRunner::run(const ElevatedScript& script) {
  std::vector<std::string> argv{"pkexec"};
  for (auto& w : script.argv()) argv.push_back(std::move(w));
  return run_process(argv);
}

base::Result<ProcessOutput> ResolvectlTool::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"resolvectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// The word is returned as printed, without a check. Methods that later put it into a script run it
// through ScriptArg::name.
std::optional<std::string> physical_interface_from(std::string_view route_output) {
  auto w = word_after(route_output, "dev");
  if (!w) return std::nullopt;
  return std::string(*w);
}

std::optional<std::string> default_gateway_from(std::string_view route_output) {
  auto w = word_after(route_output, "via");
  if (!w) return std::nullopt;
  // The word after "via" need not be an address: ip prints "via inet6 ..." for an IPv6 next hop,
  // and "inet6" ends here as no gateway.
  if (!parse_ip(*w).ok()) {
    lg()->warn("Default gateway is not a valid IP: {}", base::log::debug(std::string(*w)));
    return std::nullopt;
  }
  return std::string(*w);
}

std::optional<std::string> physical_interface() {
  return physical_interface_from(route_query());
}

std::optional<std::string> get_default_gateway() {
  return default_gateway_from(route_query());
}

// Spelled-out ranges keep the test independent of the locale, unlike std::isalnum. Besides blanks
// and shell characters this excludes '-', so a name cannot be read as an option: "tun0" passes,
// "-tun0" and "tun-0" do not. The empty name is refused by the initial value of `ok`, as the loop
// does not run for it.
base::Result<void> validate_tun_name(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) ok = false;
  if (!ok) return base::err("Invalid TUN device name: " + base::log::debug(std::string(name)));
  return {};
}

base::Result<uint32_t> parse_uid(std::string_view id_output) {
  // `v` is a view into `t`, so the trimmed copy has to stay alive until parsing ends.
  std::string t = trim(id_output);
  std::string_view v = t;
  // std::from_chars does not accept a leading plus, so one is removed first: "+1000" gives 1000,
  // while "+" alone falls to the empty check below.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  uint32_t uid = 0;
  if (v.empty()) return base::err("Failed to parse UID: cannot parse integer from empty string");
  // A minus sign is an invalid digit for an unsigned type. 4294967295 still fits, 4294967296 is
  // out of range.
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), uid);
  if (ec == std::errc::result_out_of_range)
    return base::err("Failed to parse UID: number too large to fit in target type");
  // Comparing `p` with the end refuses trailing text: "1000x" stops at the x although the digits
  // before it parsed.
  if (ec != std::errc() || p != v.data() + v.size())
    return base::err("Failed to parse UID: invalid digit found in string");
  return uid;
}

// Asked here as the calling user. Inside an elevated script `id -u` would give root's 0, and the
// device would get the wrong owner.
base::Result<uint32_t> get_current_uid() {
  auto r = run_process({"id", "-u"});
  if (!r) return base::err("Failed to get UID: " + r.error());
  return parse_uid(r->out);
}

// Name and uid are settled before the first script runs, so a failure in either costs no prompt
// and leaves an existing device alone. The pre-delete and the creation are separate scripts.
// Ignoring the first result does not hide a device that is still there, since the creation then
// fails and reports it.
base::Result<void> LinuxPlatform::create_tun_device(std::string_view name) {
  auto arg = ScriptArg::name(name);
  if (!arg) return std::move(arg).take_error();
  auto uid = get_current_uid();
  if (!uid) return std::move(uid).take_error();
  (void)runner_->run({scripts::kTunPreDelete, {*arg}});
  auto r = runner_->run({scripts::kTunCreate, {*arg, ScriptArg::number(*uid)}});
  if (auto c = checked(r, "Failed to create TUN device", "TUN device creation failed", true); !c)
    return c;
  lg()->info("Pre-created TUN device {} (owner uid={})", name, *uid);
  return {};
}

base::Result<void> LinuxPlatform::setup_routes(std::string_view name,
                                               std::optional<ClientAddress> address, uint32_t mtu,
                                               const IpAddr& server,
                                               const std::vector<IpAddr>& dns) {
  auto tun = ScriptArg::name(name);
  if (!tun) return std::move(tun).take_error();
  // The half routes leave the default route in place, so this query finds the physical gateway
  // even while the tunnel's routes exist.
  auto gw_text = get_default_gateway();
  if (!gw_text)
    return base::err("Cannot determine default gateway \u2014 is the network connected?");
  // Printed from the parsed address, never the query's own word.
  auto gw = parse_ip(*gw_text);
  if (!gw) return base::err("Cannot determine default gateway \u2014 is the network connected?");
  ElevatedScript s;
  // Without a usable IPv4 address and a prefix of 1 to 32, only the routes are set: address, MTU
  // and link state stay as they are, and `mtu` goes unused. A /24 takes the first branch, 0 or 33
  // the second.
  if (address && address->address.is_v4() && address->prefix_len >= 1 &&
      address->prefix_len <= 32) {
    s = {scripts::kAddressAndRoutes,
         {*tun, ScriptArg::ip(address->address), ScriptArg::number(address->prefix_len),
          ScriptArg::number(mtu), ScriptArg::ip(server), ScriptArg::ip(*gw)}};
  } else {
    s = {scripts::kRoutes, {*tun, ScriptArg::ip(server), ScriptArg::ip(*gw)}};
  }
  auto r = runner_->run(s);
  if (auto c = checked(r, "Failed to run route commands", "Route setup failed", true); !c) return c;
  lg()->info("TUN configured + routes set: 0/1 + 128/1 \u2192 {}", name);
  // Comes after the script because resolvectl works on a link that has to exist. A DNS failure is
  // logged and does not fail the setup, as the routes are already in place.
  if (!dns.empty()) set_dns_linux(name, dns);
  return {};
}

// `name` goes to resolvectl as given. setup_routes has checked it by then; a direct caller has to
// do so itself.
void LinuxPlatform::set_dns_linux(std::string_view name, const std::vector<IpAddr>& dns) {
  std::vector<std::string> set{"dns", std::string(name)};
  for (const IpAddr& a : dns) set.push_back(a.to_string());
  auto a = dns_->run(set);
  bool ok = a && a->ok();
  if (ok) {
    // "~." is the root as a routing-only domain: it sends lookups for all names to this link's
    // servers, where setting servers alone would leave other links' servers in use as well.
    auto b = dns_->run({"domain", std::string(name), "~."});
    ok = b && b->ok();
  }
  if (ok) {
    lg()->info("DNS set via resolvectl");
    return;
  }
  // Reached when either call failed, even if the servers themselves were set. The log then carries
  // the lines to enter by hand, one "nameserver" line per address.
  std::string lines;
  for (const IpAddr& s : dns) lines += "nameserver " + s.to_string() + "\n";
  lg()->warn("resolvectl unavailable, DNS may need manual configuration: {}", trim(lines));
}

// `revert` drops all of the link's resolver settings at once, so the servers and the "~." domain
// need no separate undo. Failure is only logged.
void LinuxPlatform::restore_dns_linux(std::string_view name) {
  auto r = dns_->run({"revert", std::string(name)});
  if (r && r->ok())
    lg()->info("DNS restored");
  else
    lg()->warn("DNS revert failed: {}", r ? trim(r->err) : r.error());
}

// Call this before destroy_tun_device: the DNS revert addresses the link by name and needs it to
// exist still.
base::Result<void> LinuxPlatform::teardown_routes(std::string_view name,
                                                  std::optional<IpAddr> server) {
  auto tun = ScriptArg::name(name);
  if (!tun) return std::move(tun).take_error();
  auto r = server ? runner_->run({scripts::kRoutesDelete, {*tun, ScriptArg::ip(*server)}})
                  : runner_->run({scripts::kRoutesDeleteNoServer, {*tun}});
  auto c = checked(r, "Route removal failed", "Route removal failed", true);
  report(c, "Routes cleaned up", "Routes not removed");
  // Runs whatever became of the routes, since resolvectl does not depend on the script's prompt.
  // The returned result speaks of the routes alone.
  restore_dns_linux(name);
  return c;
}

base::Result<void> LinuxPlatform::destroy_tun_device(std::string_view name) {
  auto tun = ScriptArg::name(name);
  if (!tun) {
    lg()->warn("Invalid TUN name for destroy: {}", base::log::debug(std::string(name)));
    // Counts as success: create_tun_device refuses such a name too, so there is no device of its
    // making to remove.
    return {};
  }
  auto r = runner_->run({scripts::kTunDelete, {*tun}});
  auto c = checked(r, "TUN device removal failed", "TUN device removal failed", true);
  const std::string dev(name);
  report(c, "TUN device " + dev + " destroyed", "TUN device " + dev + " not destroyed");
  return c;
}

// Needs the interface, address and port the tunnel really uses, because anything else on `phys`
// except DHCP is dropped. Each call inserts another full set of rules; disable_kill_switch removes
// them all by tag.
base::Result<void> LinuxPlatform::enable_kill_switch(std::string_view tun, std::string_view phys,
                                                     const IpAddr& server, uint16_t port) {
  auto t = ScriptArg::name(tun);
  if (!t) return std::move(t).take_error();
  auto p = ScriptArg::name(phys);
  if (!p) return std::move(p).take_error();
  auto r = runner_->run(
      {scripts::kKillSwitch, {*t, *p, ScriptArg::ip(server), ScriptArg::number(port)}});
  // Refusals are not mapped here, so the error keeps pkexec's own words behind the prefix.
  // is_refusal still recognises them by searching the text.
  if (auto c = checked(r, "Kill switch setup failed", "Kill switch iptables failed", false); !c)
    return c;
  lg()->info("Linux kill switch enabled via iptables");
  return {};
}

// The script takes no arguments, as the tag alone finds the rules, so this works without knowing
// which tunnel or server they were made for. kKillSwitchOff ends in `true`, so an error here comes
// from the prompt or the launch rather than from a single iptables command.
base::Result<void> LinuxPlatform::disable_kill_switch() {
  auto r = runner_->run({scripts::kKillSwitchOff, {}});
  auto c = checked(r, "Kill switch removal failed", "Kill switch removal failed", true);
  report(c, "Linux kill switch disabled", "Linux kill switch not removed");
  return c;
}

base::Result<void> LinuxPlatform::block_ipv6(std::string_view tun) {
  // The name is expanded into lines fed to ip6tables-restore, where a blank or newline would
  // change the rules. The letters-and-digits check excludes both.
  auto t = ScriptArg::name(tun);
  if (!t) return std::move(t).take_error();
  auto r = runner_->run({scripts::kIpv6Block, {*t}});
  if (auto c = checked(r, "IPv6 block failed", "IPv6 block failed", true); !c) return c;
  lg()->info("IPv6 blocked outside the tunnel");
  return {};
}

// Like disable_kill_switch this goes by tag and needs no tunnel name. It can be called when no
// block is in place, as the script still exits with 0.
base::Result<void> LinuxPlatform::unblock_ipv6() {
  auto r = runner_->run({scripts::kIpv6Unblock, {}});
  auto c = checked(r, "IPv6 unblock failed", "IPv6 unblock failed", true);
  report(c, "IPv6 block removed", "IPv6 block not removed");
  return c;
}

base::Result<void> LinuxPlatform::restore_host_route(const IpAddr& server, const IpAddr& gateway,
                                                     std::string_view phys) {
  auto p = ScriptArg::name(phys);
  if (!p) return std::move(p).take_error();
  // The script appends "/32" to the server, which means a single host in IPv4 only, and the next
  // hop has to be of the same family.
  if (!server.is_v4() || !gateway.is_v4()) return base::err("Host route: not an IPv4 address");
  auto r = runner_->run({scripts::kHostRoute, {ScriptArg::ip(server), ScriptArg::ip(gateway), *p}});
  if (auto c = checked(r, "Host route failed", "Host route failed", true); !c) return c;
  lg()->info("Host route to the VPN server restored via {}", gateway.to_string());
  return {};
}

// Needs both flags: UP says the interface is enabled, LOWER_UP that it has a carrier. An unplugged
// cable typically leaves UP alone, which counts as down.
bool link_up_from(std::string_view link_output) {
  // "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu ..."
  const size_t open = link_output.find('<');
  // Searching from the opening bracket keeps `close` behind `open`, so the length computed below
  // cannot wrap around.
  const size_t close = link_output.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const std::string_view flags = link_output.substr(open + 1, close - open - 1);
  bool up = false, lower_up = false;
  size_t i = 0;
  // Compares whole items, since a plain search for "UP" would also hit "LOWER_UP". For
  // "UP,LOWER_UP" (11 characters) the first comma is at 2 and `i` becomes 3; the next search finds
  // none, so the item runs to 11 and `i` becomes 12, which ends the loop.
  while (i <= flags.size()) {
    size_t comma = flags.find(',', i);
    if (comma == std::string_view::npos) comma = flags.size();
    const std::string_view f = flags.substr(i, comma - i);
    if (f == "UP") up = true;
    if (f == "LOWER_UP") lower_up = true;
    i = comma + 1;
  }
  return up && lower_up;
}

// Accepts IPv4 only. A route without "via", as on a point-to-point link, gives none just as empty
// output does.
std::optional<IpAddr> route_via_from(std::string_view route_output) {
  auto w = word_after(route_output, "via");
  if (!w) return std::nullopt;
  auto ip = parse_ipv4(*w);
  if (!ip.ok()) return std::nullopt;
  return *ip;
}

// Three independent queries, none needing root; one that fails leaves its field at the default. A
// name that does not pass the check returns before any query, with the link down and usable()
// false.
EndpointPath read_endpoint_path(std::string_view phys, const IpAddr& server) {
  EndpointPath p;
  if (!validate_tun_name(phys)) return p;
  const std::string dev(phys);
  auto link = run_process({"ip", "-o", "link", "show", "dev", dev});
  p.link_up = link && link->ok() && link_up_from(link->out);
  // Limited to the physical device, so a default route through another interface does not count as
  // this one's gateway.
  auto def = run_process({"ip", "-o", "-4", "route", "show", "default", "dev", dev});
  if (def && def->ok()) p.gateway = route_via_from(def->out);
  // `exact` asks for the /32 itself. Without it the listing would not be limited to that prefix,
  // and another route's gateway could pass for the host route's.
  auto host = run_process({"ip", "-o", "-4", "route", "show", "exact", server.to_string() + "/32"});
  if (host && host->ok()) p.host_route_via = route_via_from(host->out);
  return p;
}

// Takes the fixed text that checked produces, compared whole, and pkexec's own phrases anywhere in
// a longer message, as enable_kill_switch returns them.
bool is_refusal(std::string_view error) {
  return error == kAuthCancelled || error.find("Request dismissed") != std::string_view::npos ||
         error.find("Not authorized") != std::string_view::npos;
}

namespace {
// Whether the output of a listing holds a tagged rule; none when it cannot be read (not root).
std::optional<bool> tagged_rules(const char* program) {
  // `-S` prints rules in command form, comments included, so the tag can be found by a plain text
  // search.
  auto r = run_process({program, "-S"});
  if (!r || !r->ok()) return std::nullopt;
  return r->out.find(kKillSwitchTag) != std::string::npos;
}
}  // namespace

// Reads the system rather than remembered state, so it also finds what an earlier run of the
// client left behind. It asks for no privileges.
Footprint find_footprint(std::string_view tun) {
  Footprint f;
  const std::string name(tun);
  auto dev = run_process({"ip", "-o", "link", "show", "dev", name});
  f.device = dev && dev->ok();
  // Routes through a device disappear with it, so they are looked up only while it exists. Any
  // line of output counts as a route.
  if (f.device) {
    auto routes = run_process({"ip", "route", "show", "dev", name});
    f.routes = routes && routes->ok() && !trim(routes->out).empty();
  }
  f.rules = tagged_rules("iptables");
  f.rules6 = tagged_rules("ip6tables");
  auto v6 = run_process({"ip", "-6", "route", "show", "type", "unreachable"});
  // The blank after the prefix ends it, so "::/128" or "::/16" does not match. Either of the two
  // halves is enough.
  f.old_ipv6_routes = v6 && v6->ok() &&
                      (v6->out.find("::/1 ") != std::string::npos ||
                       v6->out.find("8000::/1 ") != std::string::npos);
  return f;
}

}  // namespace zz::vpn::platform
