// The pending-results file: pruning, bounds, resends, and what survives failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "base/fs/fs.h"
#include "src/api/submit.h"
#include "src/config/config.h"
#include "tests/node_api/service_fixture.h"

namespace zz::api {
namespace {

using base::json::Value;
using zz::testing::LogCapture;

const config::NodeConfig kNode{"node-abcdef12", "tok_0123456789abcdef",      "IR",
                               "Tehran",        "2026-01-01T00:00:00+00:00", "1.14.1"};

class PendingTest : public zz::testing::ServiceFixture {
 protected:
  std::int64_t now() { return base::time::unix_seconds(clock_->now_utc()); }
  void write_file(const std::string& text) {
    ASSERT_TRUE(base::fs::create_dirs(dir_));
    ASSERT_TRUE(base::fs::write_file(service_.pending->path(), text));
  }
  // n entries {"n":i,"_cachedAt":at}.
  void write_entries(int n, std::int64_t at) {
    std::string text = "[";
    for (int i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(R"({"_cachedAt":)") + std::to_string(at) + R"(,"n":)" +
              std::to_string(i) + "}";
    write_file(text + "]");
  }
  base::json::Array list() {
    auto text = base::fs::read_text(service_.pending->path());
    if (!text) return {};
    auto v = base::json::parse(*text);
    EXPECT_TRUE(v && v->is_array()) << *text;
    return v && v->is_array() ? *v->if_array() : base::json::Array{};
  }
  void cache(const std::string& body) { rt_.block_on(service_.pending->cache_results(body)); }
  void flush() { rt_.block_on(flush_pending_results(service_, *client_, kNode)); }
};

TEST_F(PendingTest, AgeLimitIsStrict) {
  write_file("[" + std::string(R"({"_cachedAt":)") + std::to_string(now() - 86400) +
             R"(,"n":"old"},)" + R"({"_cachedAt":)" + std::to_string(now() - 86399) +
             R"(,"n":"young"},)" + R"({"n":"unstamped"},{"_cachedAt":1.5e9,"n":"fraction"},)" +
             R"({"_cachedAt":9223372036854775808,"n":"too big"},{"_cachedAt":"1","n":"text"},)" +
             R"(7,["x"]])");
  cache(R"({"nodeId":"b","results":[]})");
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(*l[0].find("n")->if_string(), "young");
  EXPECT_EQ(base::json::write(l[1]),
            R"({"_cachedAt":)" + std::to_string(now()) + R"(,"nodeId":"b","results":[]})");
}

TEST_F(PendingTest, CountBound) {
  struct Case {
    int before;
    std::optional<int> drained;
  };
  for (const Case c : {Case{99, std::nullopt}, Case{100, 1}, Case{150, 51}}) {
    SCOPED_TRACE(c.before);
    write_entries(c.before, now());
    LogCapture log;
    cache(R"({"new":true})");
    auto l = list();
    ASSERT_EQ(l.size(), 100u);
    EXPECT_TRUE(l.back().find("new"));
    EXPECT_EQ(*l.front().find("n")->if_u64(), static_cast<std::uint64_t>(c.before - 99));
    if (c.drained) {
      EXPECT_EQ(log.count("Pending cache exceeded 100 entries, drained " +
                          std::to_string(*c.drained) + " oldest"),
                1u);
    } else {
      EXPECT_EQ(log.count("Pending cache exceeded"), 0u);
    }
    EXPECT_EQ(log.count("Cached results for retry (100 pending)"), 1u);
  }
}

TEST_F(PendingTest, ReplacesWhatIsNoListAndKeepsNumbersAsRead) {
  write_file("{\"not\":\"a list\"}");
  cache(R"({"z":1,"a":0.1,"m":[1.0,-2,18446744073709551615]})");
  auto text = *base::fs::read_text(service_.pending->path());
  EXPECT_EQ(text, R"([{"_cachedAt":)" + std::to_string(now()) +
                      R"(,"a":0.1,"m":[1.0,-2,18446744073709551615],"z":1}])");
  cache("not json");  // nothing appended, the list is still written
  EXPECT_EQ(list().size(), 1u);
  cache("[1,2]");  // parses but is no object: appended as is
  EXPECT_EQ(base::json::write(list().back()), "[1,2]");
  write_file("\xff\xfe not text");
  cache("{}");
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(PendingTest, FlushWithoutFileOrWithEmptyOrBrokenFile) {
  flush();
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(base::fs::exists(service_.pending->path()));
  for (const char* text : {"[]", "{}", "[1,", ""}) {
    write_file(text);
    flush();
    EXPECT_FALSE(base::fs::exists(service_.pending->path())) << text;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(PendingTest, PartialFlushKeepsOnlyTheRefusedEntryUnchanged) {
  seed_node(kNode.node_id, kNode.node_token);
  const std::string e1 = R"({"_cachedAt":5,"nodeId":"node-abcdef12","results":[1]})";
  const std::string e2 =
      R"({"_cachedAt":6,"b":{"a":2,"z":1},"nodeId":"old-identity","results":[2]})";
  const std::string e3 = R"({"_cachedAt":7,"nodeId":"node-abcdef12","results":[3]})";
  write_file("[" + e1 + "," +
             R"({"results":[2],"nodeId":"old-identity","b":{"z":1,"a":2},"_cachedAt":6})" + "," +
             e3 + "]");
  faults("POST /v1/zired/results", R"([{"status":200},{"status":400}])");
  LogCapture log;
  flush();
  EXPECT_EQ(log.count("Flushed cached results"), 2u);
  EXPECT_EQ(*base::fs::read_text(service_.pending->path()), "[" + e2 + "]");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Each resent body is the sorted compact text, `_cachedAt` first, signed with today's token.
  EXPECT_EQ(reqs[0].body, e1);
  EXPECT_EQ(reqs[1].body, e2);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("X-Ziveve-Signature"),
              "sha256=" + base::crypto::hmac_sha256_hex(kNode.node_token, r.body));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kNode.node_token);
  }
  flush();  // now accepted: the file goes
  EXPECT_FALSE(base::fs::exists(service_.pending->path()));
}

TEST_F(PendingTest, BatchCachedDuringAFlushSurvives) {
  write_entries(2, now());
  // The first resend hangs for a while; a test cycle caches its batch meanwhile.
  faults("POST /v1/zired/results", R"([{"status":200,"delayMs":400},{"status":500}])");
  auto flushing = std::async(std::launch::async, [&] { flush(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cache(R"({"during":"flush"})");
  flushing.get();
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(*l[0].find("n")->if_u64(), 1u);  // refused, kept
  EXPECT_TRUE(l[1].find("during"));          // cached meanwhile, kept
}

TEST_F(PendingTest, ConcurrentCachesBothLand) {
  std::vector<std::future<void>> f;
  for (int i = 0; i < 8; ++i)
    f.push_back(
        std::async(std::launch::async, [&, i] { cache(R"({"i":)" + std::to_string(i) + "}"); }));
  for (auto& x : f) x.get();
  EXPECT_EQ(list().size(), 8u);
}

// A writer killed at any moment leaves a whole list: the old one or the new one.
TEST_F(PendingTest, KilledWriterNeverLeavesATruncatedFile) {
  // The writer runs on the real clock.
  write_entries(60, base::time::unix_seconds(base::time::system_clock()->now_utc()));
  std::srand(12345);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(ZZ_PENDING_WRITER, ZZ_PENDING_WRITER, service_.pending->path().c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + std::rand() % 130000));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    auto text = base::fs::read_text(service_.pending->path());
    ASSERT_TRUE(text) << "round " << round;
    auto v = base::json::parse(*text);
    ASSERT_TRUE(v && v->is_array()) << "round " << round << ": " << text->substr(0, 80);
    EXPECT_GE(v->if_array()->size(), 60u);
  }
}

}  // namespace
}  // namespace zz::api
