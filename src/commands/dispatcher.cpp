#include "src/commands/dispatcher.h"

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "src/agent/agent.h"
#include "src/commands/community_commands.h"
#include "src/commands/zired_commands.h"
#include "src/state/state.h"
#include "src/tray/tray.h"

namespace zz::commands {
namespace {

using base::json::Value;

// Until the VPN client is part of the node its commands answer with this text.
constexpr const char* kNoVpn = "The VPN client is not available in this version of the node";
// Until the measurement engine is part of the node its commands answer with this text.
[[maybe_unused]] constexpr const char* kNoZired =
    "The measurement engine is not available in this version of the node";
// Until the community client is wired in.
constexpr const char* kNoCommunity =
    "The community service is not available in this version of the node";

enum class Cmd {
  get_zired_state,
  get_node_info,
  toggle_pause,
  force_test,
  restart_elevated,
  claim_node,
  get_leaderboard,
  fetch_node_stats,
  get_vpn_status,
  get_vpn_regions,
  start_vpn,
  stop_vpn,
};

asio::awaitable<void> run_task(Cmd cmd, std::shared_ptr<state::AppState> st, shell::Invoke call) {
  const shell::Reply& reply = call.reply;
  switch (cmd) {
    case Cmd::get_zired_state:
      reply.resolve(co_await get_zired_state(*st));
      break;
    case Cmd::get_node_info:
      reply.resolve(co_await get_node_info(*st));
      break;
    case Cmd::toggle_pause: {
      const bool paused = toggle_pause(*st);
      // The tray item names the action of the next flip, whichever side flipped.
      tray::show_pause_state(paused);
      reply.resolve(paused);
      break;
    }
    case Cmd::force_test: {
      auto r = co_await force_test(*st);
      r ? reply.resolve(nullptr) : reply.reject(r.error());
      break;
    }
    case Cmd::restart_elevated: {
      auto r = commands::restart_elevated();
      r ? reply.resolve(nullptr) : reply.reject(r.error());
      break;
    }
    case Cmd::claim_node: {
      auto name = call.string_arg("displayName");
      if (!name) co_return reply.reject(name.error());
      auto handle = call.optional_string_arg("twitterHandle");
      if (!handle) co_return reply.reject(handle.error());
      auto r = co_await claim_node(*st, std::move(*name), std::move(*handle));
      r ? reply.resolve(std::move(*r)) : reply.reject(r.error());
      break;
    }
    case Cmd::get_leaderboard: {
      auto r = co_await get_leaderboard(*st);
      r ? reply.resolve(std::move(*r)) : reply.reject(r.error());
      break;
    }
    case Cmd::fetch_node_stats: {
      auto r = co_await fetch_node_stats(*st);
      r ? reply.resolve(std::move(*r)) : reply.reject(r.error());
      break;
    }
    case Cmd::start_vpn: {
      auto region = call.string_arg("regionId");
      if (!region) co_return reply.reject(region.error());
      reply.reject(kNoVpn);
      break;
    }
    case Cmd::get_vpn_status:
    case Cmd::get_vpn_regions:
    case Cmd::stop_vpn:
      reply.reject(kNoVpn);
      break;
  }
}

bool run_on_main_thread(std::string_view name, shell::Invoke& call) {
  if (name == "save_agent_credentials") {
    auto json = call.string_arg("json");
    if (!json) return call.reply.reject(json.error()), true;
    auto r = agent::save_agent_creds(*json);
    r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
    return true;
  }
  if (name == "load_agent_credentials") {
    auto creds = agent::load_agent_creds();
    creds ? call.reply.resolve(Value(*creds)) : call.reply.resolve(nullptr);
    return true;
  }
  if (name == "delete_agent_credentials") {
    auto r = agent::delete_agent_creds();
    r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
    return true;
  }
  return false;
}

}  // namespace

bool dispatch(shell::App& app, shell::Invoke& call) {
  static constexpr std::array<std::pair<std::string_view, Cmd>, 12> kTasks{{
      {"get_zired_state", Cmd::get_zired_state},
      {"get_node_info", Cmd::get_node_info},
      {"toggle_pause", Cmd::toggle_pause},
      {"force_test", Cmd::force_test},
      {"restart_elevated", Cmd::restart_elevated},
      {"claim_node", Cmd::claim_node},
      {"get_leaderboard", Cmd::get_leaderboard},
      {"fetch_node_stats", Cmd::fetch_node_stats},
      {"get_vpn_status", Cmd::get_vpn_status},
      {"get_vpn_regions", Cmd::get_vpn_regions},
      {"start_vpn", Cmd::start_vpn},
      {"stop_vpn", Cmd::stop_vpn},
  }};
  const std::string_view name = call.command;
  if (run_on_main_thread(name, call)) return true;
  for (const auto& [n, cmd] : kTasks) {
    if (n != name) continue;
    auto st = app.state<state::AppState>();
    auto rt = app.state<base::runtime::Runtime>();
    if (!st || !rt) {
      call.reply.reject("The node's state is not available");
      return true;
    }
    rt->spawn(run_task(cmd, std::move(st), call), std::string(name));
    return true;
  }
  return false;
}

}  // namespace zz::commands
