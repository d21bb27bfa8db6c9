// Whether the machine is offline, asked of the real system: the routing table in network
// namespaces of the test's own (root only), name servers on loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "src/zired/network.h"
#include "src/zired/resolver.h"

namespace zz::zired::engine {
namespace {

TEST(NameServers, FromTheResolverConfiguration) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"127.0.0.1"}},
      {"# nameserver 9.9.9.9\nsearch lan\n", {"127.0.0.1"}},
      {"nameserver 10.0.0.1\n", {"10.0.0.1"}},
      {"nameserver  fe80::1%eth0 \noptions edns0\nnameserver 10.0.0.2",
       {"fe80::1%eth0", "10.0.0.2"}},
      {"nameserver a\nnameserver b\nnameserver c\nnameserver d\n", {"a", "b", "c"}},
      {"nameserver\n", {"127.0.0.1"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(nameservers_of(text), want) << text;
}

// A UDP socket bound on loopback; closed at the end of the scope.
struct Bound {
  int fd = -1;
  // Stays 0 unless the bind succeeds. The constructor reports nothing itself, so a test checks
  // this before using the socket.
  std::uint16_t port = 0;
  Bound(int family, const char* address) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Large enough for either family, and zeroed: port 0 makes the kernel pick a free one.
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      inet_pton(AF_INET, address, &in.sin_addr);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &in6.sin6_addr);
      len = sizeof in6;
    }
    // An early return still leaves a constructed object, so the destructor closes a socket that
    // was opened but not bound.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(got).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(got).sin6_port);
  }
  ~Bound() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(NameServerReachable, ALocalServerIsReachableOnlyWhileSomethingListens) {
  // Declared outside the block so the same port can be asked about again after the server's socket
  // is closed.
  std::uint16_t port;
  {
    Bound server(AF_INET, "127.0.0.1");
    ASSERT_NE(server.port, 0);
    port = server.port;
    EXPECT_TRUE(nameserver_reachable("127.0.0.1", port));
    EXPECT_FALSE(nameserver_reachable("127.0.0.2", port));  // bound to .1 only
  }
  EXPECT_FALSE(nameserver_reachable("127.0.0.1", port));
  {
    Bound any(AF_INET, "0.0.0.0");
    EXPECT_TRUE(nameserver_reachable("127.0.0.3", any.port));
  }
  {
    Bound v6(AF_INET6, "::1");
    // Port 0 here means ::1 could not be bound, as on a machine with IPv6 turned off.
    if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(nameserver_reachable("::1", v6.port));
    EXPECT_FALSE(nameserver_reachable("127.0.0.1", v6.port));
  }
  EXPECT_FALSE(nameserver_reachable("not an address"));
}

// Runs `body` in a child process inside a fresh network namespace (loopback only, down) and
// returns what it printed; "SKIP" when the namespace cannot be made.
std::string in_new_namespace(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe end it does not use. The parent's read sees the end of the text
    // only once no process holds the write end open.
    close(out[0]);
    // unshare moves only the calling process, so doing it in the child leaves the test program in
    // its own network.
    std::string text = unshare(CLONE_NEWNET) == 0 ? body() : "SKIP";
    (void)!write(out[1], text.data(), text.size());
    // Leaves without exit handlers or a return into the test, which would otherwise go on running
    // in a second process.
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  // Reading comes before waitpid: a child with more text than the pipe holds blocks in write until
  // someone reads.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

std::string names(const base::Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error();
  std::string s;
  for (const auto& n : *r) s += (s.empty() ? "" : ",") + n;
  return "[" + s + "]";
}

TEST(DefaultRoute, FromTheRoutingTableOfTheNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // A failed expectation inside the child would not reach the parent's test result, so the steps
  // only write a log and the parent compares it.
  const std::string got = in_new_namespace([] {
    std::string log;
    auto step = [&](const char* what) {
      SystemNetwork net;
      log += std::string(what) + ": " + names(default_route_interfaces()) + " " +
             net.offline_reason().value_or("online") + " " +
             (nameserver_reachable("198.18.9.1") ? "ns-reachable" : "ns-unreachable") + "\n";
    };
    auto sh = [&](const char* cmd) {
      // A failing command adds a line the expected text does not have, so the comparison fails and
      // shows which command it was.
      if (std::system(cmd) != 0) log += std::string("failed: ") + cmd + "\n";
    };
    sh("ip link set lo up");
    step("loopback only");
    // The machine's resolver configuration names no server this namespace can reach: the
    // lookup fails without a query leaving, and says so.
    SystemResolver resolver;
    const auto looked = resolver.lookup("zz-offline-check.test", 443);
    log += looked.kind == LookupOutcome::Kind::Unreachable ? "lookup: unreachable\n"
                                                           : "lookup: " + looked.error_text + "\n";
    sh("ip link add zzt0 type veth peer name zzt1 && ip addr add 198.18.9.2/24 dev zzt0 && "
       "ip link set zzt0 up && ip link set zzt1 up");
    step("a link without a default route");
    sh("ip route add default via 198.18.9.1 dev zzt0");
    step("a default route");
    // This entry is a default route that leads nowhere, so it must not count as being online.
    sh("ip route del default && ip route add unreachable default");
    step("an unreachable default");
    // nodad skips duplicate address detection, so the address can be used at once.
    sh("ip route del unreachable default && ip -6 addr add fd00:9::2/64 dev zzt0 nodad && "
       "ip -6 route add default via fd00:9::1 dev zzt0");
    step("an IPv6 default route only");
    return log;
  });
  if (got == "SKIP") GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_EQ(got,
            "loopback only: [] no default route ns-unreachable\n"
            "lookup: unreachable\n"
            "a link without a default route: [] no default route ns-reachable\n"
            "a default route: [zzt0] online ns-reachable\n"
            "an unreachable default: [] no default route ns-reachable\n"
            "an IPv6 default route only: [zzt0] online ns-reachable\n");
}

}  // namespace
}  // namespace zz::zired::engine
