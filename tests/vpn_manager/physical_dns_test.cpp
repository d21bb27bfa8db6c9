// The physical network's resolvers, read from resolver files before the VPN changes DNS: only
// addresses, only servers a query bound to the physical interface can reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vpn/physical_dns.h"

namespace zz::vpn {
namespace {

TEST(PhysicalDns, ResolverFilesTable) {
  struct Case {
    const char* name;
    std::string resolv_conf;
    std::string resolved_conf;  // the resolver daemon's upstream file
    std::vector<std::string> want;
  };
  const std::string resolved = "nameserver 198.18.0.53\nnameserver fd00:5eed::53\n";
  const Case cases[] = {
      {"PlainServers",
       "nameserver 198.18.0.1\nnameserver 198.18.0.2\n",
       resolved,
       {"198.18.0.1", "198.18.0.2"}},
      {"OptionsSearchAndCommentsAround",
       "# generated\nsearch lan\n  nameserver\t198.18.0.1  # the router\n; old\noptions "
       "timeout:1\n",
       "",
       {"198.18.0.1"}},
      {"IPv6Server", "nameserver fd00:5eed::1\n", "", {"fd00:5eed::1"}},
      {"AtMostThreeAsTheSystemReadsThem",
       "nameserver 198.18.0.1\nnameserver 198.18.0.2\nnameserver 198.18.0.3\nnameserver "
       "198.18.0.4\n",
       "",
       {"198.18.0.1", "198.18.0.2", "198.18.0.3"}},
      // The local stub forwards through the routing table, so through the tunnel: the
      // daemon's own upstream servers are the physical network's.
      {"OnlyTheLocalStub",
       "nameserver 127.0.0.53\noptions edns0 trust-ad\n",
       resolved,
       {"198.18.0.53", "fd00:5eed::53"}},
      {"StubWithoutTheDaemonsFile", "nameserver 127.0.0.53\n", "", {}},
      {"StubAndAPlainServer",
       "nameserver 127.0.0.53\nnameserver 198.18.0.1\n",
       resolved,
       {"198.18.0.1"}},
      // Another local cache is not the stub: its upstream is unknown.
      {"OtherLocalCache", "nameserver 127.0.0.1\nnameserver ::1\n", resolved, {}},
      {"UnspecifiedAddresses", "nameserver 0.0.0.0\nnameserver ::\n", resolved, {}},
      {"StubFileListingOnlyLoopback", "nameserver 127.0.0.53\n", "nameserver 127.0.0.1\n", {}},
      // Strictly addresses: names, zone ids, trailing words, odd forms and bytes are left out.
      {"NotAddresses",
       "nameserver dns.example\nnameserver fe80::1%eth0\nnameserver 198.18.0.1 extra\n"
       "nameserver 198.018.0.1\nnameserver 198.18.0.256\nnameserver 198.18.0.1;rm\n"
       "nameserver\xff\xfe\nNameserver 198.18.0.9\nnameserver  198.18.0.7\n",
       "",
       {"198.18.0.7"}},
      {"Empty", "", "", {}},
      {"NoFinalNewline", "nameserver 198.18.0.1", "", {"198.18.0.1"}},
      {"CarriageReturns", "nameserver 198.18.0.1\r\n", "", {"198.18.0.1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(physical_resolvers(c.resolv_conf, c.resolved_conf), c.want) << c.name;
}

}  // namespace
}  // namespace zz::vpn
