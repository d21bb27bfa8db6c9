// The measurement and community commands over a hand-built AppState, in virtual time.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "src/api/register.h"
#include "src/api/submit.h"
#include "src/commands/community_commands.h"
#include "src/commands/dispatcher.h"
#include "src/commands/vpn_commands.h"
#include "src/commands/zired_commands.h"
#include "src/vpn/manager.h"
#include "tests/node_api/refusing_vpn.h"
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
    node_ = std::make_shared<node::Node>(state::AppState::with_client(*client_, vpn_manager()),
                                         runtime_handle(), env);
    st_ = &node_->state();
  }
  void TearDown() override {
    rt_.shutdown();
    ServiceFixture::TearDown();
  }
  void register_node() {
    rt_.block_on([this]() -> asio::awaitable<void> { *co_await st_->config->write() = kNode; }());
  }
  std::string force() {
    auto r = rt_.block_on(force_test(*node_));
    return r ? "null" : r.error();
  }
  std::uint64_t cycles() {
    return rt_.block_on([this]() -> asio::awaitable<std::uint64_t> {
      co_return (co_await st_->zired_state->read())->cycles_completed;
    }());
  }
  std::shared_ptr<vpn::VpnManager> vpn_manager() {
    return testing::refusing_vpn_manager(rt_, base_url_, clock_);
  }
  std::shared_ptr<node::Node> node_;
  const state::AppState* st_ = nullptr;
};

TEST_F(CommandsTest, InitialReplies) {
  EXPECT_EQ(
      write(rt_.block_on(get_zired_state(*node_))),
      R"({"totalProbed":0,"totalBlocked":0,"lastCycleProbed":0,"lastCycleBlocked":0,"lastCycleErrors":0,"lastReported":true,"lastCycleAt":null,"cyclesCompleted":0,"paused":false,"recentBlocked":[],"totalErrors":0,"lastCycleOffline":false,"pausedByVpn":false,"offlineNow":false,"registered":false,"registrationError":null,"nextRegistrationAt":null,"pendingBatches":0,"identityRefused":false})");
  EXPECT_EQ(write(rt_.block_on(get_node_info(*node_))),
            R"({"nodeId":null,"country":null,"city":null,"registeredAt":null,"version":"1.14.1"})");
  register_node();
  EXPECT_EQ(
      write(rt_.block_on(get_node_info(*node_))),
      R"({"nodeId":"node-abcdef12","country":"IR","city":"Tehran","registeredAt":"2026-01-01T00:00:00+00:00","version":"1.14.1"})");
  EXPECT_EQ(restart_elevated().error(), "Not supported on this platform");
}

TEST_F(CommandsTest, TogglePauseFlipsAndLogs) {
  zz::testing::LogCapture log;
  EXPECT_TRUE(toggle_pause(*node_));
  EXPECT_FALSE(toggle_pause(*node_));
  EXPECT_EQ(log.count("Zired paused: true"), 1u);
  EXPECT_EQ(log.count("Zired paused: false"), 1u);
  EXPECT_TRUE(toggle_pause(*node_));
  EXPECT_EQ(
      write(rt_.block_on(get_zired_state(*node_))).find(R"("paused":true)") != std::string::npos,
      true);
}

