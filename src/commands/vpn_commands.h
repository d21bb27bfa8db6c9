#pragma once
// The VPN side of the page's commands.
#include <asio/awaitable.hpp>

#include <string>

#include "base/json/json.h"
#include "base/result.h"
#include "src/lib/node.h"

namespace zz::commands {

// Until the VPN client is part of the node its commands answer with this text.
inline constexpr const char* kNoVpn = "The VPN client is not available in this version of the node";

// VpnStatusResponse.
asio::awaitable<base::Result<base::json::Value>> get_vpn_status(const lib::Node& node);
// The list of VpnRegionResponse.
asio::awaitable<base::Result<base::json::Value>> get_vpn_regions(const lib::Node& node);
// Connects to the region; VpnStatusResponse once connected.
asio::awaitable<base::Result<base::json::Value>> start_vpn(const lib::Node& node,
                                                           std::string region_id);
// Disconnects; VpnStatusResponse once disconnected.
asio::awaitable<base::Result<base::json::Value>> stop_vpn(const lib::Node& node);

}  // namespace zz::commands
