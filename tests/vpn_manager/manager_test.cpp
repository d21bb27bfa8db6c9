// The manager on a real host: TUN device, routes, DNS, kill switch and IPv6 block made by the
// elevated scripts through the prompt stand-in, a real WireGuard server, the service stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "src/api/pending.h"
#include "src/api/submit.h"
#include "src/commands/vpn_commands.h"
#include "src/node/node.h"
#include "src/scheduler/scheduler.h"
#include "src/zired/engine.h"
#include "tests/vpn_manager/host.h"
#include "tests/vpn_tunnel/log_capture.h"

namespace zz::testing {
namespace {

using vpn::VpnConnectionState;

// Every word the elevated scripts were given: one of the constant scripts, then only typed
// values.
void expect_only_constant_scripts(const std::string& log) {
  // Field 2 of a log line must equal one of these texts in full, so a script with a value pasted
  // into it would not be found here.
  const std::vector<std::string_view> known = {
      vpn::platform::scripts::kTunPreDelete, vpn::platform::scripts::kTunCreate,
      vpn::platform::scripts::kRoutes,       vpn::platform::scripts::kAddressAndRoutes,
      vpn::platform::scripts::kRoutesDelete, vpn::platform::scripts::kRoutesDeleteNoServer,
      vpn::platform::scripts::kKillSwitch,   vpn::platform::scripts::kKillSwitchOff,
      vpn::platform::scripts::kIpv6Block,    vpn::platform::scripts::kIpv6Unblock,
      vpn::platform::scripts::kHostRoute};
  std::istringstream in(log);
  const std::regex word("[A-Za-z0-9.:]+");
  for (std::string line; std::getline(in, line);) {
    // Split by hand at each tab so that empty fields are kept: "a\t\tb" gives "a", "" and "b", and
    // an empty argument then fails the word check below. The text after the last tab is added once
    // the loop ends.
    std::vector<std::string> f;
    size_t p = 0;
    for (size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1)
      f.push_back(line.substr(p, t - p));
    f.push_back(line.substr(p));
    // The four fixed fields must exist before they are indexed. A failure here leaves this helper
    // only; the calling test goes on.
    ASSERT_GE(f.size(), 4u) << line;
    EXPECT_EQ(f[0], "bash");
    EXPECT_EQ(f[1], "-c");
    EXPECT_NE(std::find(known.begin(), known.end(), f[2]), known.end()) << f[2];
    EXPECT_EQ(f[3], "ziveve-vpn");
    // bash -c takes the word after the script as $0 and the rest as $1 onward, so the values
    // handed to the script begin at field 4.
    for (size_t i = 4; i < f.size(); ++i) EXPECT_TRUE(std::regex_match(f[i], word)) << f[i];
  }
}

// Follows one connection from before to after. The IPv6 ping comes first, so that its failure
// while connected can be put down to the block and not to the network, and it is repeated at the
// end to show that the block is gone.
TEST_F(HostTest, ConnectCarriesTrafficThroughTheTunnelAndDisconnectRemovesEverything) {
  // Started before connect, because the last checks count lines over the whole life of the
  // session.
  LogCapture logs;
  ASSERT_TRUE(ping("fd00:5eed:3::1", 1, "-6")) << "the IPv6 internet is reachable before";
  auto r = connect("auto");
  ASSERT_TRUE(r) << r.error();
  const vpn::VpnState s = state();
  EXPECT_EQ(s.state, VpnConnectionState::Connected);
  EXPECT_EQ(s.region_id, "eu-west-1");  // the service's choice for "auto"
  EXPECT_EQ(s.region_name, "Frankfurt");
  EXPECT_EQ(s.endpoint, "198.18.0.1:51820");
  EXPECT_EQ(s.physical_interface, "phys0");
  EXPECT_TRUE(s.kill_switch);
  EXPECT_TRUE(s.ipv6_block);
  ASSERT_TRUE(s.session_id);
  ASSERT_TRUE(s.expires_at);
  ASSERT_TRUE(s.connected_at);

  // Routes, address, MTU, kill switch, IPv6 block, DNS.
  EXPECT_NE(routes().find("0.0.0.0/1 dev ziveve0"), std::string::npos) << routes();
  // The two /1 routes together cover every IPv4 address and win over the default route by their
  // longer prefix, so the default route can stay where it is and serve again once they are
  // removed.
  EXPECT_NE(routes().find("128.0.0.0/1 dev ziveve0"), std::string::npos) << routes();
  // The server's own address gets a route over the physical interface, which keeps the encrypted
  // packets out of the tunnel they carry. Gateway and server are the same machine here, hence the
  // same address on both sides of "via".
  EXPECT_NE(routes().find("198.18.0.1 via 198.18.0.1 dev phys0"), std::string::npos) << routes();
  EXPECT_NE(sh("ip link show ziveve0").find("mtu 1420"), std::string::npos);
  // These counts are exact and are used again in the stale-tunnel and start-up tests, so a change
  // to either rule set has to be made there too.
  EXPECT_EQ(killswitch_rules(), 10);
  EXPECT_EQ(killswitch_rules("ip6tables"), 14);
  EXPECT_NE(resolvectl_log().find("dns\tziveve0\t198.19.0.1\n"), std::string::npos)
      << resolvectl_log();
  EXPECT_NE(resolvectl_log().find("domain\tziveve0\t~.\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "home/.ziveve/vpn_session.json").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; what is left must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Through the tunnel; IPv6 does not go around it; nothing leaves the physical interface.
  EXPECT_TRUE(ping("198.19.0.1", 5));
  EXPECT_FALSE(ping("fd00:5eed:3::1", 1, "-6"));
  // -I binds the ping to the physical interface and so goes past the tunnel's routes; only the
  // firewall rules can stop it.
  EXPECT_NE(run({"ping", "-4", "-c", "1", "-W", "1", "-I", "phys0", "198.18.0.1"}).status, 0)
      << "the kill switch drops traffic outside the tunnel";
  auto stats = rt_.block_on(manager().get_tunnel_stats());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->handshake_complete);
  // Five echo requests out and five replies back give these lower bounds. The ping above would
  // have passed with a single reply.
  EXPECT_GE(stats->tx_packets, 5u);
  EXPECT_GE(stats->rx_packets, 5u);

  // Copied before disconnecting, because the state no longer holds a session id afterwards.
  const std::string id = *s.session_id;
  auto d = disconnect();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(state().state, VpnConnectionState::Disconnected);
  EXPECT_FALSE(state().session_id);
  EXPECT_FALSE(state().kill_switch);
  EXPECT_FALSE(state().ipv6_block);
  EXPECT_FALSE(rt_.block_on(manager().get_tunnel_stats()));
  expect_clean_host();
  EXPECT_NE(resolvectl_log().find("revert\tziveve0\n"), std::string::npos);
  // Revoked at the service, the network usable as before.
  const auto v = vpn_control();
  ASSERT_TRUE(v.find("revocations"));
  const auto& rev = *v.find("revocations")->if_array();
  // Exactly one revocation: the teardown must neither forget the session nor report it twice.
  ASSERT_EQ(rev.size(), 1u);
  EXPECT_EQ(*rev[0].find("id")->if_string(), id);
  EXPECT_TRUE(*rev[0].find("known")->if_bool());
  EXPECT_TRUE(ping("198.18.0.1", 1));
  EXPECT_TRUE(ping("fd00:5eed:3::1", 1, "-6"));
  expect_only_constant_scripts(pkexec_log());
  EXPECT_EQ(logs.count("VPN connected to eu-west-1 via built-in WireGuard (ziveve0)"), 1u);
  EXPECT_EQ(logs.count("VPN session " + vpn::session_log_form(id) + " revoked"), 1u) << logs.text();
  // The shortened form appears in the revocation line just above, so a zero here for the full id
  // shows that the two differ and that no other line gives it away.
  EXPECT_EQ(logs.count(id), 0u) << "the whole session id never reaches the log";
}

// A clock for the handshake wait that runs as fast as the tunnel's threads let it.
class FastBlockingClock final : public base::time::BlockingClock {
 public:
  // Time moves only through sleep(): two reads with no sleep between them return the same instant.
  base::time::MonoTime now_mono() override {
    return base::time::MonoTime(base::time::Duration(now_.load()));
  }
  void sleep(base::time::Duration d) override {
    // Moves the clock by the full duration asked for, then really waits 1 ms so that the tunnel's
    // threads get to run. A 100 ms sleep thus costs about 1 ms of real time.
    now_ += d.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  // Holds the ticks of a Duration, counted from zero. Atomic, so that one thread may read the time
  // while another sleeps.
  std::atomic<int64_t> now_{0};
};

// Refuses one step of connect per round. All rounds share one manager, so those after a failure
// also show that a connect is accepted from the Error state the previous round left.
TEST_F(HostTest, ADismissedPromptAtEachConnectStep) {
  struct Case {
    const char* rule;
    const char* error;  // null: connected all the same
  };
  // The first three steps are required, and a refusal fails the connect with everything undone.
  // The kill switch is not: its refusal leaves a log line and a cleared flag, and the tunnel still
  // carries traffic.
  for (const Case& c : {
           Case{"dismiss tuntap add", "Authentication cancelled"},
           Case{"deny ip addr add", "Authentication cancelled"},
           Case{"dismiss ip6tables-restore", "Authentication cancelled"},
           Case{"dismiss iptables -I", nullptr},
       }) {
    SCOPED_TRACE(c.rule);
    LogCapture logs;
    pkexec_rules(std::string(c.rule) + "\n");
    auto r = connect("eu-west-2");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(state().state, VpnConnectionState::Error);
      EXPECT_EQ(state().error, c.error);
      // The rule is still in force at this point, so the clean-up had to succeed without the
      // refused command.
      expect_clean_host();
      EXPECT_EQ(unrevoked_sessions(), 0u) << "the session of a failed connect is revoked";
      std::filesystem::remove(dir_ / "stub/pkexec.rules");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(state().kill_switch);
    EXPECT_EQ(killswitch_rules(), 0);
    EXPECT_TRUE(
        logs.has("Kill switch not enabled: Kill switch iptables failed: Error executing "
                 "command as another user: Request dismissed"));
    EXPECT_TRUE(ping("198.19.0.1", 2));
    // The teardown's scripts pass through the same prompt, so the rule is lifted before
    // disconnecting.
    std::filesystem::remove(dir_ / "stub/pkexec.rules");
    ASSERT_TRUE(disconnect());
    expect_clean_host();
  }
}

// Refuses one step of the teardown per round, then shows that a second disconnect, made from the
// Error state, finishes what the first left.
TEST_F(HostTest, ARefusedTeardownEndsInErrorAndTheNextDisconnectFinishesIt) {
  struct Case {
    const char* rule;
    bool kill_switch, ipv6_block;  // what the state says may remain
    const char* log;               // the refused step's own line
  };
  // Only what was refused stays marked: with iptables refused the state reads kill_switch true and
  // ipv6_block false, so the refusal did not stop the other step. Leftover routes or a leftover
  // device show in neither flag, so those two rounds expect false for both.
  for (const Case& c : {
           Case{"dismiss iptables -L OUTPUT", true, false,
                "Linux kill switch not removed: Authentication cancelled"},
           Case{"deny route delete 0.0.0.0/1", false, false,
                "Routes not removed: Authentication cancelled"},
           Case{"dismiss tuntap del dev \\S+ mode tun multi_queue 2>/dev/null", false, false,
                "TUN device ziveve0 not destroyed: Authentication cancelled"},
           Case{"dismiss ip6tables -L OUTPUT", false, true,
                "IPv6 block not removed: Authentication cancelled"},
       }) {
    SCOPED_TRACE(c.rule);
    auto r = connect();
    ASSERT_TRUE(r) << r.error();
    // Set only after connect, which runs scripts of its own that a rule might match.
    pkexec_rules(std::string(c.rule) + "\n");
    LogCapture logs;
    auto d = disconnect();
    ASSERT_FALSE(d);
    // The caller gets the same text whichever step was refused; the log line checked below is what
    // tells the steps apart.
    EXPECT_EQ(d.error(), "VPN clean-up incomplete: Authentication cancelled");
    EXPECT_EQ(state().state, VpnConnectionState::Error);
    EXPECT_EQ(state().error, d.error());
    EXPECT_EQ(state().kill_switch, c.kill_switch);
    EXPECT_EQ(state().ipv6_block, c.ipv6_block);
    EXPECT_TRUE(logs.has(c.log)) << logs.text();
    EXPECT_TRUE(session_file()) << "kept for the next try: it holds the server address";
    std::filesystem::remove(dir_ / "stub/pkexec.rules");
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(state().state, VpnConnectionState::Disconnected);
    EXPECT_FALSE(state().kill_switch);
    EXPECT_FALSE(state().ipv6_block);
    expect_clean_host();
  }
}

// The link's loss and return are followed while connected: the notice meanwhile, no health rule,
// and on each return the host route the kernel removed with the link is back and the tunnel
// carries traffic again.
TEST_F(HostTest, TheLinksLossAndReturnAreFollowed) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ping("198.19.0.1", 2));
  // Polls about every 100 ms, up to 600 times, so roughly a minute plus the cost of the checks.
  // done is called once more for the result, so it has to test a condition that lasts and not a
  // passing event.
  auto waits_until = [](auto done) {
    for (int i = 0; i < 600 && !done(); ++i) usleep(100000);
    return done();
  };
  // Twice with the same gateway: each return puts the host route back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sh("ip link set phys0 down");
    // The manager learns of the loss on its own time, so the test waits for its view to change
    // before reading the notice and the routes.
    ASSERT_TRUE(waits_until([&] { return manager().network_view().gone; })) << routes();
    EXPECT_EQ(rt_.block_on(manager().tunnel_notice()), std::string(vpn::kNoticeNetworkGone));
    EXPECT_EQ(routes().find("198.18.0.1 via"), std::string::npos) << "gone with the link";
    EXPECT_FALSE(ping("198.19.0.1", 3));
    // The pings just lost would otherwise count against the server; while the view says the
    // network is gone, health stays good.
    EXPECT_TRUE(rt_.block_on(manager().is_tunnel_healthy())) << "the network's loss is no fault";
    // The default route went with the link, so the test restores it as a network service would;
    // replace works whether or not one is there. The host route is left out on purpose, so finding
    // it below means that the manager put it back.
    sh("ip link set phys0 up && ip route replace default via 198.18.0.1 dev phys0");
    ASSERT_TRUE(waits_until([&] { return !manager().network_view().gone; }));
    // The route returns some time after the view changes, and traffic some time after the route,
    // so each is waited for separately.
    EXPECT_TRUE(waits_until([&] {
      return routes().find("198.18.0.1 via 198.18.0.1 dev phys0") != std::string::npos;
    })) << routes();
    EXPECT_TRUE(waits_until([&] { return ping("198.19.0.1", 1); }));
    EXPECT_EQ(rt_.block_on(manager().tunnel_notice()), std::nullopt);
  }
  // The host route was put back by an elevated script as well, so the log now covers that path
  // too.
  expect_only_constant_scripts(pkexec_log());
  ASSERT_TRUE(disconnect());
  expect_clean_host();
}

// Stops the first disconnect inside its script, then checks that a second one, and a connect, are
// turned away at once instead of queueing or running scripts.
TEST_F(HostTest, TwoOverlappingDisconnectsTearDownOnce) {
  ASSERT_TRUE(connect());
  pkexec_rules("hold iptables -L OUTPUT\n");
  // Spawned on the runtime, which leaves this thread free to make the overlapping calls.
  auto first = rt_.spawn_with_handle(manager().disconnect(*client_));
  // Waits up to 300 times 50 ms, 15 s, for the script to be reached. Without this the calls below
  // could arrive before the state has changed.
  for (int i = 0; i < 300 && !std::filesystem::exists(dir_ / "stub/pkexec.held.0"); ++i)
    usleep(50000);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "stub/pkexec.held.0"));
  EXPECT_EQ(state().state, VpnConnectionState::Disconnecting);
  EXPECT_EQ(disconnect().error(), "Already disconnecting, please wait");
  EXPECT_EQ(connect().error(), "VPN is already Disconnecting, please wait");
  std::ofstream(dir_ / "stub/pkexec.release") << "";
  auto r = rt_.block_on(first.join());
  // The outer value is the outcome of the joined task, the inner one that of disconnect; both must
  // be good.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(state().state, VpnConnectionState::Disconnected);
  expect_clean_host();
  const std::string log = pkexec_log();
  size_t removals = 0;
  for (size_t at = log.find("iptables -L OUTPUT"); at != std::string::npos;
       at = log.find("iptables -L OUTPUT", at + 1))
    ++removals;
  EXPECT_EQ(removals, 1u) << "the second disconnect ran no script";
  EXPECT_EQ(vpn_control().find("revocations")->if_array()->size(), 1u);
}

