// The pending-results file: pruning, bounds, resends, and what survives failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "base/fs/fs.h"
#include "src/api/pending_file.h"
#include "src/api/submit.h"
#include "src/config/config.h"
#include "tests/node_api/service_fixture.h"

namespace zz::api {
namespace {

using base::json::Value;
using zz::testing::LogCapture;

// Covers the file of result batches waiting to be sent again and the submitter that fills and
// empties it. cache() prunes the stored list by age, appends one stamped entry and holds the list
// to 100; flush() loads the list, posts the batches owned by kNode one by one, then reads the file
// again and merges the outcome into it. That second read lets a batch cached meanwhile survive,
// and several tests hold a request open to act between the two reads. kNode's id decides which
// batches are sent and its token signs them.
const config::NodeConfig kNode{"node-abcdef12", "tok_0123456789abcdef",      "IR",
                               "Tehran",        "2026-01-01T00:00:00+00:00", "1.14.1"};

class PendingTest : public zz::testing::ServiceFixture {
 protected:
  // Whole seconds of the clock the submitter stamps with, so a test can predict `_cachedAt`
  // exactly.
  std::int64_t now() { return base::time::unix_seconds(clock_->now_utc()); }
  void write_file(const std::string& text) {
    // One test removes the whole directory between its cases, so it may have to be made again
    // here.
    ASSERT_TRUE(base::fs::create_dirs(dir_));
    ASSERT_TRUE(base::fs::write_file(pending_->path(), text));
  }
  // n entries {"n":i,"_cachedAt":at} of this node.
  void write_entries(int n, std::int64_t at) {
    std::string text = "[";
    for (int i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(R"({"_cachedAt":)") + std::to_string(at) + R"(,"n":)" +
              std::to_string(i) + R"(,"nodeId":")" + kNode.node_id + "\"}";
    write_file(text + "]");
  }
  // A missing or unreadable file gives an empty array, so the size alone does not prove that a
  // file exists. Text that is no JSON list fails the test but still returns.
  base::json::Array list() {
    auto text = base::fs::read_text(pending_->path());
    if (!text) return {};
    auto v = base::json::parse(*text);
    EXPECT_TRUE(v && v->is_array()) << *text;
    return v && v->is_array() ? *v->if_array() : base::json::Array{};
  }
  void cache(const std::string& body) { rt_.block_on(submitter_->cache_results(body)); }
  // Like cache(), this blocks the calling thread until the work is done; a test that needs overlap
  // runs it through std::async.
  void flush() { rt_.block_on(submitter_->flush_pending_results(kNode)); }
};

TEST_F(PendingTest, AgeLimitIsStrict) {
  // An entry 86400 s old goes, one of 86399 s stays. The other six have no usable stamp: none at
  // all, a fraction, 2^63 (one past a signed 64-bit integer), a string, or they are not objects.
  // Of the eight, only "young" is left.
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
  // One entry is added each time: 99 + 1 fits, 100 + 1 drains 1, and 150 + 1 drains 51. The oldest
  // go first, so the front entry's n is 0, 1 and 51, which is before - 99.
  for (const Case c : {Case{99, std::nullopt}, Case{100, 1}, Case{150, 51}}) {
    SCOPED_TRACE(c.before);
    // Stamped with the present time, so the age limit removes nothing and only the count bound
    // acts.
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

TEST_F(PendingTest, KeepsNumbersAsReadAndAppendsWhatParses) {
  cache(R"({"z":1,"a":0.1,"m":[1.0,-2,18446744073709551615]})");
  auto text = *base::fs::read_text(pending_->path());
  // Keys come back sorted, with `_` ahead of the lowercase letters. Numbers keep their spelling:
  // 1.0 does not become 1, and 18446744073709551615, the largest unsigned 64-bit value, is not
  // rounded as a double would be.
  EXPECT_EQ(text, R"([{"_cachedAt":)" + std::to_string(now()) +
                      R"(,"a":0.1,"m":[1.0,-2,18446744073709551615],"z":1}])");
  cache("not json");  // nothing appended, the list is still written
  EXPECT_EQ(list().size(), 1u);
  cache("[1,2]");  // parses but is no object: appended as is
  EXPECT_EQ(base::json::write(list().back()), "[1,2]");
}

// A list that cannot be read is never deleted or written over: it is moved aside, private,
// under a name the warning gives, and the operation goes on with an empty list.
TEST_F(PendingTest, UnreadableFileIsKeptAsideByCacheAndFlush) {
  struct Case {
    const char* text;
    bool by_flush;
  };
  int n = 0;
  // Two cases are valid JSON but no list, one is not UTF-8 and one breaks off. The kept files pile
  // up over the cases, so the names run .unreadable, .unreadable-2, -3, -4 and no earlier copy is
  // replaced.
  for (const Case c : {Case{"{\"not\":\"a list\"}", false}, Case{"\xff\xfe not text", false},
                       Case{"{}", true}, Case{"[1,", true}}) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    LogCapture log;
    if (c.by_flush) {
      flush();
      EXPECT_FALSE(base::fs::exists(pending_->path()));
    } else {
      cache("{}");
      EXPECT_EQ(list().size(), 1u);
    }
    ++n;
    const auto aside = pending_->path().string() + ".unreadable" +
                       (n == 1 ? std::string() : "-" + std::to_string(n));
    auto kept = base::fs::read_file(aside);
    EXPECT_EQ(kept ? *kept : "<none>", c.text);
    EXPECT_EQ(std::filesystem::status(aside).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(log.count("could not be read"), 1u);
    EXPECT_EQ(log.count("kept it as " + base::log::debug(aside)), 1u) << log.text();
    // Clears the list for the next case. After a flush there is no file left to remove, so a
    // failed removal is accepted there.
    ASSERT_TRUE(base::fs::remove_file(pending_->path()) || c.by_flush);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(PendingTest, FlushWithoutFileOrWithAnEmptyList) {
  flush();
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(base::fs::exists(pending_->path()));
  // An empty file counts as an empty list, not as an unreadable one: both are removed without a
  // log line or a copy kept aside.
  for (const char* text : {"[]", ""}) {
    write_file(text);
    LogCapture log;
    flush();
    EXPECT_FALSE(base::fs::exists(pending_->path())) << text;
    EXPECT_FALSE(base::fs::exists(pending_->path().string() + ".unreadable")) << text;
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_TRUE(requests().empty());
}

// The list is read again after the resends to merge their outcome. When that read fails, the
// batches this flush knows it did not deliver are written back, never lost with the file.
TEST_F(PendingTest, FlushKeepsWhatItDidNotDeliverWhenTheListCannotBeReadAgain) {
  seed_node(kNode.node_id, kNode.node_token);
  // Keys are already in sorted order, so an entry that is written back gives the same bytes and
  // the file can be compared as text.
  const std::string e1 = R"({"_cachedAt":5,"n":1,"nodeId":"node-abcdef12"})";
  const std::string e2 = R"({"_cachedAt":6,"n":2,"nodeId":"node-abcdef12"})";
  const std::string e3 = R"({"_cachedAt":7,"n":3,"nodeId":"node-abcdef12"})";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    // Whether something unreadable is left to move aside. A file that is simply gone is no error
    // and gives no warning.
    bool aside;
  };
  const std::vector<Case> cases = {
      {"replaced by text that is no list",
       [](const auto& p) { ASSERT_TRUE(base::fs::write_file(p, "garbage")); }, true},
      {"replaced by a directory",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       true},
      {"over its bound",
       [](const auto& p) {
         // A valid empty list padded to just over 2 MiB; against the store's bound of 1 MiB it is
         // refused for its size alone.
         ASSERT_TRUE(base::fs::write_file(p, "[" + std::string(2 << 20, ' ') + "]"));
       },
       true},
      {"removed", [](const auto& p) { std::filesystem::remove(p); }, false},
  };
  // The submitter is given its store when it is built, so both must be replaced for the smaller
  // bound to take effect.
  pending_ = std::make_shared<api::FilePendingStore>(dir_ / "pending_results.json", 1u << 20);
  submitter_ = std::make_shared<api::Submitter>(*client_, base_url_, pending_, clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also removes the copy kept by the previous case, which would otherwise push this one to a
    // numbered name.
    std::filesystem::remove_all(dir_);
    write_file("[" + e1 + "," + e2 + "," + e3 + "]");
    // The first is delivered, the second refused, the third held while the file is spoilt.
    faults("POST /v1/zired/results",
           R"([{"status":200},{"status":500},{"status":500,"hold":"third"}])");
    LogCapture log;
    auto flushing = std::async(std::launch::async, [&] { flush(); });
    // Once the third request is held, the first read of the list is over and two replies are in.
    // Spoiling the file any earlier could hit that first read instead.
    ASSERT_TRUE(wait_held("third"));
    c.spoil(pending_->path());
    release("third");
    flushing.get();
    auto left = base::fs::read_text(pending_->path());
    EXPECT_EQ(left ? *left : "<none>", "[" + e2 + "," + e3 + "]");
    EXPECT_EQ(base::fs::exists(pending_->path().string() + ".unreadable"), c.aside);
    EXPECT_EQ(log.count("could not be read"), c.aside ? 1u : 0u);
    control("POST", "reset", "");
    seed_node(kNode.node_id, kNode.node_token);
  }
}

// Both forms of the store follow the same rules.
TEST_F(PendingTest, MemoryStoreFollowsTheFileStore) {
  api::MemoryPendingStore memory;
  // Returns a transcript: at 0 to 119 the count after each append, at 120 the first and last
  // entries, at 121 what is left after the removal. Equal transcripts mean equal behaviour at each
  // step.
  auto run = [&](api::PendingStore& store) {
    std::vector<std::string> seen;
    auto entry = [](std::int64_t at, int n) {
      base::json::Object o(base::json::Order::sorted);
      o.set("n", Value(n));
      o.set("_cachedAt", Value(at));
      return Value(std::move(o));
    };
    const std::int64_t t = now();
    rt_.block_on(store.append(entry(t - 86400, 0), t));  // already too old for the next append
    // The stamps run from t - 86398 upwards, all within the age limit, so only the count bound
    // acts: the count climbs to 100 and stays there, leaving entries 21 to 120.
    for (int i = 1; i <= 120; ++i) {
      auto count = rt_.block_on(store.append(entry(t - 86399 + i, i), t));
      seen.push_back(std::to_string(count.value_or(0)));
    }
    auto all = rt_.block_on(store.load());
    seen.push_back(base::json::write(all.front()) + " .. " + base::json::write(all.back()));
    // Two entries from the list and one that was never in it. The stranger removes nothing, so 100
    // becomes 98 and all[1], with n 22, moves to the front.
    base::json::Array delivered{all[0], all[2], entry(1, 999)};
    rt_.block_on(store.remove_delivered(delivered, {}));
    auto left = rt_.block_on(store.load());
    seen.push_back(std::to_string(left.size()) + " " + base::json::write(left.front()));
    return seen;
  };
  const auto from_file = run(*pending_);
  const auto from_memory = run(memory);
  EXPECT_EQ(from_memory, from_file);
  EXPECT_EQ(from_file[0], "1");  // the too-old entry went at the first append after it
  EXPECT_EQ(from_file[119], "100");
  EXPECT_EQ(from_file[121], "98 " + base::json::write(rt_.block_on(memory.load()).front()));
}

TEST_F(PendingTest, PartialFlushKeepsTheRefusedEntryAndAnotherNodesBatchUnchanged) {
  seed_node(kNode.node_id, kNode.node_token);
  const std::string e1 = R"({"_cachedAt":5,"nodeId":"node-abcdef12","results":[1]})";
  const std::string e2 =
      R"({"_cachedAt":6,"b":{"a":2,"z":1},"nodeId":"old-identity","results":[2]})";
  const std::string e3 = R"({"_cachedAt":7,"nodeId":"node-abcdef12","results":[3]})";
  const std::string e4 = R"({"_cachedAt":8,"results":[4]})";  // no owner named
  write_file("[" + e1 + "," +
             R"({"results":[2],"nodeId":"old-identity","b":{"z":1,"a":2},"_cachedAt":6})" + "," +
             e3 + "," + e4 + "]");
  // Two replies are enough for four entries: e1 gets the 200 and e3 the 400, while e2 and e4 are
  // not sent. A batch that names no owner is treated as another node's.
  faults("POST /v1/zired/results", R"([{"status":200},{"status":400}])");
  LogCapture log;
  flush();
  EXPECT_EQ(log.count("Flushed cached results"), 1u);
  EXPECT_EQ(log.count("Kept 2 cached batches of another node unsent"), 1u);
  // The second entry was stored with its keys in another order; the rewrite sorts them, nested
  // ones too, and leaves the values alone.
  EXPECT_EQ(*base::fs::read_text(pending_->path()), "[" + e2 + "," + e3 + "," + e4 + "]");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Each resent body is the sorted compact text, `_cachedAt` first, signed with today's token;
  // another node's batch never goes out under it.
  EXPECT_EQ(reqs[0].body, e1);
  EXPECT_EQ(reqs[1].body, e3);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("X-Ziveve-Signature"),
              "sha256=" + base::crypto::hmac_sha256_hex(kNode.node_token, r.body));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kNode.node_token);
  }
  flush();  // now accepted; the other node's batches stay
  EXPECT_EQ(*base::fs::read_text(pending_->path()), "[" + e2 + "," + e4 + "]");
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(PendingTest, BatchCachedDuringAFlushSurvives) {
  write_entries(2, now());
  // The first resend is held; a test cycle caches its batch meanwhile.
  faults("POST /v1/zired/results", R"([{"status":200,"hold":"first"},{"status":500}])");
  auto flushing = std::async(std::launch::async, [&] { flush(); });
  ASSERT_TRUE(wait_held("first"));
  // This must finish while the first resend is still held, since the release comes after it. A
  // flush that kept the store locked while sending would block here.
  cache(R"({"during":"flush"})");
  release("first");
  flushing.get();
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(*l[0].find("n")->if_u64(), 1u);  // refused, kept
  EXPECT_TRUE(l[1].find("during"));          // cached meanwhile, kept
}

TEST_F(PendingTest, ConcurrentCachesBothLand) {
  std::vector<std::future<void>> f;
  // Each append reads the list and writes it back whole. If two of them overlapped, the later
  // write would drop the other's entry and fewer than 8 would remain.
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
      // The child replaces itself at once, as after a fork it has only the calling thread of its
      // parent. _exit is reached only if that fails, and skips the parent's exit handlers.
      execl(ZZ_PENDING_WRITER, ZZ_PENDING_WRITER, pending_->path().c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits 20 to just under 150 ms, so that the kill lands at different points of the writer's
    // work. The fixed seed repeats the delays, not the exact moments.
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + std::rand() % 130000));
    kill(pid, SIGKILL);
    int status;
    // Reaps the child, so the writer is surely gone before the file is read.
    waitpid(pid, &status, 0);
    auto text = base::fs::read_text(pending_->path());
    ASSERT_TRUE(text) << "round " << round;
    auto v = base::json::parse(*text);
    ASSERT_TRUE(v && v->is_array()) << "round " << round << ": " << text->substr(0, 80);
    // The list started with 60 fresh entries, so a smaller count would mean that a killed writer
    // had lost some.
    EXPECT_GE(v->if_array()->size(), 60u);
  }
}

}  // namespace
}  // namespace zz::api
