// Signed submission and the pending cache, at the service stand-in.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/fs/fs.h"
#include "src/api/submit.h"
#include "src/config/config.h"
#include "src/crypto/sign.h"
#include "tests/node_api/service_fixture.h"

namespace zz::api {
namespace {

using zz::testing::LogCapture;

config::NodeConfig node(std::string token = "tok_0123456789abcdef") {
  return {"node-abcdef12", std::move(token), "IR", "Tehran", "2026-01-01T00:00:00+00:00", "1.14.1"};
}

std::vector<zired::ZiredResult> some_results(int n) {
  std::vector<zired::ZiredResult> out;
  for (int i = 0; i < n; ++i) {
    auto r = zired::ZiredResult::make("https://cnn.com", "cnn.com", "news", "node-abcdef12", "IR",
                                      base::time::SystemTime(std::chrono::seconds(1767225600)));
    r.confidence = 0.5 + i;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> keys_of(const std::string& json, base::json::Order order) {
  std::vector<std::string> keys;
  auto v = base::json::parse(json, order);
  if (v && v->is_object())
    for (const auto& [k, _] : *v->if_object()) keys.push_back(k);
  return keys;
}

TEST(Signing, HmacOfTheStandardIncludingLongKeys) {
  // RFC 4231 cases 2 and 6 (key longer than the block: hashed first).
  EXPECT_EQ(crypto::sign_payload("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(crypto::sign_payload("Test Using Larger Than Block-Size Key - Hash Key First",
                                 std::string(131, '\xaa')),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Payload, KeyOrderWithAndWithoutModeAndRegion) {
  const auto results = some_results(1);
  const auto t = base::time::SystemTime(std::chrono::seconds(1767225600));
  using O = base::json::Order;
  EXPECT_EQ(keys_of(build_payload(node(), results, std::nullopt, std::nullopt, t), O::insertion),
            (std::vector<std::string>{"nodeId", "nodeCountry", "nodeType", "timestamp",
                                      "submissionId", "results"}));
  EXPECT_EQ(keys_of(build_payload(node(), results, ZiredMode::DirectSplit, "fra", t), O::insertion),
            (std::vector<std::string>{"nodeId", "nodeCountry", "nodeType", "timestamp",
                                      "submissionId", "ziredMode", "vpnRegion", "results"}));
  EXPECT_EQ(
      keys_of(build_payload(node(), results, ZiredMode::DirectSplit, std::nullopt, t), O::insertion)
          .size(),
      7u);
  const std::string with_empty = build_payload(node(), results, ZiredMode::DirectSplit, "", t);
  EXPECT_NE(with_empty.find(R"("ziredMode":"direct-split","vpnRegion":"",)"), std::string::npos);
  const std::string p = build_payload(node(), results, std::nullopt, std::nullopt, t);
  EXPECT_EQ(p.find(' '), std::string::npos);
  EXPECT_EQ(p.find('\n'), std::string::npos);
  EXPECT_NE(
      p.find(R"("nodeType":"community","timestamp":"2026-01-01T00:00:00+00:00","submissionId":")"),
      std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(p, m, std::regex(R"re("submissionId":"([^"]*)")re")));
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(p,
            build_payload(node(), results, std::nullopt, std::nullopt, t));  // fresh id each time
  EXPECT_EQ(mode_text(ZiredMode::Direct), "direct");
  EXPECT_EQ(mode_text(ZiredMode::Vpn), "vpn");
  EXPECT_EQ(mode_debug(ZiredMode::DirectSplit), "DirectSplit");
}

class SubmitTest : public zz::testing::ServiceFixture {
 protected:
  bool submit(const std::vector<zired::ZiredResult>& results, std::optional<ZiredMode> mode = {},
              std::optional<std::string> region = {}, config::NodeConfig cfg = node()) {
    return run_advancing(submitter_->submit_results_with_mode(region, cfg, results, mode));
  }
};

TEST_F(SubmitTest, SignedBodyVerifiesOverTheReceivedBytes) {
  seed_node("node-abcdef12", "tok_0123456789abcdef");
  EXPECT_TRUE(submit(some_results(3), ZiredMode::DirectSplit, "fra"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "/v1/zired/results");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok_0123456789abcdef");
  EXPECT_EQ(r.header("X-Ziveve-Signature"),
            "sha256=" + base::crypto::hmac_sha256_hex("tok_0123456789abcdef", r.body));
  EXPECT_TRUE(std::regex_match(r.header("X-Ziveve-Signature"), std::regex("sha256=[0-9a-f]{64}")));
  // Content-Type, Authorization, signature: in this order.
  std::vector<std::string> order;
  for (const auto& [k, v] : r.headers)
    if (k == "Content-Type" || k == "Authorization" || k == "X-Ziveve-Signature")
      order.push_back(k);
  EXPECT_EQ(order,
            (std::vector<std::string>{"Content-Type", "Authorization", "X-Ziveve-Signature"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(keys_of(r.body, base::json::Order::insertion).size(), 8u);
  EXPECT_FALSE(base::fs::exists(pending_->path()));
}

TEST_F(SubmitTest, EmptyBatchSendsNothing) {
  EXPECT_TRUE(submit({}));
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(base::fs::exists(pending_->path()));
}

TEST_F(SubmitTest, RetryAfterFiveSecondsThenSuccess) {
  seed_node("node-abcdef12", "tok_0123456789abcdef");
  faults("POST /v1/zired/results", R"([{"status":500}])");
  LogCapture log;
  const auto t0 = clock_->now_mono();
  EXPECT_TRUE(submit(some_results(2)));
  EXPECT_EQ(clock_->now_mono() - t0, std::chrono::seconds(5));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);  // same body, id and signature
  EXPECT_EQ(reqs[0].header("X-Ziveve-Signature"), reqs[1].header("X-Ziveve-Signature"));
  EXPECT_EQ(log.count("Submit attempt 1/2 returned HTTP 500 Internal Server Error"), 1u);
  EXPECT_EQ(log.count("Submit attempt"), 1u);
  EXPECT_FALSE(base::fs::exists(pending_->path()));
}

TEST_F(SubmitTest, StatusRangeDecides) {
  seed_node("node-abcdef12", "tok_0123456789abcdef");
  faults("POST /v1/zired/results",
         R"([{"status":204},{"status":299},{"status":300},{"status":300}])");
  EXPECT_TRUE(submit(some_results(1)));
  EXPECT_TRUE(submit(some_results(1)));
  EXPECT_FALSE(submit(some_results(1)));
}

TEST_F(SubmitTest, TwoRefusalsCacheTheBatch) {
  // No seeded node: the stand-in answers 401 both times.
  LogCapture log;
  EXPECT_FALSE(submit(some_results(2)));
  EXPECT_EQ(log.count("Submit attempt 1/2 returned HTTP 401 Unauthorized"), 1u);
  EXPECT_EQ(log.count("Submit attempt 2/2 returned HTTP 401 Unauthorized"), 1u);
  EXPECT_EQ(log.count("Cached results for retry (1 pending)"), 1u);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto text = base::fs::read_text(pending_->path());
  ASSERT_TRUE(text);
  auto list = base::json::parse(*text);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->if_array()->size(), 1u);
  const auto& entry = (*list->if_array())[0];
  EXPECT_EQ(*entry.find("_cachedAt")->if_u64(),
            static_cast<std::uint64_t>(base::time::unix_seconds(clock_->now_utc())));
  // The body as sent, plus the stamp, keys sorted by bytes.
  auto sent = base::json::parse(reqs[0].body);
  auto* o = sent->if_object();
  o->set("_cachedAt", *entry.find("_cachedAt"));
  EXPECT_EQ(base::json::write(entry), base::json::write(*sent));
  EXPECT_EQ(text->find(' '), std::string::npos);
}

TEST_F(SubmitTest, TransportFailureIsCachedToo) {
  // The client retries a reused connection that dies once on a fresh one: cut both.
  faults(
      "POST /v1/zired/results",
      R"([{"cut":"before-headers"},{"cut":"before-headers"},{"cut":"before-headers"},{"cut":"before-headers"}])");
  LogCapture log;
  EXPECT_FALSE(submit(some_results(1)));
  EXPECT_EQ(log.count("Submit attempt 1/2 failed: error sending request for url (" + base_url_ +
                      "/v1/zired/results)"),
            1u);
  EXPECT_TRUE(base::fs::exists(pending_->path()));
}

// Only the service's own 2xx delivers: a 3xx (a portal sending the node to its login page) is a
// failed attempt and never followed, even by a client that follows redirects for probes.
TEST_F(SubmitTest, RedirectsAreFailedAttemptsAndTheBatchStaysPending) {
  seed_node("node-abcdef12", "tok_0123456789abcdef");
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    control("POST", "reset", "");
    seed_node("node-abcdef12", "tok_0123456789abcdef");
    std::filesystem::remove_all(dir_);
    // The login page answers GET with 200, as a portal's does.
    const std::string to_login = R"({"status":)" + std::to_string(status) +
                                 R"(,"headers":{"Location":")" + base_url_ +
                                 R"(/v1/community/leaderboard"}})";
    faults("POST /v1/zired/results", "[" + to_login + "," + to_login + "]");
    LogCapture log;
    EXPECT_FALSE(submit(some_results(2)));
    EXPECT_EQ(log.count("Submit attempt 1/2 returned HTTP " + std::to_string(status)), 1u);
    EXPECT_EQ(log.count("Submit attempt 2/2 returned HTTP " + std::to_string(status)), 1u);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r.url, "/v1/zired/results");
    ASSERT_TRUE(base::fs::exists(pending_->path()));

    // The resend meets the same portal: the batch stays, unchanged; then it is delivered.
    const std::string before = *base::fs::read_text(pending_->path());
    faults("POST /v1/zired/results", "[" + to_login + "]");
    run_advancing(submitter_->flush_pending_results(node()));
    EXPECT_EQ(*base::fs::read_text(pending_->path()), before);
    EXPECT_EQ(log.count("Flushed cached results"), 0u);
    run_advancing(submitter_->flush_pending_results(node()));
    EXPECT_EQ(log.count("Flushed cached results"), 1u);
    EXPECT_FALSE(base::fs::exists(pending_->path()));
    for (const auto& r : requests()) EXPECT_EQ(r.url, "/v1/zired/results");
  }
}

}  // namespace
}  // namespace zz::api
