// Claim, node statistics and leaderboard against the service stand-in.
#include <gtest/gtest.h>

#include "src/api/community.h"
#include "tests/node_api/service_fixture.h"

namespace zz::api {
namespace {

// Runs the three community calls (claim, node statistics, leaderboard) on the real client and
// checks what goes out and the error text that comes back. The helpers block on rt_ until the
// call's coroutine has ended, so a test reads as plain steps: script a route with faults(), call,
// then look at the result and at requests(). With no script set, the service answers from its own
// state, which is why some tests seed the node first. The request log grows over a test until a
// reset, so checks on its size depend on the calls made before them.
class CommunityTest : public zz::testing::ServiceFixture {
 protected:
  // The node id and token are fixed; only name and handle vary. nullopt and "" are different
  // inputs: the first leaves twitterHandle out of the body, the second sends it empty.
  base::Result<std::string> claim(std::optional<std::string> handle, std::string name = "Ada") {
    return rt_.block_on(claim::claim_node(service_, *client_, "node-abcdef12",
                                          "tok_0123456789abcdef", std::move(name),
                                          std::move(handle)));
  }
  base::Result<NodeApiNode> stats(std::string id = "node-abcdef12") {
    return rt_.block_on(stats::fetch_node_stats(service_, *client_, std::move(id)));
  }
  base::Result<std::vector<LeaderboardNode>> board() {
    return rt_.block_on(stats::fetch_leaderboard(service_, *client_));
  }
  // Makes a script of one reply. The body goes through the JSON writer as a string, so its own
  // quotes are escaped: reply(200, "{}") gives [{"status":200,"body":"{}"}].
  std::string reply(int status, const std::string& body) {
    return "[" + std::string(R"({"status":)") + std::to_string(status) + R"(,"body":)" +
           base::json::write(base::json::Value(body)) + "}]";
  }
};

TEST_F(CommunityTest, ClaimBodiesAndReplies) {
  seed_node("node-abcdef12", "tok_0123456789abcdef");
  auto ok = claim(std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "Node claimed successfully");
  // The same node is claimed a second time under the same name and this must succeed; only another
  // name, as with Bob below, is a conflict.
  auto empty_handle = claim("");
  ASSERT_TRUE(empty_handle) << empty_handle.error();
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"nodeId":"node-abcdef12","nodeToken":"tok_0123456789abcdef","displayName":"Ada"})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"nodeId":"node-abcdef12","nodeToken":"tok_0123456789abcdef","displayName":"Ada","twitterHandle":""})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The token travels in the body of a claim, so no Authorization header may go with it.
  EXPECT_EQ(reqs[0].header("Authorization"), "");

  auto taken = claim("@bob", "Bob");  // the stand-in: already claimed under another name
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Claim failed: HTTP 409 Conflict - already claimed");

  faults("POST /v1/community/claim", R"([{"status":204},{"status":200,"body":"whatever"}])");
  // Success is judged by the status alone: a 204 without a body and a 200 whose body is not JSON
  // both pass. The two calls use up the two replies in order.
  EXPECT_TRUE(claim(std::nullopt));
  EXPECT_TRUE(claim(std::nullopt));
  faults("POST /v1/community/claim", R"([{"status":500,"cut":"after-headers","body":"partial"}])");
  // The status arrived but the body broke off, so the error keeps the status and leaves nothing
  // after the dash, not even the part "partial".
  auto cut = claim(std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Claim failed: HTTP 500 Internal Server Error - ");
  // A hostile error body is bounded.
  faults("POST /v1/community/claim", R"([{"status":400,"oversize":5000000}])");
  auto huge = claim(std::nullopt);
  ASSERT_FALSE(huge);
  EXPECT_LE(huge.error().size(), 70000u);
  faults("POST /v1/community/claim", R"([{"cut":"before-headers"},{"cut":"before-headers"}])");
  // No status ever arrives, hence the other prefix and the URL in the text. Two cuts are queued
  // for this one call, so a second attempt would meet a cut as well.
  auto failed = claim(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Claim request failed: error sending request for url (" + base_url_ +
                                "/v1/community/claim)");
}

TEST_F(CommunityTest, NodeStatistics) {
  struct Case {
    std::string route_reply;
    // Empty means that the call must succeed and `want` is compared; otherwise the call must fail
    // and `want` is ignored.
    std::string error;
    NodeApiNode want;
  };
  // The status decides before the body: a 404 with a good node still fails. An absent or null node
  // is "not found", while {} is a node of zeros. Unknown keys are skipped, but a null count, a
  // fraction in a count and a repeated "node" are refused. A node may also be an array read by
  // position, in the order of NodeApiNode's fields, and [1] is too short for that. 4294967296 is
  // 2^32, one more than 32 unsigned bits hold.
  const std::vector<Case> cases = {
      {reply(404, R"({"node":{"total_probes":5}})"), "Node stats HTTP 404 Not Found", {}},
      {reply(200, "{}"), "Node not found", {}},
      {reply(200, R"({"node":null})"), "Node not found", {}},
      {reply(200, R"({"node":{}})"), "", {}},
      {reply(200, R"({"node":{"total_probes":12}})"), "", {12, 0, 0, 0, {}, {}}},
      {reply(
           200,
           R"({"node":{"total_probes":1,"trust_score":87,"streak_days":3,"contest_points":9,"last_seen":"yesterday","rank":null,"x":[]}})"),
       "",
       {1, 87.0, 3, 9, "yesterday", {}}},
      {reply(200, R"({"node":[7,1.5,2,3,null,4]})"), "", {7, 1.5, 2, 3, {}, 4}},
      {reply(200, R"({"node":{"streak_days":4294967296}})"),
       "Failed to parse node stats: error decoding response body for url (",
       {}},
      {reply(200, R"({"node":{"total_probes":12.5}})"), "Failed to parse node stats: ", {}},
      {reply(200, R"({"node":{"total_probes":null}})"), "Failed to parse node stats: ", {}},
      {reply(200, R"({"node":[1]})"), "Failed to parse node stats: ", {}},
      {reply(200, R"({"node":{},"node":{}})"), "Failed to parse node stats: ", {}},
      {R"([{"cut":"before-headers"},{"cut":"before-headers"}])",
       "Node stats request failed: error sending request for url (",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route_reply);
    faults("GET /v1/community/nodes/*", c.route_reply);
    auto r = stats();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->total_probes, c.want.total_probes);
      EXPECT_EQ(r->trust_score, c.want.trust_score);
      EXPECT_EQ(r->streak_days, c.want.streak_days);
      EXPECT_EQ(r->contest_points, c.want.contest_points);
      EXPECT_EQ(r->last_seen, c.want.last_seen);
      EXPECT_EQ(r->rank, c.want.rank);
    } else {
      ASSERT_FALSE(r);
      zz::testing::expect_error_text(r.error(), c.error);
    }
  }
  // A node id outside ASCII is percent-encoded in the path.
  control("POST", "reset", "");
  (void)stats("\u0436\u0436\u0436\u0436-node");
  // The reset emptied the log, so this one call is all it holds. Each letter is two UTF-8 bytes,
  // D0 B6, so four letters give eight escapes, while "-node" stays as it is.
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].url, "/v1/community/nodes/%D0%B6%D0%B6%D0%B6%D0%B6-node");
}