TEST_F(CommandsTest, ForceTestCooldown) {
  // A refused test spends no minute: the one after registering starts at once.
  EXPECT_EQ(force(), "Node not registered yet");
  EXPECT_EQ(force(), "Node not registered yet");
  register_node();
  st_->paused->store(true);  // a test cycle runs while paused
  EXPECT_EQ(force(), "null");
  clock_->advance(500ms);
  EXPECT_EQ(force(), "Please wait 60s before testing again");
  clock_->advance(59400ms);  // 59.9 s
  EXPECT_EQ(force(), "Please wait 1s before testing again");
  clock_->advance(100ms);  // 60.0 s
  EXPECT_EQ(force(), "null");
  // The test cycles run on their own tasks: wait for both with a generous deadline.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (cycles() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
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

// A test while the VPN is connected follows the scheduled turn's rule: outside the tunnel when
// the split-tunnel path can reach the targets, otherwise nothing, with the page's sentence.
TEST_F(CommandsTest, ForceTestWhileTheVpnIsConnected) {
  struct Case {
    const char* name;
    std::optional<std::string> interface;
    bool kill_switch;
    std::vector<std::string> physical_dns;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"kill switch up",
       "lo",
       true,
       {"127.0.0.1"},
       "Nothing measured while the VPN's kill switch is on"},
      {"no physical interface",
       std::nullopt,
       false,
       {"127.0.0.1"},
       "Nothing measured: no network found outside the VPN"},
      {"no resolver of the physical network known",
       "lo",
       false,
       {},
       "Nothing measured: no name server of your own network is known while the VPN is on"},
      {"split tunnel usable", "lo", false, {"127.0.0.1"}, "null"},
  };
  register_node();
  zz::testing::LogCapture log;
  std::uint64_t expected_cycles = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto v = co_await node_->vpn().state_handle()->write();
      v->state = vpn::VpnConnectionState::Connected;
      v->physical_interface = c.interface;
      v->kill_switch = c.kill_switch;
      v->physical_dns = c.physical_dns;
      v->region_id = "fra";
    }());
    EXPECT_EQ(force(), c.reply);  // a refusal spent no minute: no need to wait past one
    const bool measured = c.reply == "null";
    if (measured) {
      ++expected_cycles;
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (cycles() < expected_cycles && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(cycles(), expected_cycles);
    const std::string st = write(rt_.block_on(get_zired_state(*node_)));
    EXPECT_NE(st.find(measured ? R"("pausedByVpn":false)" : R"("pausedByVpn":true)"),
              std::string::npos)
        << st;
  }
  // The pause is told only while the VPN is on: once it is off the page no longer says so.
  auto vpn_state = [&](vpn::VpnConnectionState s, bool kill_switch) {
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto v = co_await node_->vpn().state_handle()->write();
      v->state = s;
      v->kill_switch = kill_switch;
    }());
  };
  auto paused_by_vpn = [&] {
    return write(rt_.block_on(get_zired_state(*node_))).find(R"("pausedByVpn":true)") !=
           std::string::npos;
  };
  vpn_state(vpn::VpnConnectionState::Connected, true);
  clock_->advance(60s);
  EXPECT_NE(force(), "null");
  EXPECT_TRUE(paused_by_vpn());
  vpn_state(vpn::VpnConnectionState::Disconnected, false);
  EXPECT_FALSE(paused_by_vpn());
  EXPECT_EQ(log.count("Split-tunnel probing 0 domains via lo (mode: DirectSplit)"), 1u);
  EXPECT_EQ(log.count("Probing "), 0u);  // never the normal cycle through the tunnel
  EXPECT_TRUE(requests().empty());
}

// What the page reads to say what the node is waiting for: registration (why not yet, when
// next), batches kept for a later turn, a service that refuses the node's identity, and the
// network as it is now, not as the last turn found it.
TEST_F(CommandsTest, StateTellsWhatIsWaiting) {
  auto field = [&](const std::string& key) {
    auto v = base::json::parse(write(rt_.block_on(get_zired_state(*node_))));
    EXPECT_TRUE(v);
    const base::json::Value* f = v ? v->find(key) : nullptr;
    return f ? write(*f) : std::string("<absent>");
  };
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto r = co_await st_->registration->write();
    r->failures = 2;
    r->last_error = "Registration request failed: Couldn't connect to server";
    r->next_attempt_at = clock_->now_utc() + 30s;
  }());
  EXPECT_EQ(field("registered"), "false");
  EXPECT_EQ(field("registrationError"),
            R"("Registration request failed: Couldn't connect to server")");
  EXPECT_EQ(field("nextRegistrationAt"), R"("2026-01-01T00:00:30+00:00")");
  register_node();
  EXPECT_EQ(field("registered"), "true");
  EXPECT_EQ(field("registrationError"), "null");
  EXPECT_EQ(field("nextRegistrationAt"), "null");

  network_->set_offline("no default route");
  EXPECT_EQ(field("offlineNow"), "true");
  network_->set_offline(std::nullopt);
  EXPECT_EQ(field("offlineNow"), "false");

  // The service does not know the node: both attempts of two batches get 401 and 403; the
  // refusal is told once, every batch is kept and counted.
  std::vector<zired::ZiredResult> results;
  results.push_back(zired::ZiredResult::make("https://cnn.com", "cnn.com", "news", kNode.node_id,
                                             kNode.country, clock_->now_utc()));
  zz::testing::LogCapture log;
  const std::string refusal = "The service did not accept this node's identity";
  for (const char* refused :
       {R"([{"status":401},{"status":401}])", R"([{"status":403},{"status":401}])"}) {
    faults("POST /v1/zired/results", refused);
    EXPECT_FALSE(run_advancing(submitter_->submit_results(kNode, results)));
  }
  EXPECT_EQ(log.count(refusal), 1u);
  EXPECT_EQ(field("identityRefused"), "true");
  EXPECT_EQ(field("pendingBatches"), "2");
  // A resend still refused keeps both; once the service knows the node they are delivered.
  faults("POST /v1/zired/results", R"([{"status":401},{"status":401}])");
  run_advancing(submitter_->flush_pending_results(kNode));
  EXPECT_EQ(field("pendingBatches"), "2");
  EXPECT_EQ(log.count(refusal), 1u);
  seed_node(kNode.node_id, kNode.node_token);
  run_advancing(submitter_->flush_pending_results(kNode));
  EXPECT_EQ(field("pendingBatches"), "0");
  EXPECT_EQ(field("identityRefused"), "false");
}

