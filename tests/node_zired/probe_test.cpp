// The probe against the censor stand-in: real TLS, real sockets, a stand-in resolver.
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/http/client.h"
#include "base/runtime/runtime.h"
#include "base/unicode/unicode.h"
#include "src/zired/engine.h"
#include "tests/node_zired/stand_in.h"

namespace zz::zired::engine {
namespace {

// Answers by host name; unknown names resolve to loopback.
class StandInResolver final : public Resolver {
 public:
  // Keyed by the exact host name. Tests fill it before starting probes, because the probes look
  // names up in it while they run.
  std::map<std::string, LookupOutcome> answers;
  LookupOutcome lookup(const std::string& host, std::uint16_t port) override {
    EXPECT_EQ(port, 443);
    if (auto it = answers.find(host); it != answers.end()) return it->second;
    return {LookupOutcome::Kind::Resolved, {"127.0.0.1"}, {}};
  }
};

// Serves both as the probe's time-out and as the unit for the bound on the table's total running
// time.
constexpr auto kLimit = std::chrono::milliseconds(20000);

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { censor_ = new zz::testing::StandIn("tests/censor/server.js"); }
  static void TearDownTestSuite() {
    delete censor_;
    censor_ = nullptr;
  }

  void SetUp() override {
    auto e = std::make_shared<EngineEnv>();
    e->runtime = &rt_;
    e->clock = base::time::system_clock();
    // Kept under its concrete type as well as in the environment. Both point to the same object,
    // so answers a test adds after SetUp are what the probes see.
    resolver_ = std::make_shared<StandInResolver>();
    e->resolver = resolver_;
    e->network = std::make_shared<SystemNetwork>();
    // Long enough for twenty TLS handshakes at once under the sanitizers on a loaded machine
    // (a refused connection behind them was once judged a time-out at 8 s).
    e->probe_timeout = kLimit;
    env_ = e;
    // As the node's main client: it follows no redirect unless the request asks (the probe
    // does: the redirect rows below depend on it).
    base::http::ClientOptions o;
    o.user_agent = "ZiveveZired/1.14.1 (Desktop; test)";
    // Longer than the probe's own 20 s limit, so a stalled target is ended by the probe's time-out
    // and not by the client's.
    o.timeout = std::chrono::seconds(30);
    o.extra_ca_file = censor_->text("ca");
    o.redirects = base::http::Redirects::none();
    auto c = base::http::Client::build(std::move(o));
    ASSERT_TRUE(c) << c.error().text();
    client_.emplace(std::move(*c));
  }

  static std::string url(std::string_view port_name, std::string_view path = "/",
                         std::string_view host = "localhost") {
    return "https://" + std::string(host) + ":" + std::to_string(censor_->port(port_name)) +
           std::string(path);
  }

  // Runs every probe of the table at once, as a cycle does.
  std::vector<ZiredResult> probe_all(
      const std::vector<std::pair<std::string, std::string>>& targets, const std::string& country) {
    // The coroutine uses the lambda's captures by reference. The lambda and the arguments live
    // until block_on returns, which is after the coroutine has finished.
    return rt_.block_on([&]() -> asio::awaitable<std::vector<ZiredResult>> {
      // All tasks are started before the first is awaited, so they overlap. They are joined in
      // starting order, so result i belongs to target i whichever probe ends first.
      std::vector<base::runtime::JoinHandle<ZiredResult>> tasks;
      for (const auto& [domain, u] : targets)
        tasks.push_back(rt_.spawn_with_handle(
            zired_target(ZiredTarget{domain, u, "news"}, "node-test", country, *client_, env_)));
      std::vector<ZiredResult> out;
      for (auto& t : tasks) {
        auto r = co_await t.join();
        EXPECT_TRUE(r);
        // A task that ended without a result fails the test and is left out, which shifts the
        // later results. Callers therefore check the size before they index.
        if (r) out.push_back(std::move(*r));
      }
      co_return out;
    }());
  }

