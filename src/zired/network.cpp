/*
 * Tells whether this machine has a usable network without sending anything to another host. One
 * part asks the kernel over netlink for its routes and keeps the non-loopback interfaces that
 * carry a default route; an empty list means offline. The other reads the configured name servers
 * and checks that the kernel has a route to at least one. A server on this machine always has a
 * route, so for it a bound UDP socket is looked up under /proc/net instead.
 */
#include "src/zired/network.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fs/fd.h"
#include "base/fs/fs.h"

namespace zz::zired::engine {

namespace {
// NLMSG_OK, without its comparison of the unsigned length with the signed count.
bool nlmsg_ok(const nlmsghdr* nh, int left) {
  // The signed test comes first, so a negative count is rejected before the cast to unsigned could
  // turn it into a huge length.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
         nh->nlmsg_len <= static_cast<unsigned>(left);
}

using base::fs::Fd;

// The name is an output too, set before the flags are read. If the index has no name it stays
// empty and the caller drops the interface; if only the flag query fails, the name is kept and the
// interface counts as not loopback.
bool is_loopback_interface(int ifindex, std::string& name) {
  char buf[IF_NAMESIZE] = {};
  if (!if_indextoname(static_cast<unsigned>(ifindex), buf)) return false;
  name = buf;
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  ifreq ifr{};
  static_assert(sizeof ifr.ifr_name >= sizeof buf);
  std::memcpy(ifr.ifr_name, buf, sizeof buf);  // NUL-terminated: buf was zeroed
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  return (ifr.ifr_flags & IFF_LOOPBACK) != 0;
}

// The interfaces of one default route: its output interface, or those of its next hops.
void route_interfaces(const rtmsg* rt, int len, std::vector<int>& out) {
  const unsigned dead = RTNH_F_DEAD | RTNH_F_LINKDOWN;
  // A route marked dead or without link adds nothing, so an unplugged cable does not pass for a
  // network.
  if (rt->rtm_flags & dead) return;
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      int oif;
      std::memcpy(&oif, RTA_DATA(a), sizeof oif);
      out.push_back(oif);
    } else if (a->rta_type == RTA_MULTIPATH) {
      const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
      int left = static_cast<int>(RTA_PAYLOAD(a));
      while (RTNH_OK(nh, left)) {
        if (!(nh->rtnh_flags & dead)) out.push_back(nh->rtnh_ifindex);
        // Subtract before advancing: the next line moves nh, and rtnh_len would then be that of
        // the following hop.
        left -= NLMSG_ALIGN(nh->rtnh_len);
        nh = RTNH_NEXT(nh);
      }
    }
  }
}

}  // namespace

// Dumps the routing table and collects output interfaces until the kernel's end marker. Only that
// marker leads to a successful return, so a dump that breaks off gives an error rather than a
// short list that could look offline.
base::Result<std::vector<std::string>> default_route_interfaces() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0)
    return base::err("cannot open a routing socket: " + base::fs::os_error_text(errno));
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  // No address family is named, so one dump covers both IPv4 and IPv6 routes.
  req.rt.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return base::err("cannot query the routing table: " + base::fs::os_error_text(errno));
  }
  std::vector<int> indexes;
  // Aligned for the header because the messages are read in place through a cast pointer.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err("cannot read the routing table: " + base::fs::os_error_text(errno));
    }
    if (n == 0) return base::err("the routing table ended early");
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); nlmsg_ok(nh, left);
         nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_seq != 1) continue;
      if (nh->nlmsg_type == NLMSG_DONE) {
        std::vector<std::string> names;
        // An interface often carries both an IPv4 and an IPv6 default route: indexes 2, 3, 2 give
        // two names, in order of first appearance.
        std::set<int> seen;
        for (int i : indexes) {
          if (!seen.insert(i).second) continue;
          std::string name;
          if (!is_loopback_interface(i, name) && !name.empty()) names.push_back(name);
        }
        return names;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        // The kernel reports a negated errno, so -1 becomes 1 (EPERM) for the message.
        return base::err("the routing table query failed: " + base::fs::os_error_text(-e->error));
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      // A destination length of 0 marks a default route. Unreachable and blackhole defaults have
      // it as well but lead nowhere, hence the unicast test.
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
      if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) continue;
      route_interfaces(rt, static_cast<int>(RTM_PAYLOAD(nh)), indexes);
    }
  }
}

