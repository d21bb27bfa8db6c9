// The scheduler loop in virtual time: start delay, pause, interval, identity, split tunnel, event.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "src/scheduler/scheduler.h"
#include "tests/node_api/service_fixture.h"

namespace zz::scheduler {
namespace {

using namespace std::chrono_literals;
using zz::testing::LogCapture;

const config::NodeConfig& kNode = zz::testing::kTestNode;

class SchedulerTest : public zz::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    auto env = engine_env();
    env->batch_source = [this] {
      std::vector<const zired::ZiredTarget*> b;
      for (auto& t : targets_) b.push_back(&t);
      return b;
    };
    env_ = env;
    env_rw_ = env;
    h_.emplace(SchedulerHandles{env_, nullptr, nullptr, nullptr, *client_, {}, {}});
    h_->config = std::make_shared<base::runtime::Locked<std::optional<config::NodeConfig>>>(kNode);
    h_->zired_state = std::make_shared<base::runtime::Locked<state::ZiredState>>();
    h_->paused = std::make_shared<std::atomic<bool>>(false);
    h_->emit = [this](const std::string& event, const std::string& payload) -> base::Result<void> {
      std::lock_guard lk(m_);
      events_.push_back({event, payload, clock_->now_mono() - t0_});
      return {};
    };
    t0_ = clock_->now_mono();
  }
  void TearDown() override {
    rt_.shutdown();
    ServiceFixture::TearDown();
  }

  struct Event {
    std::string name, payload;
    base::time::Duration at;
  };
  std::vector<Event> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  void start() { start_scheduler(*h_); }
  // Waits until the loop sleeps again, then moves the clock by d.
  void advance(base::time::Duration d) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(d);
  }
  // Advances in 10-second steps until n events have been sent or `limit` has passed.
  void run_until_events(std::size_t n, base::time::Duration limit) {
    const auto end = clock_->now_mono() + limit;
    while (events().size() < n && clock_->now_mono() < end) {
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      if (events().size() >= n) break;
      clock_->advance(clock_->pending().front());
    }
    // The turn that emits may still be finishing: wait for the loop to sleep again.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  // The batches posted to the service (probes of stand-in targets are recorded too).
  std::vector<zz::testing::Recorded> result_posts() {
    std::vector<zz::testing::Recorded> out;
    for (auto& r : requests())
      if (r.url == "/v1/zired/results") out.push_back(std::move(r));
    return out;
  }
  // A target that answers: the stand-in itself over plain HTTP (404 for an unknown path).
  // (Targets hold views: the URL lives in the fixture.)
  zired::ZiredTarget reached_target() {
    reached_url_ = "http://127.0.0.1:" + std::to_string(stand_in_->port("port")) + "/site";
    return {"localhost", reached_url_, "tech"};
  }
  std::string reached_url_;
  state::ZiredState zired() {
    return rt_.block_on([this]() -> asio::awaitable<state::ZiredState> {
      co_return *co_await h_->zired_state->read();
    }());
  }
  std::uint64_t cycles() {
    return rt_.block_on([this]() -> asio::awaitable<std::uint64_t> {
      auto s = co_await h_->zired_state->read();
      co_return s->cycles_completed;
    }());
  }

  std::vector<zired::ZiredTarget> targets_;  // empty: cycles probe nothing
  std::shared_ptr<const zired::engine::EngineEnv> env_;
  std::shared_ptr<zired::engine::EngineEnv> env_rw_;  // the same engine, for tests to adjust
  std::optional<SchedulerHandles> h_;
  std::mutex m_;
  std::vector<Event> events_;
  base::time::MonoTime t0_;
};

TEST_F(SchedulerTest, FirstTurnAfterFiveSecondsThenEvery900AfterTheEvent) {
  start();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(clock_->pending().front(), 5s);
  run_until_events(1, 10s);
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].at, 5s);
  EXPECT_EQ(e[0].name, "zired-cycle-complete");
  EXPECT_EQ(clock_->pending().front(), 10s);  // the wait goes in 10-second steps
  run_until_events(3, 2000s);
  e = events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].at, 905s);
  EXPECT_EQ(e[2].at, 1805s);
  EXPECT_EQ(cycles(), 3u);
}