  // A plain pointer, made and deleted by the suite's static hooks, so it is valid during each
  // test.
  static zz::testing::StandIn* censor_;
  // Declared before the environment and the client, so it is destroyed after them; the environment
  // holds a bare pointer to it.
  base::runtime::Runtime rt_;
  std::shared_ptr<StandInResolver> resolver_;
  std::shared_ptr<const EngineEnv> env_;
  std::optional<base::http::Client> client_;
};
zz::testing::StandIn* ProbeTest::censor_ = nullptr;

// Expected outcome of one probe. Fields ending in _free hold for a free country and those ending
// in _other elsewhere; the rest must be the same in both. An empty optional means the result's
// field must be empty too.
struct Row {
  std::string name;
  std::string domain;
  std::string url;
  // Not the same as having a status: the 403 rows count as success, the 404 and 451 rows do not,
  // though all of them got an answer.
  bool success;
  std::optional<std::uint16_t> status;
  std::optional<std::string> error_type;
  bool blocked_free, blocked_other;
  std::optional<std::string> block_type;
  double confidence_free, confidence_other;
  std::optional<std::string> entity;
};

TEST_F(ProbeTest, ClassificationTableForFreeAndNonFreeCountries) {
  // Made by the real lookup_failure, so these rows also cover how resolver error codes become
  // outcomes and texts.
  resolver_->answers["nx.localhost"] = lookup_failure(EAI_NONAME, 0);
  resolver_->answers["again.localhost"] = lookup_failure(EAI_AGAIN, 0);
  // A lookup that succeeds with an empty list. It is classified like an unknown name, at 0.9, but
  // has its own detail text, checked below.
  resolver_->answers["empty.localhost"] = {LookupOutcome::Kind::Resolved, {}, {}};
  const std::string L = "localhost";
  const std::vector<Row> rows = {
      {"ok", L, url("https", "/ok"), true, 200, {}, false, false, {}, 0, 0, {}},
      {"nxdomain",
       "nx.localhost",
       url("https", "/ok", "nx.localhost"),
       false,
       {},
       "dns_failure",
       true,
       true,
       "dns-nxdomain",
       0.9,
       0.9,
       {}},
      {"temporary resolver failure",
       "again.localhost",
       url("https", "/ok", "again.localhost"),
       false,
       {},
       "dns_timeout",
       false,
       true,
       "dns-timeout",
       0.15,
       0.7,
       {}},
      {"no addresses",
       "empty.localhost",
       url("https", "/ok", "empty.localhost"),
       false,
       {},
       "dns_failure",
       true,
       true,
       "dns-nxdomain",
       0.9,
       0.9,
       {}},
      {"refused",
       L,
       url("refused"),
       false,
       {},
       "connection_refused",
       true,
       true,
       "tcp-refused",
       0.85,
       0.85,
       {}},
      {"reset",
       L,
       url("reset", "/", "127.0.0.1"),
       false,
       {},
       "connection_reset",
       true,
       true,
       "tcp-reset",
       0.9,
       0.9,
       {}},
      {"untrusted certificate",
       L,
       url("untrusted"),
       false,
       {},
       "ssl_error",
       true,
       true,
       "tls-cert-invalid",
       0.75,
       0.75,
       {}},
      {"wrong-name certificate",
       L,
       url("wrongName"),
       false,
       {},
       "ssl_error",
       true,
       true,
       "tls-cert-invalid",
       0.75,
       0.75,
       {}},
      {"plain text for TLS",
       L,
       url("plainText"),
       false,
       {},
       "ssl_error",
       true,
       true,
       "tls-reset",
       0.8,
       0.8,
       {}},
      {"handshake stalls",
       L,
       url("stall"),
       false,
       {},
       "tcp_timeout",
       false,
       true,
       "tcp-timeout",
       0.15,
       0.6,
       {}},
      {"headers stall",
       L,
       url("https", "/stall-headers"),
       false,
       {},
       "tcp_timeout",
       false,
       true,
       "tcp-timeout",
       0.15,
       0.6,
       {}},
      {"403", L, url("https", "/403"), true, 403, "http_forbidden", false, false, {}, 0, 0, {}},
      {"403 block page",
       L,
       url("https", "/403?page=fortiguard"),
       true,
       403,
       "http_forbidden",
       false,
       false,
       {},
       0.85,
       0.85,
       "Fortinet FortiGuard"},
      {"404", L, url("https", "/404"), false, 404, "http_error", false, false, {}, 0, 0, {}},
      {"451",
       L,
       url("https", "/451"),
       false,
       451,
       "http_legal_block",
       true,
       true,
       "http-451",
       0.95,
       0.95,
       {}},
      {"451 block page", L, url("https", "/451?page=btk"), false, 451, "http_legal_block", true,
       true, "http-451", 0.95, 0.95, "BTK (Turkey)"},
      {"redirect off-site",
       L,
       url("https", "/redirect-offsite"),
       true,
       200,
       {},
       true,
       true,
       "http-redirect",
       0.6,
       0.6,
       {}},
      {"redirect off-site to a block page",
       L,
       url("https", "/redirect-offsite-block?page=gfw"),
       true,
       200,
       {},
       true,
       true,
       "http-redirect",
       0.85,
       0.85,
       "Great Firewall of China"},
      {"redirect to a sub-domain",
       L,
       url("https", "/redirect-sub"),
       true,
       200,
       {},
       false,
       false,
       {},
       0,
       0,
       {}},
      {"success whose body stalls",
       L,
       url("https", "/ok-stall-body"),
       true,
       200,
       {},
       false,
       false,
       {},
       0,
       0,
       {}},
      {"451 whose body stalls",
       L,
       url("https", "/451-stall-body"),
       false,
       451,
       "http_legal_block",
       true,
       true,
       "http-451",
       0.95,
       0.95,
       {}},
      {"huge 404 page",
       L,
       url("https", "/big-404"),
       false,
       404,
       "http_error",
       false,
       false,
       {},
       0,
       0,
       {}},
  };
  std::vector<std::pair<std::string, std::string>> targets;
  // Same order as the table, so results[i] can be compared with rows[i].
  for (const auto& r : rows) targets.emplace_back(r.domain, r.url);

  // The client pools its connections: open them once, so the timed runs below do not wait on
  // a queue of TLS handshakes (slow under the sanitizers).
  std::vector<std::pair<std::string, std::string>> warm;
  // Only rows that end in an HTTP status leave a connection worth keeping. Those with "stall" in
  // their name are left out, as they could hold this round up to the limit.
  for (const auto& r : rows)
    if (r.status && r.name.find("stall") == std::string::npos) warm.emplace_back(r.domain, r.url);
  probe_all(warm, "IR");

  for (const std::string country : {"DE", "IR"}) {
    const bool free = country == "DE";
    const auto t0 = std::chrono::steady_clock::now();
    const auto results = probe_all(targets, country);
    const auto wall = std::chrono::steady_clock::now() - t0;
    // Three probes stall to the limit; one after the other they would take at least three
    // limits, at the same time one and what the other probes add.
    EXPECT_LT(wall, kLimit * 3);
    // Stops the test here on a missing result, since the loop and the fixed positions below index
    // without checking.
    ASSERT_EQ(results.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& w = rows[i];
      const ZiredResult& r = results[i];
      SCOPED_TRACE(w.name + " / " + country + ": " + base::json::write(r));
      EXPECT_EQ(r.success, w.success);
      EXPECT_EQ(r.http_status, w.status);
      EXPECT_EQ(r.error_type, w.error_type);
      EXPECT_EQ(r.is_blocked, free ? w.blocked_free : w.blocked_other);
      EXPECT_EQ(r.block_type, w.block_type);
      EXPECT_DOUBLE_EQ(r.confidence, free ? w.confidence_free : w.confidence_other);
      EXPECT_EQ(r.blocking_entity, w.entity);
      // The hash goes with a recognised block page, not with blocking as such: the plain 451 row
      // is blocked but has neither entity nor hash, while the 403 block page has both and is not
      // blocked.
      EXPECT_EQ(r.blockpage_hash.has_value(), w.entity.has_value());
      EXPECT_TRUE(r.latency_ms.has_value());
      EXPECT_EQ(r.node_country, country);
      // Set only when an HTTP answer came, and it then holds the HTTP version, as the next check
      // shows.
      EXPECT_EQ(r.tls_version.has_value(), w.status.has_value());
      if (w.status) {
        EXPECT_EQ(r.tls_version, "HTTP/1.1");
      }
      // An empty error_type also compares unequal to both texts, so rows without an error count as
      // looked up. Connection and TLS failures do as well, since their name had already resolved.
      const bool looked_up = r.error_type != "dns_failure" && r.error_type != "dns_timeout";
      EXPECT_EQ(r.dns_resolved, looked_up ? std::optional<std::string>("127.0.0.1") : std::nullopt);
    }
    // Error details: the resolver's text, the fixed texts, the client's short text.
    EXPECT_EQ(results[1].error_detail,
              "failed to lookup address information: Name or service not known");
    // The numbers are positions in the table: 2 is the temporary resolver failure, 3 no addresses,
    // 4 refused, 13 the 404, 16 the off-site redirect and 19 the success whose body stalls. A row
    // inserted before one of them moves it.
    EXPECT_EQ(results[2].error_detail, "DNS resolution timed out");
    EXPECT_EQ(results[3].error_detail, "No addresses returned");
    EXPECT_EQ(results[4].error_detail, "error sending request for url (" + url("refused") + ")");
    EXPECT_EQ(results[13].error_detail, "HTTP 404");
    EXPECT_EQ(results[16].error_detail,
              "Redirected to https://127.0.0.1:" + std::to_string(censor_->port("https")) + "/ok");
    // The successful page whose body never completes was judged at its headers.
    EXPECT_LT(*results[19].latency_ms, kLimit.count());
    EXPECT_EQ(*results[19].http_status, 200);
  }
  // The country code is compared exactly: "de" is not in the set.
  const auto lower = probe_all({targets[2], targets[9]}, "de");
  ASSERT_EQ(lower.size(), 2u);
  for (const auto& r : lower) {
    EXPECT_TRUE(r.is_blocked);
    // The two targets are the temporary resolver failure (0.7) and the stalled handshake (0.6).
    // Taken as a free country, both would be unblocked at 0.15.
    EXPECT_TRUE(r.confidence == 0.7 || r.confidence == 0.6) << r.confidence;
  }
}

// Names that only the HTTP client looks up: a `web.` host the probe never resolved itself, and
// the host of an off-site redirect (under .test: the client answers *.localhost itself). The client
// fails to resolve them (names_ns.sh runs this test in a namespace of its own whose resolver
// configuration names a server nobody runs, so no query leaves the machine; elsewhere such names
// would reach the machine's real resolver, so the test is skipped). The rows come from the probe's
// resolver asked about that host.
TEST_F(ProbeTest, NamesTheClientCannotResolveGiveDnsRows) {
  if (!std::getenv("ZZ_PROBE_NAMES_NS")) GTEST_SKIP() << "run by names_ns.sh in a namespace";
  // No name server could be asked, which says nothing about the target: the row below expects a
  // dns_failure that is not blocked in either country, with no_network set.
  LookupOutcome unreachable{LookupOutcome::Kind::Unreachable, {}, "no server"};
  // Only the web. names get an answer here. The bare domains are not in the map, so they resolve
  // to loopback and the probe gets past its own lookup to the client's request.
  resolver_->answers["web.nx.test"] = lookup_failure(EAI_NONAME, 0);
  resolver_->answers["web.again.test"] = lookup_failure(EAI_AGAIN, 0);
  resolver_->answers["web.offline.test"] = unreachable;
  resolver_->answers["gone.test"] = lookup_failure(EAI_NONAME, 0);
  const std::string port = std::to_string(censor_->port("https"));
  const auto web = [&](const std::string& d) { return "https://web." + d + ":" + port + "/ok"; };
  // As Row, for failures met by the client. An empty failing_url means the error detail is not
  // checked for that case.
  struct Case {
    std::string name, domain, url;
    std::optional<std::string> error_type;
    bool blocked_free, blocked_other;
    std::optional<std::string> block_type;
    double confidence_free, confidence_other;
    std::string failing_url;  // named in errorDetail
    bool no_network;
  };
  const std::string redirect = url("https", "/redirect-nx");
  const std::vector<Case> cases = {
      {"web. host does not exist", "nx.test", web("nx.test"), "dns_failure", true, true,
       "dns-nxdomain", 0.9, 0.9, web("nx.test"), false},
      {"web. host times out", "again.test", web("again.test"), "dns_timeout", false, true,
       "dns-timeout", 0.15, 0.7, "", false},
      {"web. host with no name server", "offline.test", web("offline.test"), "dns_failure", false,
       false, std::nullopt, 0.0, 0.0, "", true},
      {"redirect to a host that does not resolve", "localhost", redirect, "dns_failure", true, true,
       "dns-nxdomain", 0.9, 0.9, "https://gone.test:" + port + "/ok", false},
  };
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& c : cases) targets.emplace_back(c.domain, c.url);
  for (const std::string country : {"DE", "IR"}) {
    const bool free = country == "DE";
    const auto results = probe_all(targets, country);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const ZiredResult& r = results[i];
      SCOPED_TRACE(c.name + " / " + country + ": " + base::json::write(r));
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error_type, c.error_type);
      // A name that did not resolve must not be reported as a refused connection. The case without
      // a block type passes too, as an empty optional differs from any text.
      EXPECT_NE(r.block_type, "tcp-refused");
      EXPECT_EQ(r.is_blocked, free ? c.blocked_free : c.blocked_other);
      EXPECT_EQ(r.block_type, c.block_type);
      EXPECT_DOUBLE_EQ(r.confidence, free ? c.confidence_free : c.confidence_other);
      EXPECT_EQ(r.no_network, c.no_network);
      EXPECT_FALSE(r.http_status);
      EXPECT_EQ(r.dns_resolved, "127.0.0.1");  // the probe's own lookup succeeded
      if (!c.failing_url.empty()) {
        EXPECT_EQ(r.error_detail, "error sending request for url (" + c.failing_url + ")");
      }
    }
  }
}

