// An unusable node.json at start-up: it is kept aside with the earlier node's cached batches
// before a new registration, nothing blocks on it, and no batch of the earlier node is ever
// sent under the new node's token.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "base/fs/fs.h"
#include "src/api/submit.h"
#include "src/lib/identity.h"
#include "src/lib/registration.h"
#include "src/vpn/manager.h"
#include "src/vpn/platform/linux.h"
#include "tests/node_api/refusing_vpn.h"
#include "tests/node_api/service_fixture.h"

namespace zz::lib {
namespace {

using namespace std::chrono_literals;
using zz::testing::LogCapture;

class IdentityTest : public zz::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    node_ = std::make_shared<node::Node>(state::AppState::with_client(*client_, vpn_manager()),
                                         runtime_handle(), engine_env());
  }
  std::shared_ptr<vpn::VpnManager> vpn_manager() {
    return testing::refusing_vpn_manager(rt_, base_url_, clock_);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    rt_.shutdown();
    ServiceFixture::TearDown();
  }
  // The setup task's way to an identity: the stored one, or a registration (retried).
  std::optional<config::NodeConfig> load_or_register() {
    if (auto cfg = load_identity()) return cfg;
    return run_advancing(register_until_registered(*node_, pending_->path(), nullptr, nullptr));
  }
  std::string old_home_;
  std::shared_ptr<node::Node> node_;
};

const std::string kOldBatch = R"([{"_cachedAt":1,"nodeId":"node-old12345","results":[]}])";