std::optional<std::string> SystemNetwork::offline_reason() {
  auto interfaces = default_route_interfaces();
  // A table that cannot be read proves nothing: measure as before.
  if (!interfaces || !interfaces->empty()) return std::nullopt;
  return std::string("no default route");
}

std::vector<std::string> nameservers_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // Stops at three servers, the number glibc's resolver uses; later entries would not be asked by
  // it.
  while (std::getline(in, line) && out.size() < 3) {
    std::istringstream words(line);
    std::string key, address;
    if (!(words >> key) || key != "nameserver" || !(words >> address)) continue;
    out.push_back(address);
  }
  // With no nameserver line the resolver falls back to the local machine, so the same address is
  // checked here.
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

namespace {

// A UDP socket bound to the port at that address (or at the wildcard), in this network
// namespace: /proc/net/udp{,6} prints addresses as the kernel holds them in memory.
std::uint32_t hex_u32(const std::string& s) {
  return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
}

bool udp_bound(const sockaddr_storage& addr, std::uint16_t port) {
  const bool v4 = addr.ss_family == AF_INET;
  std::uint32_t want[4] = {};
  if (v4) {
    want[0] = reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr;
  } else {
    std::memcpy(want, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, 16);
  }
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    const bool file_v4 = std::strcmp(file, "/proc/net/udp") == 0;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local;
      if (!(words >> slot >> local)) continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      const std::string hex = local.substr(0, colon);
      if (hex_u32(local.substr(colon + 1)) != port) continue;
      std::uint32_t have[4] = {};
      // Eight hex digits make one word, an IPv4 address; 32 make four, an IPv6 address.
      const std::size_t words_n = hex.size() / 8;
      if (words_n != 1 && words_n != 4) continue;
      for (std::size_t i = 0; i < words_n; ++i) have[i] = hex_u32(hex.substr(i * 8, 8));
      const bool wildcard = have[0] == 0 && have[1] == 0 && have[2] == 0 && have[3] == 0;
      if (wildcard) {
        // A dual-stack wildcard on udp6 takes IPv4 queries as well.
        if (file_v4 == v4 || !file_v4) return true;
        // An IPv4 wildcard cannot receive queries to an IPv6 address, so the search goes on.
        continue;
      }
      if (file_v4 != v4) continue;
      if (std::memcmp(have, want, v4 ? 4 : 16) == 0) return true;
    }
  }
  return false;
}

bool is_loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
}

}  // namespace

bool nameserver_reachable(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  // Numeric input only: a host name fails here instead of starting a DNS lookup, the very thing
  // being checked.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return false;
  sockaddr_storage remote{};
  std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
  const socklen_t remote_len = res->ai_addrlen;
  const int family = res->ai_family;
  ::freeaddrinfo(res);
  Fd s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  // A UDP connect only asks the kernel for a route: nothing is sent.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&remote), remote_len) != 0) return false;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  // The kernel routes to its own addresses even with no network, so a successful connect says
  // nothing here. The remote equals the chosen source address when the server is one of this
  // machine's own.
  if (is_loopback(remote) || same_address(remote, local)) return udp_bound(remote, port);
  // True means that a route exists, not that the server answers.
  return true;
}

bool any_nameserver_reachable() {
  // An unreadable configuration leaves the system resolver on its default server.
  auto text = base::fs::read_text("/etc/resolv.conf", 1 << 20);
  for (const auto& server : nameservers_of(text ? *text : std::string()))
    if (nameserver_reachable(server)) return true;
  return false;
}

}  // namespace zz::zired::engine
