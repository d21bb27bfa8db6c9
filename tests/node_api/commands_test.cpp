// The measurement and community commands over a hand-built AppState, in virtual time.
#include <gtest/gtest.h>

#include <future>

#include "src/commands/community_commands.h"
#include "src/commands/zired_commands.h"
#include "src/zired/env.h"
#include "tests/node_api/service_fixture.h"

namespace zz::commands {
namespace {

using namespace std::chrono_literals;
using base::json::write;

const config::NodeConfig& kNode = zz::testing::kTestNode;

class CommandsTest : public zz::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    auto env = engine_env();
    env->batch_source = [] { return std::vector<const zired::ZiredTarget*>{}; };
    zired::engine::install_engine_env(env);
    st_.emplace(state::AppState{
        std::make_shared<state::Locked<std::optional<config::NodeConfig>>>(),
        std::make_shared<state::Locked<state::ZiredState>>(),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<state::Locked<std::optional<base::time::MonoTime>>>(), *client_});
  }
  void TearDown() override {
    rt_.shutdown();
    zired::engine::install_engine_env(nullptr);
    ServiceFixture::TearDown();
  }
  void register_node() {
    rt_.block_on([this]() -> asio::awaitable<void> { *co_await st_->config->write() = kNode; }());
  }
  std::string force() {
    auto r = rt_.block_on(force_test(*st_));
    return r ? "null" : r.error();
  }
  std::uint64_t cycles() {
    return rt_.block_on([this]() -> asio::awaitable<std::uint64_t> {
      co_return (co_await st_->zired_state->read())->cycles_completed;
    }());
  }
  std::optional<state::AppState> st_;
};

TEST_F(CommandsTest, InitialReplies) {
  EXPECT_EQ(
      write(rt_.block_on(get_zired_state(*st_))),
      R"({"totalProbed":0,"totalBlocked":0,"lastCycleProbed":0,"lastCycleBlocked":0,"lastCycleErrors":0,"lastReported":true,"lastCycleAt":null,"cyclesCompleted":0,"paused":false,"recentBlocked":[]})");
  EXPECT_EQ(write(rt_.block_on(get_node_info(*st_))),
            R"({"nodeId":null,"country":null,"city":null,"registeredAt":null,"version":"1.14.1"})");
  register_node();
  EXPECT_EQ(
      write(rt_.block_on(get_node_info(*st_))),
      R"({"nodeId":"node-abcdef12","country":"IR","city":"Tehran","registeredAt":"2026-01-01T00:00:00+00:00","version":"1.14.1"})");
  EXPECT_EQ(restart_elevated().error(), "Not supported on this platform");
}

TEST_F(CommandsTest, TogglePauseFlipsAndLogs) {
  zz::testing::LogCapture log;
  EXPECT_TRUE(toggle_pause(*st_));
  EXPECT_FALSE(toggle_pause(*st_));
  EXPECT_EQ(log.count("Zired paused: true"), 1u);
  EXPECT_EQ(log.count("Zired paused: false"), 1u);
  EXPECT_TRUE(toggle_pause(*st_));
  EXPECT_EQ(
      write(rt_.block_on(get_zired_state(*st_))).find(R"("paused":true)") != std::string::npos,
      true);
}

TEST_F(CommandsTest, ForceTestCooldown) {
  EXPECT_EQ(force(), "Node not registered yet");
  EXPECT_EQ(force(), "Please wait 60s before testing again");  // the time was stored anyway
  register_node();
  clock_->advance(60s);
  st_->paused->store(true);  // a test cycle runs while paused
  EXPECT_EQ(force(), "null");
  clock_->advance(500ms);
  EXPECT_EQ(force(), "Please wait 60s before testing again");
  clock_->advance(59400ms);  // 59.9 s
  EXPECT_EQ(force(), "Please wait 1s before testing again");
  clock_->advance(100ms);  // 60.0 s
  EXPECT_EQ(force(), "null");
  for (int i = 0; i < 200 && cycles() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cycles(), 2u);
}

TEST_F(CommandsTest, TwoRequestsAtOnceOnlyOnePasses) {
  register_node();
  auto a = std::async(std::launch::async, [&] { return force(); });
  auto b = std::async(std::launch::async, [&] { return force(); });
  std::vector<std::string> got = {a.get(), b.get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Please wait 60s before testing again", "null"}));
}

TEST_F(CommandsTest, Community) {
  auto claim = [&](std::optional<std::string> h) {
    return rt_.block_on(claim_node(*st_, "Ada", h));
  };
  auto unregistered = claim(std::nullopt);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "Node not registered yet");
  EXPECT_EQ(rt_.block_on(fetch_node_stats(*st_)).error(), "Node not registered yet");
  EXPECT_TRUE(requests().empty());

  faults(
      "GET /v1/community/leaderboard",
      R"([{"status":200,"body":"{\"leaderboard\":[{\"id\":\"z\",\"total_probes\":1},{\"id\":\"a\",\"display_name\":\"Ada\",\"country\":\"DE\",\"trust_score\":87,\"total_probes\":90},{\"id\":\"m\"}]}"}])");
  auto board = rt_.block_on(get_leaderboard(*st_));  // works before registration
  ASSERT_TRUE(board) << board.error();
  EXPECT_EQ(
      write(*board),
      R"({"entries":[{"rank":1,"nodeId":"z","displayName":null,"country":"","totalProbes":1,"trustScore":0.0,"streakDays":0,"contestPoints":0},)"
      R"({"rank":2,"nodeId":"a","displayName":"Ada","country":"DE","totalProbes":90,"trustScore":87.0,"streakDays":0,"contestPoints":0},)"
      R"({"rank":3,"nodeId":"m","displayName":null,"country":"","totalProbes":0,"trustScore":0.0,"streakDays":0,"contestPoints":0}]})");
  faults("GET /v1/community/leaderboard", R"([{"status":200,"body":"{\"leaderboard\":null}"}])");
  auto bad = rt_.block_on(get_leaderboard(*st_));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to parse leaderboard: ", 0), 0u);

  register_node();
  seed_node(kNode.node_id, kNode.node_token, R"(,"total_probes":7,"display_name":"Other")");
  auto refused = claim(std::nullopt);  // claimed under another name: a reply, not an error
  ASSERT_TRUE(refused);
  EXPECT_EQ(write(*refused),
            R"({"success":false,"message":"Claim failed: HTTP 409 Conflict - already claimed"})");
  seed_node(kNode.node_id, kNode.node_token, R"(,"total_probes":7)");
  auto ok = claim("");
  ASSERT_TRUE(ok);
  EXPECT_EQ(write(*ok), R"({"success":true,"message":"Node claimed successfully"})");
  auto stats = rt_.block_on(fetch_node_stats(*st_));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(
      write(*stats),
      R"({"totalProbes":7,"trustScore":50.0,"streakDays":0,"contestPoints":0,"lastSeen":null,"rank":null})");
  faults("GET /v1/community/nodes/*", R"([{"status":404}])");
  EXPECT_EQ(rt_.block_on(fetch_node_stats(*st_)).error(), "Node stats HTTP 404 Not Found");
}

}  // namespace
}  // namespace zz::commands