// Every call to the service goes through the main client, whose default is to follow no
// redirect: a 3xx (a portal sending the node to its login page) is a failed attempt. The VPN's
// calls rely on that default; registration and results also refuse per request.
TEST_F(CommandsTest, ServiceCallsThroughTheMainClientNeverFollowARedirect) {
  auto created = state::AppState::create();
  ASSERT_TRUE(created) << created.error();
  const base::http::Client main = created->client;
  // Where a followed redirect would go: the stand-in records the request (and answers 404).
  const std::string hop =
      R"({"status":302,"headers":{"Location":")" + base_url_ + R"(/__redirected"}})";
  struct Case {
    const char* name;
    const char* route;
    std::function<bool()> failed;  // the call saw the 3xx as a failure
  };
  api::Submitter submitter(main, base_url_, pending_, clock_);
  std::vector<zired::ZiredResult> results;
  results.push_back(zired::ZiredResult::make("https://cnn.com", "cnn.com", "news", kNode.node_id,
                                             kNode.country, clock_->now_utc()));
  const std::vector<Case> cases = {
      {"revoke (the client's own default)", "DELETE /session/*",
       [&] {
         return rt_.block_on([&]() -> asio::awaitable<bool> {
           auto r = co_await main.send(base::http::Request::del(base_url_ + "/session/s-1"));
           co_return r && r->status() == 302;
         }());
       }},
      {"regions", "GET /vpn/regions",
       [&] {
         auto regions = rt_.block_on(vpn::fetch_regions(main, base_url_));
         return regions.size() == vpn::fallback_regions().size();
       }},
      {"session", "POST /session",
       [&] {
         auto s = rt_.block_on(vpn::provision_session(main, base_url_, "eu-west-1",
                                                      std::string(44, 'A'), std::nullopt));
         return !s;
       }},
      {"registration", "POST /v1/community/register",
       [&] { return !rt_.block_on(api::register_node(service_, main, *clock_)); }},
      {"results", "POST /v1/zired/results",
       [&] { return !run_advancing(submitter.submit_results(kNode, results)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "reset", "");
    seed_node(kNode.node_id, kNode.node_token);
    faults(c.route, "[" + hop + "," + hop + "]");  // the results try twice
    EXPECT_TRUE(c.failed());
    for (const auto& r : requests()) EXPECT_NE(r.url, "/__redirected");
  }
}

TEST_F(CommandsTest, Community) {
  auto claim = [&](std::optional<std::string> h) {
    return rt_.block_on(claim_node(*node_, "Ada", h));
  };
  auto unregistered = claim(std::nullopt);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "Node not registered yet");
  EXPECT_EQ(rt_.block_on(fetch_node_stats(*node_)).error(), "Node not registered yet");
  EXPECT_TRUE(requests().empty());

  faults(
      "GET /v1/community/leaderboard",
      R"([{"status":200,"body":"{\"leaderboard\":[{\"id\":\"z\",\"total_probes\":1},{\"id\":\"a\",\"display_name\":\"Ada\",\"country\":\"DE\",\"trust_score\":87,\"total_probes\":90},{\"id\":\"m\"}]}"}])");
  auto board = rt_.block_on(get_leaderboard(*node_));  // works before registration
  ASSERT_TRUE(board) << board.error();
  EXPECT_EQ(
      write(*board),
      R"({"entries":[{"rank":1,"nodeId":"z","displayName":null,"country":"","totalProbes":1,"trustScore":0.0,"streakDays":0,"contestPoints":0},)"
      R"({"rank":2,"nodeId":"a","displayName":"Ada","country":"DE","totalProbes":90,"trustScore":87.0,"streakDays":0,"contestPoints":0},)"
      R"({"rank":3,"nodeId":"m","displayName":null,"country":"","totalProbes":0,"trustScore":0.0,"streakDays":0,"contestPoints":0}]})");
  faults("GET /v1/community/leaderboard", R"([{"status":200,"body":"{\"leaderboard\":null}"}])");
  auto bad = rt_.block_on(get_leaderboard(*node_));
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
  auto stats = rt_.block_on(fetch_node_stats(*node_));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(
      write(*stats),
      R"({"totalProbes":7,"trustScore":50.0,"streakDays":0,"contestPoints":0,"lastSeen":null,"rank":null})");
  faults("GET /v1/community/nodes/*", R"([{"status":404}])");
  EXPECT_EQ(rt_.block_on(fetch_node_stats(*node_)).error(), "Node stats HTTP 404 Not Found");
}

