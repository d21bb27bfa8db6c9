// The split-tunnel resolver: only the servers it was given, over the interface it was bound to,
// with c-ares's failures mapped as the system resolver's are.
#include <ares.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/zired/split_resolver.h"
#include "tests/node_zired/stand_in.h"

namespace zz::zired::engine {
namespace {

using Kind = LookupOutcome::Kind;

TEST(SplitResolver, FailuresMapAsTheSystemResolversDo) {
  struct Case {
    int status;
    Kind kind;
  };
  // A name that does not exist is an answer of the network (a DNS block); a server that timed
  // out, failed or refused says nothing about the name.
  for (const Case& c :
       {Case{ARES_ENOTFOUND, Kind::Failed}, Case{ARES_ENODATA, Kind::Failed},
        Case{ARES_ETIMEOUT, Kind::TimedOut}, Case{ARES_ESERVFAIL, Kind::TimedOut},
        Case{ARES_EREFUSED, Kind::TimedOut}, Case{ARES_ECONNREFUSED, Kind::TimedOut}}) {
    const LookupOutcome out = cares_failure(c.status);
    EXPECT_EQ(static_cast<int>(out.kind), static_cast<int>(c.kind)) << ares_strerror(c.status);
    EXPECT_EQ(out.error_text,
              std::string("failed to lookup address information: ") + ares_strerror(c.status));
  }
}

class SplitResolverDns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zz-split-dns-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "rules.json")
        << R"({"default":"nxdomain","names":{"site.zz-test":"198.18.5.5","slow.zz-test":"silent"}})";
    dns_.emplace("tests/censor/dns.js",
                 std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--rules",
                                          (dir_ / "rules.json").string(), "--log",
                                          (dir_ / "queries.log").string()});
  }
  void TearDown() override {
    dns_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t port() { return dns_->port("port"); }
  std::string queries() {
    std::ifstream in(dir_ / "queries.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::optional<zz::testing::StandIn> dns_;
};

TEST_F(SplitResolverDns, AsksOnlyItsServerOverItsInterface) {
  SplitResolver r({"127.0.0.1"}, "lo", port());
  const LookupOutcome found = r.lookup("site.zz-test", 443);
  ASSERT_EQ(static_cast<int>(found.kind), static_cast<int>(Kind::Resolved)) << found.error_text;
  EXPECT_EQ(found.addresses, std::vector<std::string>{"198.18.5.5"});
  const LookupOutcome missing = r.lookup("gone.zz-test", 443);
  EXPECT_EQ(static_cast<int>(missing.kind), static_cast<int>(Kind::Failed));
  EXPECT_EQ(missing.error_text, "failed to lookup address information: Domain name not found");
  const LookupOutcome slow = r.lookup("slow.zz-test", 443);
  EXPECT_EQ(static_cast<int>(slow.kind), static_cast<int>(Kind::TimedOut)) << slow.error_text;
  const std::string log = queries();
  for (const char* name : {"site.zz-test", "gone.zz-test", "slow.zz-test"})
    EXPECT_NE(log.find(std::string("\"name\":\"") + name + "\""), std::string::npos) << log;
}

TEST_F(SplitResolverDns, NothingLeavesWithoutAUsableServerOrInterface) {
  // Only addresses reach the resolver's configuration.
  SplitResolver names({"dns.example", "127.0.0.1; rm -rf /", ""}, "lo", port());
  const LookupOutcome none = names.lookup("site.zz-test", 443);
  EXPECT_NE(static_cast<int>(none.kind), static_cast<int>(Kind::Resolved));
  EXPECT_EQ(none.error_text,
            "failed to lookup address information: no name server of the physical network");
  // Bound to an interface that does not exist, no query goes out by another way.
  SplitResolver unbound({"127.0.0.1"}, "zz-none0", port());
  const LookupOutcome lost = unbound.lookup("site.zz-test", 443);
  EXPECT_NE(static_cast<int>(lost.kind), static_cast<int>(Kind::Resolved));
  EXPECT_EQ(queries(), "");
}

}  // namespace
}  // namespace zz::zired::engine
