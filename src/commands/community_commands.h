#pragma once
// The community side of the page's commands: claim, leaderboard, this node's statistics.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/result.h"
#include "src/node/node.h"

namespace zz::commands {

// ClaimResponse {success, message}: a refused claim is a reply, not an error.
asio::awaitable<base::Result<base::json::Value>> claim_node(
    const node::Node& node, std::string display_name, std::optional<std::string> twitter_handle);
// LeaderboardResponse {entries}, rank = position in the service's list from 1.
asio::awaitable<base::Result<base::json::Value>> get_leaderboard(const node::Node& node);
// NodeStatsResponse, the service's figures for this node.
asio::awaitable<base::Result<base::json::Value>> fetch_node_stats(const node::Node& node);

}  // namespace zz::commands
