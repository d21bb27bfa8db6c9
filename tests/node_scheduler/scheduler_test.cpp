// The scheduler loop in virtual time: start delay, pause, interval, identity, split tunnel, event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "src/scheduler/scheduler.h"
#include "src/zired/split_resolver.h"
#include "tests/node_api/service_fixture.h"
#include "tests/node_zired/stand_in.h"

namespace zz::scheduler {
namespace {

using namespace std::chrono_literals;
using zz::testing::LogCapture;

const config::NodeConfig& kNode = zz::testing::kTestNode;

// The view of a VPN in `state` (connected unless said) with the physical network's resolver
// known, as the manager publishes it.
VpnView vpn_view(std::optional<std::string> interface, std::optional<std::string> region,
                 bool kill_switch,
                 vpn::VpnConnectionState state = vpn::VpnConnectionState::Connected,
                 std::vector<std::string> dns = {"127.0.0.1"}) {
  VpnView v;
  v.connected = true;
  v.physical_interface = std::move(interface);
  v.region_id = std::move(region);
  v.kill_switch_active = kill_switch;
  v.physical_dns = std::move(dns);
  v.state = state;
  return v;
}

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
  std::string split_url_;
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
  std::vector<std::string> asked;  // what the split-tunnel resolver was built for
  env_rw_->split_resolver = [&asked](
                                std::vector<std::string> servers,
                                std::string interface) -> std::shared_ptr<zired::engine::Resolver> {
    for (auto& s : servers) asked.push_back(s + " via " + interface);
    return std::make_shared<zired::engine::SystemResolver>();
  };
  h_->vpn_state = []() -> asio::awaitable<VpnView> { co_return vpn_view("lo", "fra", false); };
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
  // The lookups went to the physical network's resolver over the interface, not the system's.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1 via lo"});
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
        VpnTurnCase{"KillSwitchUp", vpn_view("lo", "fra", true),
                    "VPN kill switch active on lo \u2014 skipping split-tunnel probes this turn"},
        VpnTurnCase{
            "NoPhysicalInterface", vpn_view(std::nullopt, "fra", false),
            "VPN connected but no physical interface detected, measuring nothing this turn"},
        VpnTurnCase{
            "NoPhysicalInterfaceAndKillSwitch", vpn_view(std::nullopt, "fra", true),
            "VPN connected but no physical interface detected, measuring nothing this turn"},
        // Connecting moves the routes onto the tunnel before its last prompts: the connected
        // rule holds, and without the physical network's resolver nothing is measured.
        VpnTurnCase{"ConnectingWithoutAResolverOfThePhysicalNetwork",
                    vpn_view("lo", "fra", false, vpn::VpnConnectionState::Connecting, {}),
                    "VPN connecting \u2014 no name server of the physical network is known, "
                    "measuring nothing this turn"},
        VpnTurnCase{"DisconnectingWithTheKillSwitchStillUp",
                    vpn_view("lo", "fra", true, vpn::VpnConnectionState::Disconnecting),
                    "VPN kill switch active on lo \u2014 skipping split-tunnel probes this turn"},
        VpnTurnCase{"SplitClientCannotBeBuilt", vpn_view("zz-missing0", std::nullopt, false),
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

// The split-tunnel probes resolve through the physical network's own resolver only, and the
// HTTP client connects to what it found: here the name exists nowhere but at that server.
TEST_F(SchedulerTest, SplitTunnelLookupsGoToThePhysicalResolverOnly) {
  seed_node(kNode.node_id, kNode.node_token);
  const auto dir = std::filesystem::path(dir_) / "dns";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "rules.json") << R"({"names":{"site.zz-split":"127.0.0.1"}})";
  zz::testing::StandIn dns("tests/censor/dns.js", {"--host", "127.0.0.1", "--port", "0", "--rules",
                                                   (dir / "rules.json").string(), "--log",
                                                   (dir / "queries.log").string()});
  const std::uint16_t dns_port = dns.port("port");
  env_rw_->split_resolver = [dns_port](
                                std::vector<std::string> servers,
                                std::string interface) -> std::shared_ptr<zired::engine::Resolver> {
    return std::make_shared<zired::engine::SplitResolver>(std::move(servers), std::move(interface),
                                                          dns_port);
  };
  // A resolver that answers nothing stands for the tunnel's: the system must never be asked.
  zired::engine::LookupOutcome nothing;
  nothing.kind = zired::engine::LookupOutcome::Kind::TimedOut;
  auto tunnel_asked = std::make_shared<std::atomic<int>>(0);
  env_rw_->resolver = std::make_shared<FixedResolver>(nothing, [tunnel_asked] { ++*tunnel_asked; });
  split_url_ = "http://site.zz-split:" + std::to_string(stand_in_->port("port")) + "/site";
  targets_.push_back({"site.zz-split", split_url_, "tech"});
  h_->vpn_state = []() -> asio::awaitable<VpnView> { co_return vpn_view("lo", "fra", false); };
  start();
  run_until_events(1, 30s);
  EXPECT_EQ(tunnel_asked->load(), 0);
  std::ifstream in(dir / "queries.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(R"("name":"site.zz-split")"), std::string::npos) << log.str();
  bool probed = false;
  for (const auto& r : requests()) probed = probed || r.url == "/site";
  EXPECT_TRUE(probed) << "the probe did not reach the site at the address the resolver gave";
  auto posts = result_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"("dnsResolved":"127.0.0.1")"), std::string::npos) << posts[0].body;
  EXPECT_NE(posts[0].body.find(R"("httpStatus":404)"), std::string::npos) << posts[0].body;
}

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
  if (c.split_tunnel) {
    env_rw_->split_resolver = [resolver = env_rw_->resolver](std::vector<std::string>,
                                                             std::string) { return resolver; };
    h_->vpn_state = []() -> asio::awaitable<VpnView> { co_return vpn_view("lo", "fra", false); };
  }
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
                    "no target answered: every lookup timed out"},
        OfflineCase{"SplitTunnelNothingAnswers", std::nullopt, Kind::TimedOut, false, true, false,
                    "no target answered: every lookup timed out"},
        OfflineCase{"TimeOutsBesideATargetThatAnswered", std::nullopt, Kind::TimedOut, false, false,
                    true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a quiet VPN lets an ordinary turn run: Disconnected, or an error that left nothing on
// the host.
TEST(VpnQuiet, OnlyDisconnectedOrAnErrorWithNothingLeft) {
  using S = vpn::VpnConnectionState;
  struct Case {
    S state;
    bool kill_switch, ipv6_block;
    std::optional<std::string> error;
    bool quiet;
  };
  const Case cases[] = {
      {S::Disconnected, false, false, std::nullopt, true},
      {S::Error, false, false, std::string("Failed to create session: HTTP 500"), true},
      {S::Error, false, false, std::string(vpn::kCleanupIncomplete) + "its routes still in place",
       false},
      {S::Error, true, false, std::string("Kill switch removal failed"), false},
      {S::Error, false, true, std::string("IPv6 block removal failed"), false},
      {S::Provisioning, false, false, std::nullopt, false},
      {S::Connecting, false, false, std::nullopt, false},
      {S::Connected, false, false, std::nullopt, false},
      {S::Disconnecting, false, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    vpn::VpnState s;
    s.state = c.state;
    s.kill_switch = c.kill_switch;
    s.ipv6_block = c.ipv6_block;
    s.error = c.error;
    EXPECT_EQ(vpn_quiet(s), c.quiet) << vpn::json_text(c.state) << " " << c.error.value_or("");
  }
}

// A batch in which no target gave an HTTP answer counts only with the service's own answer in
// the same turn: sent at once, delivered on a 2xx, and discarded (never cached) otherwise.
struct ProofCase {
  const char* name;
  zired::engine::LookupOutcome::Kind lookup;  // Resolved: to 127.0.0.1, where port 1 refuses
  std::string faults;                         // of the results POST; empty: accepted
  bool delivered;
  std::size_t posts;
};

class ProofTest : public SchedulerTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(ProofTest, AWholeBatchBlockedCountsOnlyWhenTheServiceAnswers) {
  const ProofCase& c = GetParam();
  seed_node(kNode.node_id, kNode.node_token);
  for (const char* d : {"a.test", "b.test", "c.test"})
    targets_.push_back({d, "https://127.0.0.1:1/", "news"});
  zired::engine::LookupOutcome answer;
  answer.kind = c.lookup;
  answer.error_text = "failed to lookup address information: Name or service not known";
  if (c.lookup == Kind::Resolved) answer.addresses = {"127.0.0.1"};
  env_rw_->resolver = std::make_shared<FixedResolver>(answer, nullptr);
  if (!c.faults.empty()) faults("POST /v1/zired/results", c.faults);
  LogCapture log;
  start();
  run_until_events(1, 60s);
  const auto st = zired();
  EXPECT_EQ(result_posts().size(), c.posts);
  EXPECT_FALSE(base::fs::exists(pending_->path())) << "a batch without proof was cached";
  EXPECT_EQ(log.count("the batch counts only if the service answers now"), 1u) << log.text();
  if (c.delivered) {
    EXPECT_FALSE(st.last_cycle_offline);
    EXPECT_TRUE(st.last_reported);
    EXPECT_EQ(st.total_probed, 3u);
    EXPECT_EQ(st.total_blocked, 3u);
    EXPECT_EQ(log.count("Cycle complete: 0 ok, 3 blocked, 0 errors \u2014 reported"), 1u);
  } else {
    EXPECT_TRUE(st.last_cycle_offline);
    EXPECT_EQ(st.total_probed, 0u);
    EXPECT_EQ(log.count("and the service did not answer) \u2014 nothing measured this turn; 3 "
                        "results discarded, nothing submitted or cached"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Cached results"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ProofTest,
    ::testing::Values(ProofCase{"EveryNameUnknownServiceAnswers", Kind::Failed, "", true, 1},
                      ProofCase{"EveryConnectionRefusedServiceAnswers", Kind::Resolved, "", true,
                                1},
                      ProofCase{"EveryNameUnknownServiceFails", Kind::Failed,
                                R"([{"status":503},{"status":503}])", false, 2},
                      ProofCase{"ServiceAnswersWithARedirect", Kind::Failed,
                                R"([{"status":302,"headers":{"Location":"/login"}},)"
                                R"({"status":302,"headers":{"Location":"/login"}}])",
                                false, 2},
                      ProofCase{"ServiceRefusesTheNode", Kind::Resolved,
                                R"([{"status":401},{"status":401}])", false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A turn during which the VPN moved is discarded: its probes may have crossed the tunnel's new
// routes or the kill switch.
struct MovedCase {
  const char* name;
  VpnView before, after;
  bool discarded;
};

class VpnMovedTest : public SchedulerTest, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(VpnMovedTest, ATurnThatSawTheVpnMoveSubmitsNothing) {
  const MovedCase& c = GetParam();
  seed_node(kNode.node_id, kNode.node_token);
  targets_.push_back(reached_target());
  env_rw_->split_resolver = [](std::vector<std::string>,
                               std::string) -> std::shared_ptr<zired::engine::Resolver> {
    return std::make_shared<zired::engine::SystemResolver>();
  };
  auto reads = std::make_shared<std::atomic<int>>(0);
  h_->vpn_state = [c, reads]() -> asio::awaitable<VpnView> {
    co_return reads->fetch_add(1) == 0 ? c.before : c.after;
  };
  LogCapture log;
  start();
  run_until_events(1, 60s);
  EXPECT_EQ(reads->load(), 2);  // at the start, and once the batch was probed
  EXPECT_FALSE(base::fs::exists(pending_->path()));
  if (c.discarded) {
    EXPECT_EQ(log.count("VPN state changed during the turn (the VPN went from "), 1u) << log.text();
    EXPECT_EQ(log.count("1 results discarded, nothing submitted or cached"), 1u);
    EXPECT_TRUE(result_posts().empty());
    EXPECT_EQ(cycles(), 0u);
  } else {
    EXPECT_EQ(log.count("VPN state changed"), 0u) << log.text();
    EXPECT_EQ(result_posts().size(), 1u);
  }
}

VpnView quiet_view(std::uint64_t writes) {
  VpnView v;
  v.writes = writes;
  return v;
}
VpnView with_writes(VpnView v, std::uint64_t writes) {
  v.writes = writes;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Turns, VpnMovedTest,
    ::testing::Values(
        MovedCase{"ConnectBegunDuringAnOrdinaryTurn", quiet_view(3),
                  vpn_view("lo", "fra", false, vpn::VpnConnectionState::Provisioning), true},
        // Connected and gone again before the turn ended: it looks the same, but was written.
        MovedCase{"ConnectAndDisconnectWithinTheTurn", quiet_view(3), quiet_view(9), true},
        MovedCase{"ConnectedDuringASplitTurn",
                  vpn_view("lo", "fra", false, vpn::VpnConnectionState::Connecting),
                  vpn_view("lo", "fra", false, vpn::VpnConnectionState::Connected), true},
        MovedCase{"DisconnectDuringASplitTurn", vpn_view("lo", "fra", false),
                  vpn_view("lo", "fra", false, vpn::VpnConnectionState::Disconnecting), true},
        MovedCase{"AConnectWentAStepFurther",
                  with_writes(vpn_view("lo", "fra", false, vpn::VpnConnectionState::Connecting), 4),
                  with_writes(vpn_view("lo", "fra", false, vpn::VpnConnectionState::Connecting), 5),
                  true},
        MovedCase{"NothingMoved", quiet_view(3), quiet_view(3), false},
        // A connected VPN's record may be written without moving (its link watched): the
        // split turn stands.
        MovedCase{"ConnectedRecordWrittenWithoutAChange",
                  with_writes(vpn_view("lo", "fra", false), 4),
                  with_writes(vpn_view("lo", "fra", false), 7), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zz::scheduler
