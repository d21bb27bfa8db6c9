/*
 * Describes the JSON bodies as plain structs, each with a compile-time tuple that ties a wire name
 * to a member pointer, so base::json can write the request and read the replies without per-type
 * code. The request uses camelCase keys and the replies snake_case ones. NodeApiResponse and
 * LeaderboardApiResponse mirror only the outer object of a reply; the fetch functions unwrap them
 * and hand callers the inner node or list.
 */
#pragma once
// The service's community calls: claim, node statistics, leaderboard. None logs or retries.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/result.h"
#include "src/api/reply.h"
#include "src/api/service.h"

namespace zz::api {

struct ClaimRequest {
  std::string node_id;
  std::string node_token;
  std::string display_name;
  std::optional<std::string> twitter_handle;
  static constexpr std::string_view json_name = "ClaimRequest";
  static constexpr auto json_fields() {
    using namespace base::json;
    // These strings are the wire contract, so a member can be renamed freely but a key can't.
    // Without a handle the body has just nodeId, nodeToken and displayName, with no twitterHandle
    // key at all.
    return std::tuple{field("nodeId", &ClaimRequest::node_id),
                      field("nodeToken", &ClaimRequest::node_token),
                      field("displayName", &ClaimRequest::display_name),
                      omitted_when_none("twitterHandle", &ClaimRequest::twitter_handle)};
  }
};

// The statistics of one node, as fetch_node_stats returns them.
struct NodeApiNode {
  std::uint64_t total_probes = 0;
  double trust_score = 0;
  std::uint32_t streak_days = 0;
  std::uint64_t contest_points = 0;
  std::optional<std::string> last_seen;
  // Optional, so a node without a rank stays distinct from one whose rank is 0; last_seen likewise
  // tells no value from an empty string.
  std::optional<std::uint32_t> rank;
  static constexpr std::string_view json_name = "NodeApiNode";
  static constexpr auto json_fields() {
    using namespace base::json;
    using N = NodeApiNode;
    // The four counters and scores fall back to their zero initialisers when the reply leaves them
    // out, so a sparse node still parses.
    return std::tuple{defaulted("total_probes", &N::total_probes),
                      defaulted("trust_score", &N::trust_score),
                      defaulted("streak_days", &N::streak_days),
                      defaulted("contest_points", &N::contest_points),
                      field("last_seen", &N::last_seen),
                      field("rank", &N::rank)};
  }
};

struct NodeApiResponse {
  // None is how a reply says it has no such node; fetch_node_stats turns it into the "Node not
  // found" error.
  std::optional<NodeApiNode> node;
  static constexpr std::string_view json_name = "NodeApiResponse";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("node", &NodeApiResponse::node)};
  }
};

// One leaderboard row. It carries no rank, so a row's place in the vector is the only ordering
// information a caller gets.
struct LeaderboardNode {
  std::string id;
  std::optional<std::string> display_name;
  std::string country;
  std::uint64_t total_probes = 0;
  double trust_score = 0;
  std::uint32_t streak_days = 0;
  std::uint64_t contest_points = 0;
  static constexpr std::string_view json_name = "LeaderboardNode";
  static constexpr auto json_fields() {
    using namespace base::json;
    using N = LeaderboardNode;
    // Of the fields that are not optional, id alone has no default: a row may lack a country or
    // its scores, but not its identity.
    return std::tuple{field("id", &N::id),
                      field("display_name", &N::display_name),
                      defaulted("country", &N::country),
                      defaulted("total_probes", &N::total_probes),
                      defaulted("trust_score", &N::trust_score),
                      defaulted("streak_days", &N::streak_days),
                      defaulted("contest_points", &N::contest_points)};
  }
};

struct LeaderboardApiResponse {
  std::vector<LeaderboardNode> leaderboard;
  static constexpr std::string_view json_name = "LeaderboardApiResponse";
  static constexpr auto json_fields() {
    // A reply without this key gives an empty leaderboard rather than a parse error.
    return std::tuple{base::json::defaulted("leaderboard", &LeaderboardApiResponse::leaderboard)};
  }
};

namespace claim {
// "Node claimed successfully", or "Claim request failed: {}" / "Claim failed: HTTP {} - {}".
asio::awaitable<base::Result<std::string>> claim_node(const Service& service,
                                                      const base::http::Client& client,
                                                      std::string node_id, std::string node_token,
                                                      std::string display_name,
                                                      std::optional<std::string> twitter_handle);
}  // namespace claim

namespace stats {
// Fails with "Node stats request failed: {}", "Node stats HTTP {}", "Failed to parse node stats:
// {}" or "Node not found".
asio::awaitable<base::Result<NodeApiNode>> fetch_node_stats(const Service& service,
                                                            const base::http::Client& client,
                                                            std::string node_id);
// Rows keep the order of the reply; nothing is sorted, filtered or cut here.
asio::awaitable<base::Result<std::vector<LeaderboardNode>>> fetch_leaderboard(
    const Service& service, const base::http::Client& client);
}  // namespace stats

}  // namespace zz::api