TEST_F(SchedulerTest, PayloadKeysAreAlphabetical) {
  start();
  run_until_events(1, 10s);
  const std::string p = events().at(0).payload;
  const std::string at = base::time::format_rfc3339(clock_->now_utc());
  EXPECT_EQ(
      p,
      R"({"cyclesCompleted":1,"lastCycleAt":")" + at +
          R"(","lastCycleBlocked":0,"lastCycleErrors":0,"lastCycleProbed":0,"lastReported":true,"totalBlocked":0,"totalProbed":0})");
  state::ZiredState fresh;
  EXPECT_EQ(
      cycle_complete_payload(fresh),
      R"({"cyclesCompleted":0,"lastCycleAt":null,"lastCycleBlocked":0,"lastCycleErrors":0,"lastCycleProbed":0,"lastReported":true,"totalBlocked":0,"totalProbed":0})");
}

TEST_F(SchedulerTest, PausedAtStartRunsNothingUntilResumed) {
  h_->paused->store(true);
  start();
  advance(5s);
  for (int i = 0; i < 30; ++i) advance(10s);  // 300 s paused: polls only
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(cycles(), 0u);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the loop has looked at the flag and sleeps
  h_->paused->store(false);
  run_until_events(1, 20s);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].at, 315s);  // at the next 10-second poll
}

TEST_F(SchedulerTest, PauseDuringTheWaitShortensTheInterval) {
  start();
  run_until_events(1, 10s);
  for (int i = 0; i < 10; ++i) advance(10s);  // 100 s into the wait
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  h_->paused->store(true);
  advance(10s);  // the wait sees the flag and goes back to the top
  for (int i = 0; i < 5; ++i) advance(10s);
  EXPECT_EQ(events().size(), 1u);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  h_->paused->store(false);
  run_until_events(2, 20s);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].at, 175s);  // far sooner than 905 s
}

TEST_F(SchedulerTest, NoIdentityMeansNoFlushNoCycleNoEvent) {
  h_->config = std::make_shared<base::runtime::Locked<std::optional<config::NodeConfig>>>();
  ASSERT_TRUE(base::fs::create_dirs(dir_));
  const std::string pending = R"([{"_cachedAt":1,"results":[]}])";
  ASSERT_TRUE(base::fs::write_file(pending_->path(), pending));
  LogCapture log;
  start();
  advance(5s);
  for (int i = 0; i < 95; ++i) advance(10s);  // past the first 900-second wait
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(cycles(), 0u);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(*base::fs::read_text(pending_->path()), pending);
  EXPECT_EQ(log.count("No node config available, skipping probe cycle"), 2u);
}

TEST_F(SchedulerTest, FlushComesBeforeTheCycle) {
  seed_node(kNode.node_id, kNode.node_token);
  ASSERT_TRUE(base::fs::create_dirs(dir_));
  ASSERT_TRUE(base::fs::write_file(pending_->path(),
                                   R"([{"_cachedAt":1,"nodeId":"node-abcdef12","results":[]}])"));
  start();
  run_until_events(1, 10s);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(base::fs::exists(pending_->path()));
}

TEST_F(SchedulerTest, SplitTunnelCycleThroughTheInterfaceWithModeAndRegion) {
  seed_node(kNode.node_id, kNode.node_token);
  // One target that fails fast (TLS against the plain-HTTP stand-in), one that answers.
  const std::string url = "https://127.0.0.1:" + std::to_string(stand_in_->port("port")) + "/";
  targets_.push_back({"loopback.test", url, "tech"});
  targets_.push_back(reached_target());
  h_->vpn_state = []() -> asio::awaitable<VpnView> { co_return VpnView{true, "lo", "fra", false}; };
  LogCapture log;
  start();
  run_until_events(1, 10s);
  EXPECT_EQ(log.count("VPN connected \u2014 running split-tunnel probes via lo"), 1u);
  EXPECT_EQ(log.count("Split-tunnel probing 2 domains via lo (mode: DirectSplit)"), 1u);
  auto reqs = result_posts();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("ziredMode":"direct-split","vpnRegion":"fra","results":[)"),
            std::string::npos);
  EXPECT_EQ(cycles(), 1u);
  EXPECT_FALSE(zired().paused_by_vpn);
}