TEST_F(ProbeTest, BlockPageCutAndMalformedBytesFeedTheHash) {
  const auto results = probe_all({{"localhost", url("https", "/451?page=cut")},
                                  {"localhost", url("https", "/451?page=malformed")},
                                  {"localhost", url("https", "/451?page=kelvin")}},
                                 "IR");
  ASSERT_EQ(results.size(), 3u);
  // The opening words are 17 characters, so 9982 letters follow and the text that is hashed has
  // exactly 9999 bytes.
  const std::string cut = "blocked by Cisco " + std::string(9999 - 17, 'B');
  EXPECT_EQ(results[0].blocking_entity, "Cisco Umbrella");
  // The stored hash is the first 16 hex digits of the SHA-256, that is, 8 of its 32 bytes.
  EXPECT_EQ(results[0].blockpage_hash, base::crypto::sha256_hex(cut).substr(0, 16));
  // Holds a three-byte UTF-8 sequence cut after two bytes, then two bytes that are never valid in
  // UTF-8.
  const std::string raw = std::string("ProxySG ") + "\xe2\x82\xff\xc0" + " page";
  EXPECT_EQ(results[1].blocking_entity, "Blue Coat Systems");
  EXPECT_EQ(results[1].blockpage_hash,
            base::crypto::sha256_hex(base::unicode::to_valid_utf8_lossy(raw)).substr(0, 16));
  // Shows that the check above can tell the two apart: hashing the bytes before their repair gives
  // another value.
  EXPECT_NE(results[1].blockpage_hash, base::crypto::sha256_hex(raw).substr(0, 16));
  EXPECT_EQ(results[2].blocking_entity, "Cisco Umbrella");
}