TEST_F(CommunityTest, Leaderboard) {
  faults(
      "GET /v1/community/leaderboard",
      reply(
          200,
          R"({"leaderboard":[{"id":"b","total_probes":1,"trust_score":10.5},{"id":"a","display_name":"Ada","country":"DE","total_probes":99,"streak_days":2,"contest_points":3},{"id":"c"}]})"));
  auto rows = board();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "b");  // the reply's order, not sorted
  EXPECT_EQ((*rows)[0].trust_score, 10.5);
  EXPECT_EQ((*rows)[1].display_name, "Ada");
  EXPECT_EQ((*rows)[1].total_probes, 99u);
  EXPECT_EQ((*rows)[2].country, "");
  // An absent display_name stays an empty optional, whereas an absent country becomes "" and
  // absent counts become 0.
  EXPECT_FALSE((*rows)[2].display_name);
  EXPECT_EQ((*rows)[2].contest_points, 0u);

  // A missing list and an empty one both give an empty board, but null is a parse failure. One bad
  // row, without an id or with a null country, fails the whole board. The oversized reply has
  // status 200, so it fails as a parse error and not as an HTTP one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {reply(200, "{}"), ""},
      {reply(200, R"({"leaderboard":[]})"), ""},
      {reply(200, R"({"leaderboard":null})"),
       "Failed to parse leaderboard: error decoding response body for url ("},
      {reply(200, R"({"leaderboard":[{"display_name":"no id"}]})"),
       "Failed to parse leaderboard: "},
      {reply(200, R"({"leaderboard":[{"id":"x","country":null}]})"),
       "Failed to parse leaderboard: "},
      {reply(503, "down"), "Leaderboard HTTP 503 Service Unavailable"},
      {R"([{"status":200,"oversize":3000000}])", "Failed to parse leaderboard: "},
      {R"([{"cut":"before-headers"},{"cut":"before-headers"}])",
       "Leaderboard request failed: error sending request for url (" + base_url_ +
           "/v1/community/leaderboard)"},
  };
  for (const auto& [action, error] : cases) {
    SCOPED_TRACE(action.substr(0, 100));
    faults("GET /v1/community/leaderboard", action);
    auto r = board();
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      zz::testing::expect_error_text(r.error(), error);
    }
  }
}

// A 3xx from the service's address is not the service's answer: never followed, always a
// failure with its status, for every call (the login page behind it answers 200).
TEST_F(CommunityTest, RedirectsAreNeverFollowed) {
  seed_node("node-abcdef12", "tok_0123456789abcdef");
  // The target lies on the same service, so a client that followed the redirect would leave a
  // /vpn/regions entry in requests().
  const std::string to_login =
      R"([{"status":302,"headers":{"Location":")" + base_url_ + R"(/vpn/regions"}}])";
  faults("POST /v1/community/claim", to_login);
  auto c = claim(std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Claim failed: HTTP 302 Found - ");
  faults("GET /v1/community/nodes/*", to_login);
  auto s = stats();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Node stats HTTP 302 Found");
  faults("GET /v1/community/leaderboard", to_login);
  auto b = board();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Leaderboard HTTP 302 Found");
  for (const auto& r : requests()) EXPECT_NE(r.url, "/vpn/regions");
  // Three calls, three requests: a redirect is neither followed nor tried again.
  EXPECT_EQ(requests().size(), 3u);
}

}  // namespace
}  // namespace zz::api
