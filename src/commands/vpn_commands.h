#pragma once
// The VPN side of the page's commands.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/result.h"
#include "src/node/node.h"
#include "src/vpn/manager.h"

namespace zz::commands {

// VpnStatusResponse: eleven keys in order, then `notice` (one sentence for the user about a
// connection that waits for the network or for a silent server), absent values as null.
base::json::Value build_vpn_response(vpn::VpnState state,
                                     std::optional<vpn::TunnelStatsSnapshot> stats,
                                     std::optional<std::string> notice = std::nullopt);

// VpnStatusResponse, after disconnecting an expired session or an unhealthy tunnel. Never fails.
asio::awaitable<base::json::Value> get_vpn_status(const node::Node& node);
// The list of VpnRegionResponse. Never fails.
asio::awaitable<base::json::Value> get_vpn_regions(const node::Node& node);
// Connects to the region; VpnStatusResponse once connected, else the connect's error text.
asio::awaitable<base::Result<base::json::Value>> start_vpn(const node::Node& node,
                                                           std::string region_id);
// Disconnects; VpnStatusResponse with null counters, else the disconnect's error text.
asio::awaitable<base::Result<base::json::Value>> stop_vpn(const node::Node& node);

}  // namespace zz::commands
