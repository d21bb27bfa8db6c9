/*
 * Answers the page's VPN commands by driving the node's VPN manager and turning its state into
 * JSON. Connecting, disconnecting and status all end in build_vpn_response, so the page reads one
 * shape whichever command it called. Each of them reads the state after its action, never before,
 * so the reply shows the outcome. A status query can itself end a connection. Starting and
 * stopping pass a manager error on, while a status query only logs it.
 */
#include "src/commands/vpn_commands.h"

#include "base/log/log.h"
#include "src/commands/log.h"

namespace zz::commands {
namespace {

using base::json::Value;

// Null keeps the key present in the reply, so the page can tell an absent value from an empty
// text.
Value text_or_null(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value();
}

Value time_or_null(const std::optional<base::time::SystemTime>& t) {
  return t ? Value(base::time::format_rfc3339(*t)) : Value();
}

}  // namespace

Value build_vpn_response(vpn::VpnState state, std::optional<vpn::TunnelStatsSnapshot> stats,
                         std::optional<std::string> notice) {
  // Insertion order makes the order of the set calls below the order of keys in the reply.
  base::json::Object o(base::json::Order::insertion);
  o.set("state", Value(std::string(vpn::json_text(state.state))));
  o.set("regionId", text_or_null(state.region_id));
  o.set("regionName", text_or_null(state.region_name));
  o.set("endpoint", text_or_null(state.endpoint));
  o.set("connectedAt", time_or_null(state.connected_at));
  o.set("expiresAt", time_or_null(state.expires_at));
  o.set("sessionId", text_or_null(state.session_id));
  o.set("error", text_or_null(state.error));
  o.set("physicalInterface", text_or_null(state.physical_interface));
  o.set("wgInstalled", Value(state.wg_installed));
  o.set("tunnelStats", stats ? stats->to_json() : Value());
  o.set("notice", text_or_null(notice));
  return Value(std::move(o));
}

asio::awaitable<Value> get_vpn_status(const node::Node& node) {
  vpn::VpnManager& m = node.vpn();
  const auto& client = node.state().client;
  // This first snapshot only decides whether the checks below apply; it is not what the page
  // receives.
  const vpn::VpnState first = co_await m.get_state();
  if (first.state == vpn::VpnConnectionState::Connected) {
    // Expiry is tested first and health only if the session is still valid, so one query
    // disconnects at most once and logs a single reason.
    if (co_await m.is_session_expired()) {
      commands_log()->warn("VPN session expired, auto-disconnecting");
      auto r = co_await m.disconnect(client);
      // A failed disconnect does not fail the query; the state read below then shows whatever the
      // manager is left in.
      if (!r) commands_log()->warn("Auto-disconnect on session expiry failed: {}", r.error());
    } else if (!co_await m.is_tunnel_healthy()) {
      commands_log()->warn("Tunnel unhealthy (sending but receiving nothing), auto-disconnecting");
      auto r = co_await m.disconnect(client);
      if (!r) commands_log()->warn("Auto-disconnect on unhealthy tunnel failed: {}", r.error());
    }
  }
  // Read afresh because a disconnect above may have changed it. Reusing the first snapshot could
  // report a connection that was just closed.
  vpn::VpnState now = co_await m.get_state();
  std::optional<vpn::TunnelStatsSnapshot> stats = co_await m.get_tunnel_stats();
  std::optional<std::string> notice;
  // A notice is asked for only while connected; in other states the key is null.
  if (now.state == vpn::VpnConnectionState::Connected) notice = co_await m.tunnel_notice();
  co_return build_vpn_response(std::move(now), std::move(stats), std::move(notice));
}

asio::awaitable<Value> get_vpn_regions(const node::Node& node) {
  std::string base_url = node.service().api_base_url;
  auto regions = co_await vpn::fetch_regions(node.state().client, std::move(base_url));
  base::json::Array list;
  for (const vpn::VpnRegion& r : regions) {
    base::json::Object o(base::json::Order::insertion);
    o.set("id", Value(r.id));
    o.set("name", Value(r.name));
    o.set("country", Value(r.country));
    // The country code is the one region field that may be absent, so it alone can be null.
    o.set("countryCode", text_or_null(r.country_code));
    list.push_back(Value(std::move(o)));
  }
  co_return Value(std::move(list));
}

asio::awaitable<base::Result<Value>> start_vpn(const node::Node& node, std::string region_id) {
  commands_log()->info("VPN connect requested: region={}", region_id);
  vpn::VpnManager& m = node.vpn();
  // The region is moved away here, which is why it is logged beforehand.
  auto r = co_await m.connect(std::move(region_id), node.state().client);
  if (!r) co_return std::move(r).take_error();
  vpn::VpnState now = co_await m.get_state();
  std::optional<vpn::TunnelStatsSnapshot> stats = co_await m.get_tunnel_stats();
  // No notice is passed, so the default makes that key null until a status query supplies one.
  co_return build_vpn_response(std::move(now), std::move(stats));
}

asio::awaitable<base::Result<Value>> stop_vpn(const node::Node& node) {
  commands_log()->info("VPN disconnect requested");
  vpn::VpnManager& m = node.vpn();
  auto r = co_await m.disconnect(node.state().client);
  if (!r) co_return std::move(r).take_error();
  vpn::VpnState now = co_await m.get_state();
  // The counters are left out on purpose instead of being queried once the tunnel has been taken
  // down.
  co_return build_vpn_response(std::move(now), std::nullopt);
}

}  // namespace zz::commands