// The second argument is the errno value, which matters when the code is EAI_SYSTEM: the same code
// is a time-out with ETIMEDOUT and a plain failure with ECONNREFUSED.
TEST(LookupFailure, TemporaryFailuresAreTimeOuts) {
  EXPECT_EQ(lookup_failure(EAI_AGAIN, 0).kind, LookupOutcome::Kind::TimedOut);
  EXPECT_EQ(lookup_failure(EAI_SYSTEM, ETIMEDOUT).kind, LookupOutcome::Kind::TimedOut);
  const auto nx = lookup_failure(EAI_NONAME, 0);
  EXPECT_EQ(nx.kind, LookupOutcome::Kind::Failed);
  EXPECT_EQ(nx.error_text, "failed to lookup address information: Name or service not known");
  EXPECT_EQ(lookup_failure(EAI_SYSTEM, ECONNREFUSED).kind, LookupOutcome::Kind::Failed);
}

TEST(SystemResolver, LoopbackName) {
  SystemResolver r;
  // Asks the machine's real resolver. Which loopback address comes first depends on its
  // configuration, so either family is accepted.
  auto out = r.lookup("localhost", 443);
  ASSERT_EQ(out.kind, LookupOutcome::Kind::Resolved);
  ASSERT_FALSE(out.addresses.empty());
  EXPECT_TRUE(out.addresses[0] == "127.0.0.1" || out.addresses[0] == "::1") << out.addresses[0];
}

}  // namespace
}  // namespace zz::zired::engine
