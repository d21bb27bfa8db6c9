#pragma once
// A test host inside the test's own network namespace (see netns_main.cpp): a physical
// interface phys0 (198.18.0.2/24, fd00:5eed:1::2/64) whose far side, in a second namespace, is
// the gateway and the WireGuard server (wireguard-go on 198.18.0.1:51820, 198.19.0.1 inside
// the tunnel; fd00:5eed:3::1 stands for the IPv6 internet); the service stand-in on loopback;
// the prompt and resolver stand-ins first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/runtime/runtime.h"
#include "src/vpn/keys.h"
#include "src/vpn/manager.h"
#include "tests/e2e_tunnel/netns.h"
#include "tests/node_zired/stand_in.h"

namespace zz::testing {

inline constexpr const char* kNsPrefix = "zzvpnu";

// Ends the processes inside before deleting the name, because a namespace lives on while a process
// is in it. Round one sends SIGTERM, round two SIGKILL to those still listed; a name that does not
// exist is left alone.
inline void delete_netns(const std::string& ns) {
  if (!std::filesystem::exists("/var/run/netns/" + ns)) return;
  for (int round = 0; round < 2; ++round) {
    auto pids = run({"ip", "netns", "pids", ns});
    std::istringstream in(pids.output);
    for (std::string p; in >> p;) kill(static_cast<pid_t>(std::stol(p)), round ? SIGKILL : SIGTERM);
    if (!pids.output.empty()) usleep(200000);
  }
  run({"ip", "netns", "del", ns});
}

// Runs a shell command line in this process's namespace; stdout and stderr together.
inline std::string sh(const std::string& cmd) {
  return run({"sh", "-c", cmd}).output;
}

// A missing file reads as an empty string, so the log helpers work before a stub has written
// anything.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before the members are filled, so TearDown then finds nothing to delete.
    const char* ns = getenv("ZZ_VPN_NETNS");
    if (!ns) GTEST_SKIP() << "needs root: the test runs in a network namespace of its own";
    for (const char* tool : {"ip", "wireguard-go", "wg", "iptables", "ip6tables", "nsenter",
                             "unshare", "node", "ping"})
      if (!have(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    ns_ = ns;
    peer_ = ns_ + "s";
    dir_ = std::filesystem::path("/tmp") / ("zzvpn-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "stub");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("ZZ_STUB_DIR", (dir_ / "stub").c_str(), 1);
    // Static, so the stubs directory is put in front of PATH once per process and not again for
    // each test.
    static const std::string path = std::string(ZZ_SOURCE_DIR) + "/tests/stubs:" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    delete_netns(peer_);
    must({"ip", "netns", "add", peer_});
    must({"ip", "-n", peer_, "link", "set", "lo", "up"});
    must({"ip", "link", "add", "phys0", "type", "veth", "peer", "name", "eth0", "netns", peer_});
    must({"ip", "addr", "add", "198.18.0.2/24", "dev", "phys0"});
    // nodad skips duplicate address detection, during which the address could not be used yet.
    must({"ip", "-6", "addr", "add", "fd00:5eed:1::2/64", "dev", "phys0", "nodad"});
    must({"ip", "link", "set", "phys0", "up"});
    must({"ip", "-n", peer_, "addr", "add", "198.18.0.1/24", "dev", "eth0"});
    must({"ip", "-n", peer_, "-6", "addr", "add", "fd00:5eed:1::1/64", "dev", "eth0", "nodad"});
    // A /128 on the peer's loopback is not on the link, so this host reaches it only through the
    // IPv6 default route.
    must({"ip", "-n", peer_, "-6", "addr", "add", "fd00:5eed:3::1/128", "dev", "lo"});
    must({"ip", "-n", peer_, "link", "set", "eth0", "up"});
    must({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "phys0"});
    must({"ip", "-6", "route", "add", "default", "via", "fd00:5eed:1::1", "dev", "phys0"});

    server_keys_ = vpn::generate_keypair();
    std::ofstream(dir_ / "server.key") << server_keys_.private_key << "\n";
    // Interface names hold at most 15 characters; four letters and a pid of up to seven digits
    // fit.
    wg_if_ = "zzwg" + std::to_string(getpid());
    // The private /run keeps the server's control socket apart from the host's. exec lets
    // wireguard-go take over the shell's pid, which nsenter later uses to find these namespaces.
    wg_pid_ = spawn({"ip", "netns", "exec", peer_, "unshare", "--mount", "--propagation", "private",
                     "sh", "-c", "mount -t tmpfs tmpfs /run && exec wireguard-go -f " + wg_if_},
                    (dir_ / "wireguard-go.log").string());
    ASSERT_EQ(run({ZZ_SOURCE_DIR "/tests/support/wireguard-go-wait", peer_, wg_if_, "30"}).status,
              0)
        << "wireguard-go did not come up";
    ASSERT_EQ(
        wg({"set", wg_if_, "listen-port", "51820", "private-key", (dir_ / "server.key").string()})
            .status,
        0);
    must({"ip", "-n", peer_, "addr", "add", "198.19.0.1/24", "dev", wg_if_});
    must({"ip", "-n", peer_, "link", "set", wg_if_, "up"});

    stand_in_ = std::make_unique<StandIn>("tests/service/server.js",
                                          std::vector<std::string>{"--port", "0", "--quiet"});
    base_url_ = stand_in_->text("url");
    auto c = test_client();
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
    vpn_settings(R"({"endpoint":"198.18.0.1:51820","serverPublicKey":)" +
                 base::json::write(base::json::Value(server_keys_.public_key)) +
                 R"(,"wg":["nsenter","-t",")" + std::to_string(wg_pid_) +
                 R"(","-m","-n","wg"],"wgInterface":")" + wg_if_ + R"(","dns":["198.19.0.1"]})");
  }

  // The manager goes before the runtime it was built on. The pid and the empty-string checks tell
  // which parts SetUp reached.
  void TearDown() override {
    manager_.reset();
    stand_in_.reset();
    rt_.shutdown();
    if (wg_pid_ > 0) stop(wg_pid_);
    if (!peer_.empty()) delete_netns(peer_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // ASSERT returns from this helper only, so SetUp goes on to its next step, but gtest then skips
  // the test body. argv needs at least three words for the failure text.
  void must(const std::vector<std::string>& argv) {
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << r.output;
  }

  zz::testing::Run wg(std::vector<std::string> args) {
    std::vector<std::string> argv{"nsenter", "-t", std::to_string(wg_pid_), "-m", "-n", "wg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // A failed send or read comes back as an empty string. The coroutine uses the lambda's captures
  // by reference, which holds because block_on finishes within the same expression.
  std::string control(const std::string& method, const std::string& what, std::string body) {
    return rt_.block_on([&]() -> asio::awaitable<std::string> {
      base::http::Request r{method, base_url_ + "/__stand-in/" + what, {}, std::move(body), {}};
      auto resp = co_await client_->send(std::move(r));
      if (!resp) co_return std::string();
      auto text = co_await resp->read_all(64 << 20);
      co_return text ? *text : std::string();
    }());
  }
  void vpn_settings(const std::string& json) { control("POST", "vpn", json); }
  base::json::Value vpn_control() {
    auto v = base::json::parse(control("GET", "vpn", ""));
    return v ? std::move(*v) : base::json::Value();
  }

  vpn::VpnEnv env(base::time::BlockingClock* tunnel_clock = nullptr) {
    vpn::VpnEnv e = vpn::VpnEnv::system(rt_, base_url_);
    if (tunnel_clock) e.tunnel_clock = tunnel_clock;
    return e;
  }
  // The clock counts only on the call that creates the manager, so a test with its own clock must
  // call this before connect() or state().
  vpn::VpnManager& manager(base::time::BlockingClock* tunnel_clock = nullptr) {
    if (!manager_) manager_ = std::make_unique<vpn::VpnManager>(env(tunnel_clock));
    return *manager_;
  }

  base::Result<void> connect(const std::string& region = "auto") {
    return rt_.block_on(manager().connect(region, *client_));
  }
  base::Result<void> disconnect() { return rt_.block_on(manager().disconnect(*client_)); }
  vpn::VpnState state() { return rt_.block_on(manager().get_state()); }

  // What the host holds of a connection.
  bool has_tun() { return run({"ip", "link", "show", "dev", "ziveve0"}).status == 0; }
  std::string routes() { return sh("ip route show"); }
  std::string routes6() { return sh("ip -6 route show"); }
  // Counts the tag, not lines, so the result is the number of rules as long as each carries the
  // tag once.
  int killswitch_rules(const char* program = "iptables") {
    const std::string s = sh(std::string(program) + " -S");
    int n = 0;
    for (size_t p = s.find("ziveve-killswitch"); p != std::string::npos;
         p = s.find("ziveve-killswitch", p + 1))
      ++n;
    return n;
  }
  // Sessions the service handed out and nobody revoked.
  size_t unrevoked_sessions() {
    size_t n = 0;
    const base::json::Value v = vpn_control();
    for (const auto& s : *v.find("sessions")->if_array())
      if (!*s.find("revoked")->if_bool()) ++n;
    return n;
  }
  size_t sessions_issued() { return vpn_control().find("sessions")->if_array()->size(); }
  bool session_file() { return std::filesystem::exists(dir_ / "home/.ziveve/vpn_session.json"); }
  std::string pkexec_log() { return read_all(dir_ / "stub/pkexec.log"); }
  std::string resolvectl_log() { return read_all(dir_ / "stub/resolvectl.log"); }
  // Replaces the earlier rules; the tests lift them by deleting the file.
  void pkexec_rules(const std::string& rules) {
    std::ofstream(dir_ / "stub/pkexec.rules") << rules;
  }
  // ping exits with 0 once a single reply has come, so two of the default three may be lost.
  bool ping(const std::string& addr, int count = 3, const char* family = "-4") {
    return run({"ping", family, "-c", std::to_string(count), "-W", "2", "-i", "0.2", addr})
               .status == 0;
  }
  // Nothing of a connection is left on the host.
  void expect_clean_host() {
    EXPECT_FALSE(has_tun());
    EXPECT_EQ(routes().find("0.0.0.0/1"), std::string::npos) << routes();
    EXPECT_EQ(routes().find("128.0.0.0/1"), std::string::npos) << routes();
    EXPECT_EQ(routes().find("198.18.0.1 via"), std::string::npos) << routes();
    EXPECT_EQ(routes6().find("unreachable"), std::string::npos) << routes6();
    EXPECT_EQ(killswitch_rules(), 0);
    EXPECT_EQ(killswitch_rules("ip6tables"), 0);
    EXPECT_FALSE(session_file());
  }

  std::string ns_, peer_, wg_if_;
  std::filesystem::path dir_;
  pid_t wg_pid_ = -1;
  vpn::WgKeypair server_keys_;
  std::unique_ptr<StandIn> stand_in_;
  std::string base_url_;
  base::runtime::Runtime rt_;
  std::optional<base::http::Client> client_;
  // Declared after the runtime and the client, so it is destroyed before them.
  std::unique_ptr<vpn::VpnManager> manager_;
};

}  // namespace zz::testing