// The service hands out a session as usual, but the server is not told the client's key. WireGuard
// stays silent towards unknown peers, so the handshake can only time out.
TEST_F(HostTest, AHandshakeNeverAnsweredIsRetriedOnceThenEverythingIsRemoved) {
  vpn_settings(R"({"configurePeer":false})");
  FastBlockingClock fast;
  // Creates the manager with the fast clock; connect() below then finds it already made.
  manager(&fast);
  LogCapture logs;
  auto r = connect();
  ASSERT_FALSE(r);
  // The 25 s pass on the fast clock, so the test does not wait that long.
  EXPECT_EQ(r.error(), "WireGuard handshake timed out after 25s \u2014 server may be unreachable");
  EXPECT_EQ(logs.count("Handshake failed, retrying once: WireGuard handshake timed out"), 1u);
  // Two initiations but one session: the retry repeats the handshake with the session it already
  // has and does not ask the service for another.
  EXPECT_EQ(logs.count("WireGuard handshake initiated"), 2u);
  EXPECT_EQ(state().state, VpnConnectionState::Error);
  expect_clean_host();
  EXPECT_EQ(sessions_issued(), 1u);
  EXPECT_EQ(unrevoked_sessions(), 0u);
  // The route step never ran: the handshake goes over the ordinary routes first.
  EXPECT_EQ(pkexec_log().find("ip route"), std::string::npos);
}