TEST_F(IdentityTest, AnUnusableIdentityIsKeptAsideWithItsBatchesBeforeANewRegistration) {
  struct Case {
    const char* name;
    std::function<void(const base::fs::Path&)> make;  // what stands at node.json
    const char* warning;                              // how the load reported it
    std::string kind;                                 // of what is kept aside
  };
  auto file = [](std::string text, unsigned mode = 0644) {
    return [text, mode](const base::fs::Path& p) {
      ASSERT_TRUE(base::fs::write_file(p, text));
      ASSERT_TRUE(base::fs::set_permissions(p, mode));
    };
  };
  const std::vector<Case> cases = {
      {"truncated", file(R"({"nodeId": "node-old12345", "nodeTo)"), "Corrupt config (",
       "regular file"},
      {"not JSON", file("node-old12345 tok_0123456789abcdef"), "Corrupt config (", "regular file"},
      // Unreadable for a user; read by root, its bytes are no UTF-8: refused either way.
      {"unreadable", file("\xff\xfe{\"nodeId\"", 0), "Failed to read config: ", "regular file"},
      {"a FIFO", [](const base::fs::Path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "Failed to read config: ", "FIFO"},
      {"a directory", [](const base::fs::Path& p) { std::filesystem::create_directory(p); },
       "Failed to read config: ", "directory"},
      {"missing, batches left", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "reset", "");
    const auto dir = dir_ / ".ziveve";
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(base::fs::create_dirs(dir));
    const auto node_json = dir / "node.json";
    const auto pending = pending_->path();
    if (c.make) c.make(node_json);
    ASSERT_TRUE(base::fs::write_file(pending, kOldBatch));
    const std::string tag = config::aside_tag(base::time::unix_seconds(clock_->now_utc()));

    LogCapture log;
    // Nothing may block: a FIFO opened for reading would hang here until the deadline.
    auto run = std::async(std::launch::async, [&] { return load_or_register(); });
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the setup blocked";
    const auto cfg = run.get();
    ASSERT_TRUE(cfg) << "no new registration";
    EXPECT_NE(cfg->node_id, "node-old12345");
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1u);
      const auto aside = dir / ("node.json." + tag);
      EXPECT_EQ(base::fs::kind_of(aside), c.kind);
      EXPECT_EQ(log.count("Kept the unusable config as " + base::log::debug(aside)), 1u);
      if (c.kind == "regular file") {
        struct stat st;
        ASSERT_EQ(::stat(aside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    // The new identity is in place, private.
    auto stored = config::load_config_in(dir);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *cfg);
    struct stat st;
    ASSERT_EQ(::stat(node_json.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The earlier node's batches went aside with it, unchanged.
    const auto kept = pending.string() + "." + tag;
    EXPECT_FALSE(base::fs::exists(pending));
    auto kept_text = base::fs::read_text(kept);
    EXPECT_EQ(kept_text ? *kept_text : "<missing>", kOldBatch);
    EXPECT_EQ(log.count("Kept the pending results of the earlier node as " +
                        base::log::debug(base::fs::Path(kept))),
              1u);
    // The first turn of the new node sends nothing of the old one.
    rt_.block_on(submitter_->flush_pending_results(*cfg));
    for (const auto& r : requests()) EXPECT_NE(r.url, "/v1/zired/results") << r.body;
    std::filesystem::remove(kept);
  }
}

TEST_F(IdentityTest, AStoredIdentityIsUsedAndNothingMoves) {
  const auto dir = dir_ / ".ziveve";
  ASSERT_TRUE(config::save_config_in(dir, zz::testing::kTestNode));
  ASSERT_TRUE(base::fs::write_file(pending_->path(), kOldBatch));
  const auto cfg = load_or_register();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, zz::testing::kTestNode);
  auto pending = base::fs::read_text(pending_->path());
  EXPECT_EQ(pending ? *pending : "", kOldBatch);
  EXPECT_TRUE(requests().empty());
}

// 15 s doubling to 15 minutes; the jitter takes up to a fifth off, never adds.
TEST(RegistrationPause, GrowsToFifteenMinutesLessJitter) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint32_t failures;
    double jitter;
    milliseconds pause;
  };
  const std::vector<Case> cases = {
      {0, 0.0, 15s},  {1, 0.0, 15s},  {2, 0.0, 30s},        {3, 0.0, 60s},     {6, 0.0, 480s},
      {7, 0.0, 900s}, {8, 0.0, 900s}, {1000000, 0.0, 900s}, {1, 0.5, 13500ms}, {2, 0.999, 24006ms},
      {7, 0.5, 810s}, {1, 1.0, 12s},  {1, -3.0, 15s},       {1, 7.0, 12s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, jitter " << c.jitter);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(registration_pause(c.failures, c.jitter)),
              c.pause);
  }
  auto jitter = random_jitter();
  for (int i = 0; i < 1000; ++i) {
    const double j = jitter();
    ASSERT_GE(j, 0.0);
    ASSERT_LT(j, 1.0);
  }
}

// A service that does not answer as it should (an error status, a reply cut short, a portal's
// redirect) is tried again, after the start-up clean-up, with growing pauses, until it
// registers; meanwhile the state tells the page why, and each failure is a warning with its
// next try.
TEST_F(IdentityTest, RegistrationIsRetriedUntilItSucceeds) {
  const std::string login =
      R"({"status":302,"headers":{"Location":")" + base_url_ + R"(/v1/community/leaderboard"}})";
  faults("POST /v1/community/register",
         R"([{"status":503,"body":"down for maintenance"},{"status":201,"cut":"after-headers"},)" +
             login + "]");
  LogCapture log;
  bool cleaned = false;
  auto cleanup = [&]() -> asio::awaitable<void> {
    co_await clock_->sleep(7s);
    cleaned = true;
  };
  auto run = std::async(std::launch::async, [&] {
    return rt_.block_on(
        register_until_registered(*node_, pending_->path(), cleanup, [] { return 0.5; }));
  });
  auto status = [&] {
    return rt_.block_on([&]() -> asio::awaitable<state::RegistrationStatus> {
      co_return *co_await node_->state().registration->read();
    }());
  };
  struct Seen {
    std::chrono::milliseconds pause;
    std::size_t requests;
    state::RegistrationStatus status;
  };
  std::vector<Seen> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (run.wait_for(5ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    auto pending = clock_->pending();
    if (pending.empty()) continue;
    std::size_t registers = 0;
    for (const auto& r : requests()) registers += r.url == "/v1/community/register" ? 1 : 0;
    seen.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(pending.front()),
                    registers, status()});
    clock_->advance(pending.front());
  }
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready) << "still not registered";
  const config::NodeConfig cfg = run.get();
  EXPECT_TRUE(cleaned);
  ASSERT_EQ(seen.size(), 4u);
  // The clean-up first, with no request sent; then 15, 30, 60 s less the jitter's tenth.
  EXPECT_EQ(seen[0].pause, 7s);
  EXPECT_EQ(seen[0].requests, 0u);
  EXPECT_FALSE(seen[0].status.last_error);
  const std::vector<std::chrono::milliseconds> pauses = {13500ms, 27s, 54s};
  const std::vector<std::string> errors = {
      "Registration failed: HTTP 503 Service Unavailable - down for maintenance",
      "Failed to parse registration response: ", "Registration failed: HTTP 302 Found - "};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Seen& s = seen[i + 1];
    EXPECT_EQ(s.pause, pauses[i]);
    EXPECT_EQ(s.requests, i + 1);
    EXPECT_EQ(s.status.failures, i + 1);
    ASSERT_TRUE(s.status.last_error);
    EXPECT_EQ(s.status.last_error->rfind(errors[i], 0), 0u) << *s.status.last_error;
    ASSERT_TRUE(s.status.next_attempt_at);
  }
  EXPECT_EQ(log.count("Failed to register node: "), 3u);
  EXPECT_EQ(log.count("; next try at "), 3u);
  EXPECT_EQ(log.count("Registered as: " + cfg.node_id), 2u);  // the client's line and ours
  // The portal's page was never asked for.
  for (const auto& r : requests()) EXPECT_NE(r.url, "/v1/community/leaderboard");
  // Registered: the status is clear and the identity stored.
  const auto after = status();
  EXPECT_EQ(after.failures, 0u);
  EXPECT_FALSE(after.last_error);
  EXPECT_FALSE(after.next_attempt_at);
  auto stored = config::load_config_in(dir_ / ".ziveve");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, cfg);
}

}  // namespace
}  // namespace zz::lib