TEST(CommandTable, CoversThePageAndFindsExactNames) {
  std::set<std::string_view> names;
  for (const Command& c : commands()) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    // A row has exactly the handler its thread calls.
    EXPECT_EQ(c.thread == Thread::Main, c.on_main != nullptr) << c.name;
    EXPECT_EQ(c.thread == Thread::Task, c.task != nullptr) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
  }
  // Every command the page calls is a row of the table.
  std::ifstream in(std::string(ZZ_SOURCE_DIR) + "/ui/src/lib/commands.ts");
  const std::string page((std::istreambuf_iterator<char>(in)), {});
  const std::regex call(R"re(invoke<[^(]*>\("([a-z_]+)")re");
  std::size_t called = 0;
  for (std::sregex_iterator m(page.begin(), page.end(), call), end; m != end; ++m, ++called)
    EXPECT_TRUE(names.count((*m)[1].str())) << (*m)[1].str() << " is not in the table";
  EXPECT_GE(called, 10u);  // the pattern still finds the page's calls
  // The agent's credentials are answered on the GTK thread, everything else on a task.
  for (std::string_view n :
       {"save_agent_credentials", "load_agent_credentials", "delete_agent_credentials"})
    EXPECT_EQ(find_command(n)->thread, Thread::Main) << n;
  EXPECT_EQ(find_command("get_vpn_status")->thread, Thread::Task);
  for (std::string_view n : {"", "get_node_Info", "get_node_info ", "plugin:updater|check"})
    EXPECT_EQ(find_command(n), nullptr) << n;
}

TEST_F(CommandsTest, VpnRowsAnswerFromTheManager) {
  const std::string phys = [this] {
    auto s = rt_.block_on(node_->vpn().get_state());
    return s.physical_interface ? write(base::json::Value(*s.physical_interface)) : "null";
  }();
  const std::string disconnected =
      R"({"state":"disconnected","regionId":null,"regionName":null,"endpoint":null,)"
      R"("connectedAt":null,"expiresAt":null,"sessionId":null,"error":null,"physicalInterface":)" +
      phys + R"(,"wgInstalled":true,"tunnelStats":null,"notice":null})";
  EXPECT_EQ(write(rt_.block_on(get_vpn_status(*node_))), disconnected);
  // Disconnecting while disconnected succeeds and changes nothing.
  auto stopped = rt_.block_on(stop_vpn(*node_));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(write(*stopped), disconnected);
  // The stand-in's own list, in its order.
  auto regions = rt_.block_on(get_vpn_regions(*node_));
  ASSERT_TRUE(regions.is_array());
  ASSERT_EQ(regions.if_array()->size(), 7u);
  EXPECT_EQ(write((*regions.if_array())[0]),
            R"({"id":"auto","name":"Auto","country":"ML Routing","countryCode":null})");
  EXPECT_EQ(write((*regions.if_array())[2]),
            R"({"id":"eu-north-1","name":"Stockholm","country":"Sweden","countryCode":"SE"})");
}

TEST_F(CommandsTest, ANodeIsNeverBuiltWithAPieceMissing) {
  struct Case {
    const char* what;
    std::function<void(zired::engine::EngineEnv&)> spoil;
  };
  base::runtime::Runtime other;
  for (const auto& c : std::vector<Case>{
           {"a run time other than the engine's", [&](auto& e) { e.runtime = &other; }},
           {"no clock", [](auto& e) { e.clock = nullptr; }},
           {"no resolver", [](auto& e) { e.resolver = nullptr; }},
           {"no submitter", [](auto& e) { e.submitter = nullptr; }},
           {"no network check", [](auto& e) { e.network = nullptr; }},
       }) {
    auto env = engine_env();
    c.spoil(*env);
    EXPECT_THROW(node::Node(node_->state(), runtime_handle(), env), std::invalid_argument)
        << c.what;
  }
  EXPECT_THROW(node::Node(node_->state(), runtime_handle(), nullptr), std::invalid_argument);
  state::AppState no_vpn = node_->state();
  no_vpn.vpn.reset();
  EXPECT_THROW(node::Node(no_vpn, runtime_handle(), engine_env()), std::invalid_argument);
  EXPECT_THROW(node::Node(node_->state(), nullptr, engine_env()), std::invalid_argument);
}

}  // namespace
}  // namespace zz::commands
