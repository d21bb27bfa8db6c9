#pragma once
// The measurement side of the page's commands: counters, identity, pause, test cycle.
#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "base/json/json.h"
#include "base/result.h"
#include "src/node/node.h"

namespace zz::commands {

inline constexpr std::chrono::seconds kForceTestCooldown{60};

// ZiredStateResponse: totals, last-cycle counters, pause flag, recently blocked domains.
asio::awaitable<base::json::Value> get_zired_state(const node::Node& node);
// NodeInfoResponse: the identity (nulls while unregistered) and the node's version.
asio::awaitable<base::json::Value> get_node_info(const node::Node& node);
// The new value of the pause flag.
bool toggle_pause(const node::Node& node);
// Starts one test cycle and returns at once (the reply is null); at most once a minute.
asio::awaitable<base::Result<void>> force_test(const node::Node& node);
// Always "Not supported on this platform".
base::Result<void> restart_elevated();

}  // namespace zz::commands