// While connected, whatever would go through the tunnel measures the VPN's exit, and bound
// probes behind a kill switch are dropped locally and look like blocking: such turns measure
// nothing, say why, and the page still hears of the turn at once.
struct VpnTurnCase {
  const char* name;
  VpnView vpn;
  const char* warning;
};

class VpnTurnTest : public SchedulerTest, public ::testing::WithParamInterface<VpnTurnCase> {};

TEST_P(VpnTurnTest, NothingMeasuredThroughTheTunnelOrBehindTheKillSwitch) {
  const VpnTurnCase& c = GetParam();
  seed_node(kNode.node_id, kNode.node_token);
  targets_.push_back(reached_target());
  auto vpn_on = std::make_shared<std::atomic<bool>>(true);
  h_->vpn_state = [vpn = c.vpn, vpn_on]() -> asio::awaitable<VpnView> {
    VpnView v;
    if (vpn_on->load()) v = vpn;
    co_return v;
  };
  LogCapture log;
  start();
  run_until_events(1, 10s);
  EXPECT_EQ(log.count(c.warning), 1u) << log.text();
  EXPECT_EQ(log.count("Probing "), 0u);
  EXPECT_EQ(cycles(), 0u);
  EXPECT_TRUE(requests().empty());  // not a probe, not a batch
  EXPECT_FALSE(base::fs::exists(pending_->path()));
  EXPECT_EQ(events().size(), 1u);
  const auto st = zired();
  EXPECT_TRUE(st.paused_by_vpn);
  EXPECT_EQ(st.total_probed, 0u);
  EXPECT_FALSE(st.last_cycle_at.has_value());
  // A later turn without the VPN measures again and clears the pause.
  vpn_on->store(false);
  run_until_events(2, 1000s);
  EXPECT_EQ(cycles(), 1u);
  EXPECT_FALSE(zired().paused_by_vpn);
  EXPECT_EQ(result_posts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Turns, VpnTurnTest,
    ::testing::Values(
        VpnTurnCase{"KillSwitchUp",
                    {true, "lo", "fra", true},
                    "VPN kill switch active on lo \u2014 skipping split-tunnel probes this turn"},
        VpnTurnCase{
            "NoPhysicalInterface",
            {true, std::nullopt, "fra", false},
            "VPN connected but no physical interface detected, measuring nothing this turn"},
        VpnTurnCase{
            "NoPhysicalInterfaceAndKillSwitch",
            {true, std::nullopt, "fra", true},
            "VPN connected but no physical interface detected, measuring nothing this turn"},
        VpnTurnCase{"SplitClientCannotBeBuilt",
                    {true, "zz-missing0", std::nullopt, false},
                    "Split-tunnel probe cycle failed: Failed to build direct client on "
                    "zz-missing0: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers every lookup alike, and can pull the route away while the batch runs.
class FixedResolver final : public zired::engine::Resolver {
 public:
  FixedResolver(zired::engine::LookupOutcome answer, std::function<void()> side_effect)
      : answer_(std::move(answer)), side_effect_(std::move(side_effect)) {}
  zired::engine::LookupOutcome lookup(const std::string& host, std::uint16_t) override {
    if (side_effect_) side_effect_();
    if (host == "localhost")
      return {zired::engine::LookupOutcome::Kind::Resolved, {"127.0.0.1"}, {}};
    return answer_;
  }

 private:
  zired::engine::LookupOutcome answer_;
  std::function<void()> side_effect_;
};

struct OfflineCase {
  const char* name;
  std::optional<std::string> offline_at_start;  // what the routing table says before the batch
  zired::engine::LookupOutcome::Kind lookup;
  bool route_lost_during_batch;
  bool split_tunnel;
  bool one_target_reached;
  // Expected: submitted (a measurement), or the warning's reason of an offline turn.
  std::optional<std::string> offline_reason;
};

class OfflineTurnTest : public SchedulerTest, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(OfflineTurnTest, OfflineTurnSubmitsAndCachesNothingButTheEventIsSent) {
  const OfflineCase& c = GetParam();
  seed_node(kNode.node_id, kNode.node_token);
  for (const char* d : {"a.test", "b.test"})
    targets_.push_back({d, "https://127.0.0.1:1/", "tech"});
  if (c.one_target_reached) targets_.push_back(reached_target());
  network_->set_offline(c.offline_at_start);
  zired::engine::LookupOutcome answer;
  answer.kind = c.lookup;
  answer.error_text = "failed to lookup address information: Temporary failure in name resolution";
  if (c.lookup == zired::engine::LookupOutcome::Kind::Resolved) answer.addresses = {"127.0.0.1"};
  auto net = network_;
  env_rw_->resolver =
      std::make_shared<FixedResolver>(answer, [net, lose = c.route_lost_during_batch] {
        if (lose) net->set_offline("no default route");
      });
  if (c.split_tunnel)
    h_->vpn_state = []() -> asio::awaitable<VpnView> {
      co_return VpnView{true, "lo", "fra", false};
    };
  LogCapture log;
  start();
  run_until_events(1, 10s);
  ASSERT_EQ(events().size(), 1u);  // the page hears of the turn either way
  EXPECT_EQ(cycles(), 1u);
  const auto st = rt_.block_on([this]() -> asio::awaitable<state::ZiredState> {
    co_return *co_await h_->zired_state->read();
  }());
  auto reqs = c.one_target_reached ? result_posts() : requests();
  if (!c.offline_reason) {
    // Time-outs beside a target that answered are measured and submitted.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find(R"("blockType":"dns-timeout")"), std::string::npos);
    EXPECT_FALSE(st.last_cycle_offline);
    EXPECT_EQ(st.last_cycle_probed, 3u);
    EXPECT_EQ(log.count("No network ("), 0u);
    return;
  }
  EXPECT_TRUE(reqs.empty()) << reqs.size() << " requests, first " << reqs[0].url;
  EXPECT_FALSE(base::fs::exists(pending_->path()));
  EXPECT_TRUE(st.last_cycle_offline);
  EXPECT_FALSE(st.last_reported);
  EXPECT_EQ(st.total_probed, 0u);
  EXPECT_EQ(st.total_blocked, 0u);
  EXPECT_EQ(st.last_cycle_probed, 0u);
  EXPECT_TRUE(st.last_cycle_at.has_value());
  EXPECT_TRUE(st.recent_blocked.empty());
  EXPECT_EQ(log.count("No network (" + *c.offline_reason + ") \u2014 nothing measured this turn"),
            1u);
  EXPECT_EQ(log.count("Cycle complete:"), 0u);
}

using Kind = zired::engine::LookupOutcome::Kind;
INSTANTIATE_TEST_SUITE_P(
    Turns, OfflineTurnTest,
    ::testing::Values(
        OfflineCase{"NoDefaultRoute", "no default route", Kind::Resolved, false, false, false,
                    "no default route"},
        OfflineCase{"NoNameServerReachable", std::nullopt, Kind::Unreachable, false, false, false,
                    "no name server reachable"},
        OfflineCase{"RouteLostDuringTheBatch", std::nullopt, Kind::TimedOut, true, false, false,
                    "no default route"},
        OfflineCase{"SplitTunnelWithoutRoute", "no default route", Kind::Resolved, false, true,
                    false, "no default route"},
        // A dead uplink: the default route and a routable name server, but nothing answers.
        OfflineCase{"ResolverThereButSilent", std::nullopt, Kind::TimedOut, false, false, false,
                    "no target answered: every lookup and connection timed out"},
        OfflineCase{"SplitTunnelNothingAnswers", std::nullopt, Kind::TimedOut, false, true, false,
                    "no target answered: every lookup and connection timed out"},
        OfflineCase{"TimeOutsBesideATargetThatAnswered", std::nullopt, Kind::TimedOut, false, false,
                    true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zz::scheduler