// Covers connects that fail before and after a session exists. Only the second kind owes a
// revocation, and trouble with that revocation must neither replace the connect's own error nor
// hold it up.
TEST_F(HostTest, AFailedConnectRevokesItsSessionWithinTheRevocationBound) {
  // Nothing is revoked for a session that was never handed out.
  control("POST", "faults", R"({"route":"POST /session","actions":[{"status":503}]})");
  const size_t revocations = vpn_control().find("revocations")->if_array()->size();
  ASSERT_FALSE(connect());
  EXPECT_EQ(vpn_control().find("revocations")->if_array()->size(), revocations);
  // An empty action list lifts the fault, so the following connects get their session.
  control("POST", "faults", R"({"route":"POST /session","actions":[]})");
  struct Case {
    const char* revocation;  // the service's answer to the revocation
    const char* line;
  };
  // The three answers to the revocation are success, a server error, and a reply delayed by 30 s.
  for (const Case& c : {
           Case{nullptr, "VPN session sess_"},
           Case{R"({"status":500})", "Session revocation returned HTTP 500 Internal Server Error"},
           Case{R"({"delayMs":30000})", "Failed to revoke session: "},
       }) {
    SCOPED_TRACE(c.line);
    // For the null case this sends an empty action list, which leaves the route without a fault.
    control("POST", "faults",
            std::string(R"({"route":"DELETE /session/*","actions":[)") +
                (c.revocation ? c.revocation : "") + "]}");
    // Fails the connect after the session was handed out, which is what makes a revocation due.
    pkexec_rules("dismiss tuntap add\n");
    LogCapture logs;
    const size_t before = sessions_issued();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Authentication cancelled");
    // The limit of 20 s lies below the 30 s delay of the last case, so a connect that waited for
    // that answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(state().state, VpnConnectionState::Error);
    EXPECT_EQ(sessions_issued(), before + 1);
    EXPECT_TRUE(logs.has(c.line)) << logs.text();
    if (!c.revocation) {
      EXPECT_EQ(unrevoked_sessions(), 0u);
    }
    expect_clean_host();
  }
}

// After a refused teardown, connect first tries to remove the remains. While that is still refused
// it must stop before asking for a session or making a device; once it is allowed, the same call
// carries on and connects.
TEST_F(HostTest, AStaleTunnelWhoseTeardownIsRefusedStopsTheNextConnect) {
  for (const char* rule : {"deny route delete 0.0.0.0/1",
                           "dismiss tuntap del dev \\S+ mode tun multi_queue 2>/dev/null",
                           "dismiss iptables -L OUTPUT"}) {
    SCOPED_TRACE(rule);
    // Only the refused iptables step leaves kill-switch rules behind. In the other two rounds that
    // step ran, so the flag is expected to be down.
    const bool rules_stay = std::string_view(rule).find("iptables") != std::string_view::npos;
    ASSERT_TRUE(connect());
    pkexec_rules(std::string(rule) + "\n");
    ASSERT_FALSE(disconnect());
    ASSERT_EQ(state().state, VpnConnectionState::Error);
    const size_t issued = sessions_issued();
    // The log only grows, so its present length marks where the next connect's scripts begin. The
    // substr below then leaves out the tuntap add of the first connect.
    const size_t scripts_before = pkexec_log().size();
    LogCapture logs;
    // The rule is still in force, so the clean-up that connect starts with meets the same refusal.
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Cannot remove the previous connection's tunnel: VPN clean-up incomplete: "
              "Authentication cancelled");
    EXPECT_EQ(state().state, VpnConnectionState::Error);
    EXPECT_EQ(state().error, r.error());
    EXPECT_EQ(state().kill_switch, rules_stay) << "the flag says what the refusal left";
    EXPECT_EQ(logs.count("Found stale tunnel from previous connection, forcing cleanup"), 1u);
    EXPECT_EQ(sessions_issued(), issued) << "no session is asked for over what is left";
    EXPECT_EQ(pkexec_log().substr(scripts_before).find("tuntap add"), std::string::npos)
        << "no device is made beside what is left";
    // Once the prompt is answered, the next connect removes what was left and connects.
    std::filesystem::remove(dir_ / "stub/pkexec.rules");
    auto again = connect();
    ASSERT_TRUE(again) << again.error();
    // Two by now, because this capture spans both the refused and the successful connect.
    EXPECT_EQ(logs.count("Found stale tunnel from previous connection, forcing cleanup"), 2u);
    // With -o ip prints one line per link, so the line count is the number of TUN devices.
    EXPECT_EQ(sh("ip -o link show type tun | wc -l"), "1\n");
    EXPECT_EQ(killswitch_rules(), 10);
    EXPECT_TRUE(ping("198.19.0.1", 2));
    ASSERT_TRUE(disconnect());
    expect_clean_host();
  }
}

// Every reply here is turned down before anything on the host is touched, and each round starts
// from the Error state of the one before.
TEST_F(HostTest, RepliesTheReaderRefusesLeaveNothingBehind) {
  struct Case {
    const char* action;
    const char* error_start;
  };
  for (const Case& c : {
           Case{R"({"malformed":true})",
                "Failed to parse session response: error decoding response body for url ("},
           Case{R"({"oversize":2000000})",
                "Failed to parse session response: error decoding response body for url ("},
           Case{R"({"status":200,"body":"{\"id\":\"x\",\"expiresAt\":\"y\",\"regionId\":\"z\"}"})",
                "Failed to parse session response: error decoding response body for url ("},
           Case{R"({"status":403,"body":"forbidden","contentType":"text/plain"})",
                "Session provisioning failed (HTTP 403 Forbidden): forbidden"},
       }) {
    SCOPED_TRACE(c.action);
    control("POST", "faults",
            std::string(R"({"route":"POST /session","actions":[)") + c.action + "]}");
    auto r = connect();
    ASSERT_FALSE(r);
    // rfind with position 0 is a test for the start of the text. The rest holds the URL, whose
    // port changes from run to run.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(state().state, VpnConnectionState::Error);
    EXPECT_EQ(state().error, r.error());
    expect_clean_host();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "stub/pkexec.log"));
  }
  // The reader's own reason follows the client's text.
  control("POST", "faults",
          R"({"route":"POST /session","actions":[{"status":200,"body":"{\"id\":\"x\"}"}]})");
  auto r = connect();
  ASSERT_FALSE(r);
  // The body {"id":"x"} is 10 characters long, so column 10 is its closing brace, the point at
  // which the field is known to be missing.
  EXPECT_NE(r.error().find("/session): missing field `expiresAt` at line 1 column 10"),
            std::string::npos)
      << r.error();
}

// Puts shell syntax, line breaks and out-of-range numbers into each part of a session reply. A
// value may be refused or the connect may go through, but nothing in it may run, and the words
// given to the scripts must stay plain.
TEST_F(HostTest, HostileSessionValuesNeverChangeWhatAScriptDoes) {
  // A path in the test's own directory that the embedded commands would create if a shell ever ran
  // them; its absence is checked in every round.
  const std::string marker = (dir_ / "pwned").string();
  struct Case {
    std::string override_json;
    const char* error_start;  // null: connects
  };
  const std::string inject = "$(touch " + marker + ")";
  // Some values are refused while being read: port 99999 is above the highest port, 65535, and a
  // prefix of /0 is rejected although it is a number. Others are accepted, with null as their
  // expected error; for those, the check of the script log matters most.
  const std::vector<Case> cases = {
      {R"({"wg":{"clientAddress":"198.19.0.9/24; touch )" + marker + R"("}})", nullptr},
      {R"({"wg":{"clientAddress":"198.19.0.9\n/24"}})", "Invalid client address"},
      {R"({"wg":{"clientAddress":"1.2.3.4/0"}})", "Invalid CIDR prefix /0 in client address"},
      {R"({"wg":{"clientAddress":"1.2.3.4/999999999999"}})", nullptr},
      {R"({"wg":{"clientAddress":"`id`.1.1.1/24"}})", "Invalid client address"},
      {R"({"wg":{"endpoint":"198.18.0.1:51820)" + inject + R"("}})", "Cannot resolve endpoint"},
      {R"({"wg":{"endpoint":"198.18.0.1:99999"}})", "Cannot resolve endpoint"},
      {R"({"wg":{"endpoint":"';reboot;':51820"}})", "Cannot resolve endpoint"},
      {R"({"wg":{"serverPublicKey":"'; touch )" + marker + R"( #"}})", "Invalid server public key"},
      {R"({"wg":{"config":"[Interface]\nDNS = 1.1.1.1; touch )" + marker +
           R"(, $(id), 9.9.9.9\nPresharedKey = \"'\n"}})",
       nullptr},
      {R"({"id":"sess/../../x?y#z\r\nX: )" + inject + R"(","tier":"'\"`)" + inject +
           R"(","expiresAt":")" + inject + R"("})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_json);
    vpn_settings(R"({"replyOverride":)" + c.override_json + "}");
    auto r = connect();
    if (c.error_start) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(disconnect());
    }
    expect_clean_host();
    if (!r) {
      EXPECT_EQ(unrevoked_sessions(), 0u);
    }
    // The log is not cleared between rounds, so this covers the scripts of all rounds up to now.
    expect_only_constant_scripts(pkexec_log());
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Lifts the override, so that a later round's reply holds only its own change.
    vpn_settings(R"({"replyOverride":null})");
    if (!r) {
      // Brings the state back to Disconnected before the next round.
      ASSERT_TRUE(disconnect());  // from Error
    }
  }
  // The session id reaches the service as one encoded path segment.
  const auto v = vpn_control();
  // Without this flag the loop would pass just as well if no revocation carried the odd id.
  bool seen = false;
  for (const auto& rev : *v.find("revocations")->if_array()) {
    const std::string raw = *rev.find("rawPath")->if_string();
    // Two spellings of the same start, "sess/../": the slash must be encoded, while a dot may stay
    // as it is or become %2E.
    if (raw.find("sess%2F..%2F") == std::string::npos &&
        raw.find("sess%2F%2E%2E%2F") == std::string::npos)
      continue;
    seen = true;
    // A bare question mark or hash sign would cut the path short, and a space or line break would
    // end it inside the request line.
    EXPECT_EQ(raw.find_first_of("?#\r\n "), std::string::npos) << raw;
  }
  EXPECT_TRUE(seen);
}

// Holds a connect first at its script and then at the service, to see the two busy states
// separately. In each, both a further connect and a disconnect are refused by a text that names
// the state.
TEST_F(HostTest, BusyTextsWhileConnectingAndProvisioningAndOneTunnelAtMost) {
  pkexec_rules("hold tuntap add\n");
  auto first = rt_.spawn_with_handle(manager().connect("eu-west-1", *client_));
  for (int i = 0; i < 300 && !std::filesystem::exists(dir_ / "stub/pkexec.held.0"); ++i)
    usleep(50000);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "stub/pkexec.held.0"));
  EXPECT_EQ(state().state, VpnConnectionState::Connecting);
  EXPECT_EQ(connect().error(), "VPN is already Connecting, please wait");
  EXPECT_EQ(disconnect().error(), "Cannot disconnect while Connecting");
  std::ofstream(dir_ / "stub/pkexec.release") << "";
  auto r = rt_.block_on(first.join());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error();
  EXPECT_EQ(state().state, VpnConnectionState::Connected);
  EXPECT_EQ(connect().error(), "VPN is already connected. Disconnect first.");
  EXPECT_EQ(sh("ip -o link show type tun | wc -l"), "1\n");
  ASSERT_TRUE(disconnect());
  // Lifted so that the second connect meets no hold at the prompt, only the one at the service.
  std::filesystem::remove(dir_ / "stub/pkexec.rules");

  control("POST", "faults", R"({"route":"POST /session","actions":[{"hold":"s"}]})");
  auto second = rt_.spawn_with_handle(manager().connect("eu-west-1", *client_));
  // The reply lists the requests being held; once it is exactly ["s"], the session request has
  // arrived and the state can be read.
  for (int i = 0; i < 300 && control("GET", "held", "") != R"(["s"])"; ++i) usleep(50000);
  EXPECT_EQ(state().state, VpnConnectionState::Provisioning);
  EXPECT_EQ(connect().error(), "VPN is already Provisioning, please wait");
  EXPECT_EQ(disconnect().error(), "Cannot disconnect while Provisioning");
  control("POST", "release", R"({"hold":"s"})");
  auto r2 = rt_.block_on(second.join());
  ASSERT_TRUE(r2 && *r2);
  ASSERT_TRUE(disconnect());
  expect_clean_host();
}

// The commands as the dispatcher calls them, on a node that holds this test's manager.
class StatusTest : public HostTest {
 protected:
  // Made on first use and kept. The node has a VpnManager of its own, built from clocked_env(), so
  // these tests go through the commands and state_of_node(); connect() and state() of HostTest
  // would create and drive a second manager.
  std::shared_ptr<node::Node> node() {
    if (node_) return node_;
    auto engine = std::make_shared<zired::engine::EngineEnv>();
    engine->runtime = &rt_;
    engine->clock = base::time::system_clock();
    engine->resolver = std::make_shared<zired::engine::SystemResolver>();
    engine->network = std::make_shared<zired::engine::SystemNetwork>();
    engine->submitter = std::make_shared<api::Submitter>(
        *client_, base_url_, std::make_shared<api::MemoryPendingStore>(), engine->clock);
    auto st =
        state::AppState::with_client(*client_, std::make_shared<vpn::VpnManager>(clocked_env()));
    // The shared pointer to the runtime is built with an empty owner and so never deletes rt_,
    // which belongs to the fixture. In return the node must not outlive it.
    node_ = std::make_shared<node::Node>(
        std::move(st), std::shared_ptr<base::runtime::Runtime>(std::shared_ptr<void>(), &rt_),
        engine);
    return node_;
  }
  // Without a clock_ the system's own stays in place. Read once, when the node is built, so a test
  // has to set clock_ before its first call to node().
  vpn::VpnEnv clocked_env() {
    vpn::VpnEnv e = env();
    if (clock_) e.clock = clock_;
    return e;
  }
  vpn::VpnState state_of_node() { return rt_.block_on(node()->vpn().get_state()); }
  std::shared_ptr<base::time::Clock> clock_;
  // Returns the reply as JSON text, so the tests compare the order of the fields as well. Reading
  // the status is not passive: it is what ends an expired or unhealthy session.
  std::string status() {
    return base::json::write(rt_.block_on(commands::get_vpn_status(*node())));
  }
  // The node goes first because it uses the runtime that HostTest::TearDown shuts down.
  void TearDown() override {
    node_.reset();
    HostTest::TearDown();
  }
  std::shared_ptr<node::Node> node_;
};

// A session that is already over when it is handed out still connects; nothing looks at the expiry
// until a status is read.
TEST_F(StatusTest, AnExpiredSessionIsDisconnectedByTheNextStatusRead) {
  vpn_settings(R"({"replyOverride":{"expiresAt":"2020-01-01T00:00:00.250Z"}})");
  LogCapture logs;
  auto started = rt_.block_on(commands::start_vpn(*node(), "eu-west-1"));
  ASSERT_TRUE(started) << started.error();
  const std::string reply = base::json::write(*started);
  EXPECT_NE(reply.find(R"("state":"connected","regionId":"eu-west-1","regionName":"Frankfurt",)"
                       R"("endpoint":"198.18.0.1:51820","connectedAt":")"),
            std::string::npos)
      << reply;
  // The time is written back in normal form: the final Z becomes +00:00 and the three digits of
  // the fraction are kept.
  EXPECT_NE(reply.find(R"("expiresAt":"2020-01-01T00:00:00.250+00:00")"), std::string::npos);
  EXPECT_NE(
      reply.find(R"("physicalInterface":"phys0","wgInstalled":true,"tunnelStats":{"txBytes":)"),
      std::string::npos);
  // A single read both takes the tunnel down and reports the state that results.
  const std::string after = status();
  EXPECT_EQ(after.rfind(R"({"state":"disconnected","regionId":null)", 0), 0u) << after;
  EXPECT_NE(after.find(R"("tunnelStats":null,"notice":null})"), std::string::npos);
  EXPECT_EQ(logs.count("VPN session expired, auto-disconnecting"), 1u);
  EXPECT_EQ(logs.count("Tunnel unhealthy"), 0u);
  expect_clean_host();
}

// Checks the boundary of the expiry with a clock that stands still, then that an unreadable expiry
// time means none at all.
TEST_F(StatusTest, TheExpiryEdgesOfAStatusRead) {
  // The manager's clock stands at 2026-01-01T00:00:00Z.
  auto fake = std::make_shared<base::time::FakeClock>();
  // Has to come before the first call to node(), which builds the manager with this clock.
  clock_ = fake;
  struct Case {
    const char* expires_at;
    bool unhealthy;  // the server forgets the client and 60 pings go unanswered first
    bool disconnected;
  };
  // A time equal to the clock's ends the session, one nanosecond later does not: expired means now
  // is at or past the given time. In the last round both reasons hold at once, and only the expiry
  // may act.
  for (const Case& c : {
           Case{"no time at all", false, false},       // not RFC 3339: no expiry time
           Case{"2026-01-01T00:00:00Z", false, true},  // exactly now
           Case{"2026-01-01T00:00:00.000000001Z", false, false},
           Case{"2025-12-31T23:59:59Z", true, true},  // expired and unhealthy at once
       }) {
    SCOPED_TRACE(c.expires_at);
    vpn_settings(std::string(R"({"replyOverride":{"expiresAt":")") + c.expires_at + R"("}})");
    auto started = rt_.block_on(commands::start_vpn(*node(), "eu-west-1"));
    ASSERT_TRUE(started) << started.error();
    if (c.unhealthy) {
      const auto v = vpn_control();
      const auto& sessions = *v.find("sessions")->if_array();
      // The list keeps the sessions of earlier rounds, so the current one is the last.
      const std::string key = *sessions.back().find("clientPubKey")->if_string();
      ASSERT_EQ(wg({"set", wg_if_, "peer", key, "remove"}).status, 0);
      // 60 packets without an answer are above the limit of 50 in the health rule. The status of
      // ping is ignored, since it is bound to fail.
      run({"ping", "-4", "-c", "60", "-i", "0.01", "-W", "1", "198.19.0.1"});
      // Makes sure that the tunnel really is unhealthy, so that the missing log line below means
      // the expiry took precedence.
      ASSERT_FALSE(vpn::tunnel_healthy(*rt_.block_on(node()->vpn().tunnel_counters())));
    }
    LogCapture logs;
    const std::string after = status();
    EXPECT_EQ(
        after.rfind(c.disconnected ? R"({"state":"disconnected")" : R"({"state":"connected")", 0),
        0u)
        << after;
    EXPECT_EQ(logs.count("VPN session expired, auto-disconnecting"), c.disconnected ? 1u : 0u);
    EXPECT_EQ(logs.count("Tunnel unhealthy"), 0u) << "one disconnect, for the expiry only";
    if (!c.disconnected) {
      // Without an expiry time, and a nanosecond before it, nothing ends the session.
      EXPECT_EQ(status().rfind(R"({"state":"connected")", 0), 0u);
      ASSERT_TRUE(rt_.block_on(commands::stop_vpn(*node())));
    }
    expect_clean_host();
  }
  // A session without an expiry time stays up however far the clock moves.
  vpn_settings(R"({"replyOverride":{"expiresAt":"later"}})");
  ASSERT_TRUE(rt_.block_on(commands::start_vpn(*node(), "eu-west-1")));
  // 24 * 365 * 10 is 87,600 hours, about ten years.
  fake->set_utc(fake->now_utc() + std::chrono::hours(24 * 365 * 10));
  EXPECT_EQ(status().rfind(R"({"state":"connected")", 0), 0u);
  ASSERT_TRUE(rt_.block_on(commands::stop_vpn(*node())));
  expect_clean_host();
}

// Makes the server drop the client's key in the middle of a session, so packets go out and none
// come back, and expects the next status read to end it.
TEST_F(StatusTest, ATunnelThatSendsAndHearsNothingIsDisconnectedByTheNextStatusRead) {
  auto started = rt_.block_on(commands::start_vpn(*node(), "eu-west-1"));
  ASSERT_TRUE(started) << started.error();
  // Nothing has been received yet here either; too little has been sent for that to count against
  // the tunnel.
  EXPECT_EQ(status().rfind(R"({"state":"connected")", 0), 0u);
  // The server forgets the client: what the client sends is never answered.
  const auto v = vpn_control();
  const std::string key = *(*v.find("sessions")->if_array())[0].find("clientPubKey")->if_string();
  ASSERT_EQ(wg({"set", wg_if_, "peer", key, "remove"}).status, 0);
  LogCapture logs;
  run({"ping", "-4", "-c", "60", "-i", "0.01", "-W", "1", "198.19.0.1"});
  auto stats = rt_.block_on(node()->vpn().get_tunnel_stats());
  ASSERT_TRUE(stats);
  ASSERT_GE(stats->tx_packets, 50u);
  // The handshake has completed and the count is still 0, so its messages are not counted as
  // received packets.
  ASSERT_EQ(stats->rx_packets, 0u);
  const std::string after = status();
  EXPECT_EQ(after.rfind(R"({"state":"disconnected")", 0), 0u) << after;
  EXPECT_EQ(logs.count("Tunnel unhealthy (sending but receiving nothing), auto-disconnecting"), 1u);
  expect_clean_host();
  // Stopping after the automatic disconnect is no error: the command succeeds with nothing left to
  // stop.
  auto stopped = rt_.block_on(commands::stop_vpn(*node()));
  ASSERT_TRUE(stopped);
  EXPECT_NE(base::json::write(*stopped).find(R"("tunnelStats":null)"), std::string::npos);
}

// Sets the failure mark on a tunnel that works, to show that the mark alone is enough to end it.
TEST_F(StatusTest, ATunnelWhosePacketTasksFailedIsDisconnectedByTheNextStatusRead) {
  auto started = rt_.block_on(commands::start_vpn(*node(), "eu-west-1"));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(ping("198.19.0.1", 2));
  // These are the counters the running tunnel uses, not a copy, which is why the store below
  // reaches the next status read.
  auto counters = rt_.block_on(node()->vpn().tunnel_counters());
  ASSERT_TRUE(counters);
  ASSERT_GT(counters->rx_packets.load(), 0u) << "the counts alone read healthy";
  EXPECT_EQ(status().rfind(R"({"state":"connected")", 0), 0u);
  // What a packet task's guard records when its body throws.
  counters->failed.store(true);
  LogCapture logs;
  const std::string after = status();
  EXPECT_EQ(after.rfind(R"({"state":"disconnected")", 0), 0u) << after;
  // The text is the same for a failed task as for a silent server, so the log does not tell the
  // two apart.
  EXPECT_EQ(logs.count("Tunnel unhealthy (sending but receiving nothing), auto-disconnecting"), 1u);
  EXPECT_FALSE(rt_.block_on(node()->vpn().tunnel_counters()));
  expect_clean_host();
  EXPECT_EQ(unrevoked_sessions(), 0u);
}

// Checks both answers of the teardown at exit: true when it finished within the given time, false
// when the time ran out first.
TEST_F(StatusTest, ExitTearsALiveTunnelDownWithinItsBound) {
  ASSERT_TRUE(rt_.block_on(commands::start_vpn(*node(), "eu-west-1")));
  EXPECT_TRUE(node()->teardown_vpn(std::chrono::seconds(60)));
  EXPECT_EQ(state_of_node().state, VpnConnectionState::Disconnected);
  expect_clean_host();
  EXPECT_EQ(vpn_control().find("revocations")->if_array()->size(), 1u);

  // A teardown that waits on a prompt past the bound: the process may end, nothing waits for
  // it; the step goes on and finishes once answered.
  ASSERT_TRUE(rt_.block_on(commands::start_vpn(*node(), "eu-west-1")));
  pkexec_rules("hold iptables -L OUTPUT\n");
  const auto t0 = std::chrono::steady_clock::now();
  // The script is held, so the 2 s run out. The call gives up waiting but does not cancel the
  // teardown, as the state below shows.
  EXPECT_FALSE(node()->teardown_vpn(std::chrono::seconds(2)));
  // Well above the 2 s, to leave room for a slow machine, yet short enough to catch a call that
  // waits for the prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(state_of_node().state, VpnConnectionState::Disconnecting);
  std::ofstream(dir_ / "stub/pkexec.release") << "";
  // Up to 600 times 50 ms, 30 s, for the released teardown to finish in the background.
  for (int i = 0; i < 600 && state_of_node().state != VpnConnectionState::Disconnected; ++i)
    usleep(50000);
  EXPECT_EQ(state_of_node().state, VpnConnectionState::Disconnected);
  expect_clean_host();
}

// Status reads never wait for the tunnel slot: during a teardown held at its prompt the reply
// comes at once, from the published state.
TEST_F(StatusTest, StatusAnswersAtOnceWhileATeardownWaitsForItsPrompt) {
  ASSERT_TRUE(rt_.block_on(commands::start_vpn(*node(), "eu-west-1")));
  pkexec_rules("hold iptables -L OUTPUT\n");
  // Runs on the runtime, so that this thread can read the status while the teardown is held.
  auto stopping = rt_.spawn_with_handle(commands::stop_vpn(*node()));
  for (int i = 0; i < 300 && !std::filesystem::exists(dir_ / "stub/pkexec.held.0"); ++i)
    usleep(50000);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "stub/pkexec.held.0"));
  // The prompt is answered once the status read has returned, or after 120 s were it to wait.
  std::atomic<bool> answered{false}, released{false};
  // A separate thread, because a status read that did wait would block this one and nothing would
  // be left to release it.
  std::thread release([&] {
    for (int i = 0; i < 1200 && !answered; ++i) usleep(100000);
    // Set before the release file is written, so a status read that was let go by that file is
    // sure to find it true.
    released = true;
    std::ofstream(dir_ / "stub/pkexec.release") << "";
  });
  const std::string during = status();
  // Taken before answered is set, since that is what allows the thread to set released.
  const bool before_release = !released;
  answered = true;
  // Joined before the assertions: leaving the test with the thread still joinable would end the
  // process.
  release.join();
  EXPECT_TRUE(before_release) << "the status read waited for the prompt";
  EXPECT_EQ(during.rfind(R"({"state":"disconnecting")", 0), 0u) << during;
  EXPECT_NE(during.find(R"("tunnelStats":null,"notice":null})"), std::string::npos) << during;
  auto r = rt_.block_on(stopping.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(state_of_node().state, VpnConnectionState::Disconnected);
  expect_clean_host();
}

// Asks for the exit teardown while a connect is stopped at its first prompt. The teardown has to
// let the connect finish, so that no device or rule appears after it has returned.
TEST_F(StatusTest, ExitDuringAConnectWaitsForItThenTearsItDown) {
  pkexec_rules("hold tuntap add\n");
  auto connecting = rt_.spawn_with_handle(commands::start_vpn(*node(), "eu-west-1"));
  for (int i = 0; i < 300 && !std::filesystem::exists(dir_ / "stub/pkexec.held.0"); ++i)
    usleep(50000);
  // Releases the connect one second later, by when teardown_vpn below should already be waiting
  // for it.
  std::thread release([this] {
    usleep(1000000);
    std::ofstream(dir_ / "stub/pkexec.release") << "";
  });
  EXPECT_TRUE(node()->teardown_vpn(std::chrono::seconds(60)));
  release.join();
  auto r = rt_.block_on(connecting.join());
  // The connect itself reports success, so it was not cut short; the teardown followed it.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(state_of_node().state, VpnConnectionState::Disconnected);
  expect_clean_host();
}

// The handle is obtained once and called again after each change, which shows that it reads the
// manager anew and does not keep an early answer.
TEST_F(StatusTest, TheSchedulersViewFollowsTheManager) {
  auto h = node()->scheduler_handles({});
  ASSERT_TRUE(h.vpn_state);
  auto view = rt_.block_on(h.vpn_state());
  EXPECT_FALSE(view.connected);
  ASSERT_TRUE(rt_.block_on(commands::start_vpn(*node(), "eu-west-2")));
  view = rt_.block_on(h.vpn_state());
  EXPECT_TRUE(view.connected);
  EXPECT_EQ(view.physical_interface, "phys0");
  EXPECT_EQ(view.region_id, "eu-west-2");
  EXPECT_TRUE(view.kill_switch_active);
  ASSERT_TRUE(rt_.block_on(commands::stop_vpn(*node())));
  EXPECT_FALSE(rt_.block_on(h.vpn_state()).connected);
  // Without the kill switch the split-tunnel probes can leave through the interface.
  pkexec_rules("dismiss iptables -I\n");
  ASSERT_TRUE(rt_.block_on(commands::start_vpn(*node(), "eu-west-2")));
  view = rt_.block_on(h.vpn_state());
  EXPECT_TRUE(view.connected);
  EXPECT_FALSE(view.kill_switch_active);
  std::filesystem::remove(dir_ / "stub/pkexec.rules");
  ASSERT_TRUE(rt_.block_on(commands::stop_vpn(*node())));
  expect_clean_host();
}

// Pure checks on hand-made counters, without a tunnel or privileges, so they run where the host
// tests are skipped.
TEST(TunnelHealth, OnlyAFailedTunnelOrOneThatHearsNothingAfterItsHandshakeIsUnhealthy) {
  struct Case {
    bool handshake;
    uint64_t tx, rx;
    bool failed;
    bool healthy;
  };
  // With nothing received, 49 sent packets are still healthy and 50 are not. Before the handshake
  // even 1000 say nothing, and one received packet settles the matter. A failed task outweighs all
  // of these.
  for (const Case& c : {
           Case{true, 49, 0, false, true},
           Case{true, 50, 0, false, false},
           Case{false, 1000, 0, false, true},
           Case{true, 100000, 1, false, true},
           Case{true, 0, 0, true, false},
           Case{true, 100000, 500, true, false},
           Case{false, 0, 0, true, false},
       }) {
    SCOPED_TRACE(::testing::Message()
                 << c.handshake << " " << c.tx << " " << c.rx << " " << c.failed);
    vpn::TunnelCounters k;
    k.handshake_complete = c.handshake;
    k.tx_packets = c.tx;
    k.rx_packets = c.rx;
    k.failed = c.failed;
    EXPECT_EQ(vpn::tunnel_healthy(k), c.healthy);
  }
}

// Beside the packet-count rule: data that waits for any answer shows a notice from 15 s on and is
// unhealthy from 30 s on, counted from the network's return at the earliest; while the network
// is gone nothing is the server's fault.
TEST(TunnelHealth, SilenceAfterSendingAndTheNetworksLoss) {
  using std::chrono::seconds;
  // A fixed instant, late enough that going back 31 s from it does not fall below zero.
  const base::time::MonoTime now(std::chrono::hours(1));
  struct Case {
    uint64_t unanswered_ms;
    bool gone;
    std::optional<seconds> back_ago;
    bool healthy;
    std::optional<std::string> notice;
  };
  // The shorter of the two times counts. 600,000 ms of silence with the network back for 20 s
  // gives 20 s and a notice; back for 31 s it is unhealthy; 2,000 ms of silence stays quiet
  // however long the network has been back. Seconds are cut, not rounded: 29,999 ms reads as 29.
  for (const Case& c : {
           Case{0, false, std::nullopt, true, std::nullopt},
           Case{14'999, false, std::nullopt, true, std::nullopt},
           Case{15'000, false, std::nullopt, true,
                "The VPN server has not answered for 15 seconds."},
           Case{29'999, false, std::nullopt, true,
                "The VPN server has not answered for 29 seconds."},
           Case{30'000, false, std::nullopt, false, std::nullopt},
           Case{600'000, true, std::nullopt, true, std::string(vpn::kNoticeNetworkGone)},
           Case{600'000, false, seconds(3), true, std::nullopt},
           Case{600'000, false, seconds(20), true,
                "The VPN server has not answered for 20 seconds."},
           Case{600'000, false, seconds(31), false, std::nullopt},
           Case{2'000, false, seconds(31), true, std::nullopt},
       }) {
    SCOPED_TRACE(::testing::Message() << c.unanswered_ms << " " << c.gone);
    vpn::TunnelCounters k;
    k.handshake_complete = true;
    // Packets in both directions keep the packet-count rule out of play, so only the silence
    // decides.
    k.tx_packets = 100;
    k.rx_packets = 100;
    k.unanswered_ms = c.unanswered_ms;
    vpn::NetworkView n;
    n.gone = c.gone;
    if (c.back_ago) n.back_at = now - *c.back_ago;
    const vpn::TunnelHealth h = vpn::assess_tunnel(k, n, now);
    EXPECT_EQ(h.healthy, c.healthy);
    EXPECT_EQ(h.notice, c.notice);
  }
  // The packet-count rule and failed tasks as before; the network's loss holds back the first.
  vpn::TunnelCounters dead;
  dead.handshake_complete = true;
  dead.tx_packets = 50;
  // An empty view means that the network is present, so 50 sent and none received is unhealthy, as
  // before.
  EXPECT_FALSE(vpn::assess_tunnel(dead, {}, now).healthy);
  EXPECT_TRUE(vpn::assess_tunnel(dead, {true, std::nullopt}, now).healthy);
  dead.failed = true;
  // The missing network excuses silence but not a failed task, which is a fault of this side.
  EXPECT_FALSE(vpn::assess_tunnel(dead, {true, std::nullopt}, now).healthy);
}

// The region list needs no privileges: only the service stand-in on loopback.
class RegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("node")) GTEST_SKIP() << "needs node on PATH";
    stand_in_ = std::make_unique<StandIn>("tests/service/server.js",
                                          std::vector<std::string>{"--port", "0", "--quiet"});
    auto c = test_client();
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
  }
  void TearDown() override {
    stand_in_.reset();
    rt_.shutdown();
  }
  std::string control(const std::string& what, std::string body) {
    return rt_.block_on([&]() -> asio::awaitable<std::string> {
      base::http::Request r{
          "POST", stand_in_->text("url") + "/__stand-in/" + what, {}, std::move(body), {}};
      auto resp = co_await client_->send(std::move(r));
      if (!resp) co_return std::string();
      auto text = co_await resp->read_all(1 << 20);
      co_return text ? *text : std::string();
    }());
  }
  // Returns a plain list without an error: when the service cannot be used, the built-in list
  // comes back, and the log line is the only sign of it.
  std::vector<vpn::VpnRegion> fetch() {
    return rt_.block_on(vpn::fetch_regions(*client_, stand_in_->text("url")));
  }
  std::unique_ptr<StandIn> stand_in_;
  base::runtime::Runtime rt_;
  std::optional<base::http::Client> client_;
};

// Each round puts one fault on the regions route and checks three things together: the size of the
// list, the reason logged, and that it was the only line.
TEST_F(RegionsTest, TheServicesListOrTheBuiltInOneWithOneLineEachTime) {
  struct Case {
    const char* action;  // null: the stand-in's own list
    size_t count;
    const char* line;
  };
  // A count of 17 is the built-in list. In the list of two, the repeated id, the extra "load"
  // field and the null country code are all accepted, but a single entry without a country makes
  // the whole list invalid.
  for (
      const Case& c : {
          Case{nullptr, 7, "vavezu_zorov_edo_zoz::vpn::config] Fetched 7 VPN regions from API"},
          Case{
              R"({"status":200,"body":"[{\"id\":\"x\",\"name\":\"X\",\"country\":\"C\",\"load\":1},{\"id\":\"x\",\"name\":\"Y\",\"country\":\"D\",\"countryCode\":null}]"})",
              2, "Fetched 2 VPN regions from API"},
          Case{R"({"status":503})", 17,
               "vavezu_zorov_edo_zoz::vpn::config] Regions API returned HTTP 503 Service "
               "Unavailable, using fallback"},
          Case{R"({"status":200,"body":"[]"})", 17,
               "API returned empty/invalid regions, using fallback"},
          Case{R"({"status":200,"body":"{\"regions\":[]}"})", 17,
               "API returned empty/invalid regions, using fallback"},
          Case{R"({"status":200,"body":"[{\"id\":\"x\",\"name\":\"X\"}]"})", 17,
               "API returned empty/invalid regions, using fallback"},
          Case{R"({"malformed":true})", 17, "API returned empty/invalid regions, using fallback"},
          // A reused connection cut before an answer is tried once more by the transport.
          Case{R"({"cut":"before-headers"},{"cut":"before-headers"})", 17,
               "Failed to fetch regions: "},
          Case{R"({"delayMs":40000})", 17, "Failed to fetch regions: "},
      }) {
    SCOPED_TRACE(c.action ? c.action : "plain");
    // Clears the fault of the round before; the first case relies on having none.
    control("reset", "");
    if (c.action)
      control("faults",
              std::string(R"({"route":"GET /vpn/regions","actions":[)") + c.action + "]}");
    LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    const auto list = fetch();
    // The regions call gives up after its own 5 s, long before the stand-in answers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    ASSERT_EQ(list.size(), c.count);
    EXPECT_TRUE(logs.has(c.line)) << logs.text();
    // Counts the module's name, which is part of each of its lines, so 1 means exactly one line
    // per fetch.
    EXPECT_EQ(logs.count("vavezu_zorov_edo_zoz::vpn::config"), 1u) << logs.text();
    // The first and last entries, indexes 0 and 16, are enough to recognise the built-in list.
    if (c.count == 17) {
      EXPECT_EQ(list[0].id, "auto");
      EXPECT_EQ(list[16].name, "Johannesburg");
    }
    if (c.count == 2) {
      EXPECT_EQ(list[1].name, "Y");
      EXPECT_FALSE(list[0].country_code);
    }
  }
}

// Plants the very route that connect adds, as an interrupted run could leave it. A plain ip route
// add would fail because the route exists, so connect has to cope with that, and disconnect must
// then remove it.
TEST_F(HostTest, ALeftoverHostRouteDoesNotStopTheNextConnect) {
  must({"ip", "route", "add", "198.18.0.1/32", "via", "198.18.0.1", "dev", "phys0"});
  auto r = connect();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(disconnect());
  expect_clean_host();
}

// Imitates a crash by dropping the manager without a disconnect. A new manager, which remembers
// nothing, must then find and remove the remains from the session file and the host alone.
TEST_F(HostTest, StartUpRemovesWhatARunThatDiedWhileConnectedLeft) {
  ASSERT_TRUE(connect());
  // Taken while the manager is still there, for the log line checked after the clean-up.
  const std::string id = *state().session_id;
  // The process ends without a teardown: the tunnel's threads stop, the host keeps the rest.
  {
    // A capture in a scope of its own, so the lines of the shutdown do not mix with those of the
    // clean-up.
    LogCapture dropped;
    // Destroying the manager stops the tunnel but runs no teardown script, so the device and the
    // rules stay.
    manager_.reset();
    EXPECT_TRUE(dropped.has("WireGuard tunnel shut down")) << dropped.text();
  }
  EXPECT_TRUE(has_tun());
  EXPECT_EQ(killswitch_rules(), 10);
  EXPECT_EQ(killswitch_rules("ip6tables"), 14);
  EXPECT_TRUE(session_file());
  EXPECT_FALSE(ping("198.18.0.1", 1)) << "the leftovers cut the host off";
  LogCapture logs;
  // manager() builds a new one here, since the old one was dropped.
  rt_.block_on(manager().cleanup_orphan_tunnel(*client_));
  EXPECT_TRUE(logs.has("Found orphan VPN session from previous run, cleaning up..."));
  EXPECT_TRUE(logs.has("Orphan session cleaned up"));
  EXPECT_TRUE(logs.has("VPN session " + vpn::session_log_form(id) + " revoked")) << logs.text();
  expect_clean_host();
  EXPECT_TRUE(ping("198.18.0.1", 1));
  EXPECT_EQ(state().state, VpnConnectionState::Disconnected);
  EXPECT_FALSE(state().kill_switch);
  // A device without a session file (its teardown refused, then the process ended) goes too.
  must({"ip", "tuntap", "add", "dev", "ziveve0", "mode", "tun"});
  rt_.block_on(manager().cleanup_orphan_tunnel(*client_));
  expect_clean_host();
  // Nothing left: nothing done, no prompt.
  const std::string before = pkexec_log();
  rt_.block_on(manager().cleanup_orphan_tunnel(*client_));
  // An unchanged log shows that the third call had nothing to do and asked for no elevated rights.
  EXPECT_EQ(pkexec_log(), before);
}

// Leaves the rules of one IP version behind, ends the run, and starts anew with the session file
// and then without it. The result must be the same, so the rules have to be found in the system
// itself.
TEST_F(HostTest, RulesARefusedTeardownLeftAreFoundAtTheNextStartWhateverFilesRemain) {
  struct Case {
    const char* rule;
    int v4, v6;  // tagged rules the refused disconnect left
  };
  for (const Case& c :
       {Case{"dismiss iptables -L OUTPUT", 10, 0}, Case{"dismiss ip6tables -L OUTPUT", 0, 14}}) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(connect());
    pkexec_rules(std::string(c.rule) + "\n");
    ASSERT_FALSE(disconnect());
    EXPECT_EQ(killswitch_rules(), c.v4);
    EXPECT_EQ(killswitch_rules("ip6tables"), c.v6);
    // Quit, with or without the session file: the next start finds the rules in the system.
    manager_.reset();
    // The first pass uses what the refused disconnect above left. The second makes the same
    // leftovers again and then deletes the session file.
    for (bool keep_file : {true, false}) {
      if (!keep_file) {
        // The rule is in force again by now, put back at the end of the first pass. It does not
        // stop the connect, only the disconnect after it.
        ASSERT_TRUE(connect());
        ASSERT_FALSE(disconnect());
        manager_.reset();
        vpn::cleanup_session();
      }
      // The clean-up's own prompt refused: the state says so, Disconnect finishes it.
      LogCapture logs;
      rt_.block_on(manager().cleanup_orphan_tunnel(*client_));
      const vpn::VpnState s = state();
      EXPECT_EQ(s.state, VpnConnectionState::Error);
      EXPECT_EQ(s.error, "VPN clean-up incomplete: Authentication cancelled");
      // The new manager never connected, so it can know these flags only from the rules it found.
      EXPECT_EQ(s.kill_switch, c.v4 != 0);
      EXPECT_EQ(s.ipv6_block, c.v6 != 0);
      EXPECT_TRUE(logs.has("Orphan clean-up: VPN clean-up incomplete: Authentication cancelled"))
          << logs.text();
      // A refused clean-up keeps the session file for another try, but does not create one where
      // there was none.
      EXPECT_EQ(session_file(), keep_file);
      std::filesystem::remove(dir_ / "stub/pkexec.rules");
      // Disconnect works on a manager that never connected: the Error state from the clean-up is
      // enough.
      ASSERT_TRUE(disconnect());
      expect_clean_host();
      EXPECT_TRUE(ping("198.18.0.1", 1));
      EXPECT_TRUE(ping("fd00:5eed:1::1", 1, "-6"));
      // Restores the refusal for the second pass, which needs it to leave rules behind once more.
      pkexec_rules(std::string(c.rule) + "\n");
    }
    std::filesystem::remove(dir_ / "stub/pkexec.rules");
    EXPECT_EQ(unrevoked_sessions(), 0u);
  }
}

// Undoing only the steps that succeeded would not be enough here: a step that reports failure may
// have changed the host already, so it has to be taken back as well.
TEST_F(HostTest, AFailedConnectTakesBackEveryStepItTook) {
  // "botch": the step runs, then reports a failure, as one stopped half-way would.
  struct Case {
    const char* rule;
    const char* error;  // null: connected, without the kill switch
  };
  for (const Case& c : {
           Case{"deny ip6tables-restore", "Authentication cancelled"},
           Case{"botch ip6tables-restore", "IPv6 block failed: the step failed after it ran"},
           Case{"botch tuntap add", "TUN device creation failed: the step failed after it ran"},
           Case{"botch iptables -I OUTPUT 1", nullptr},
       }) {
    SCOPED_TRACE(c.rule);
    pkexec_rules(std::string(c.rule) + "\n");
    auto r = connect();
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(state().kill_switch);
      EXPECT_EQ(killswitch_rules(), 0) << "the half-applied rules were removed";
      // The loss of the kill switch does not take the IPv6 block with it; the two are switched and
      // reported separately.
      EXPECT_TRUE(state().ipv6_block);
      std::filesystem::remove(dir_ / "stub/pkexec.rules");
      ASSERT_TRUE(disconnect());
      expect_clean_host();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state().state, VpnConnectionState::Error);
    EXPECT_FALSE(state().ipv6_block);
    EXPECT_FALSE(state().kill_switch);
    // Checked with the rule still in force, so the undo must not depend on the command that
    // failed.
    expect_clean_host();
    EXPECT_TRUE(ping("fd00:5eed:1::1", 1, "-6"));
    std::filesystem::remove(dir_ / "stub/pkexec.rules");
  }
  EXPECT_EQ(unrevoked_sessions(), 0u);
}

}  // namespace
}  // namespace zz::testing
