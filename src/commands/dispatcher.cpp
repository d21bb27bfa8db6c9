/*
 * Routes a named call from the page to its handler through one constant table. A lookup finds the
 * row, and the row's thread decides whether the handler runs inside dispatch or as a coroutine
 * spawned on the node's run time. Handlers read their arguments, await a command body and settle
 * the reply carried by the call, so dispatch's own result says only whether the name was known.
 * Spawned handlers hold their own share of the node and their own copy of the call, because
 * dispatch returns before they finish.
 */
#include "src/commands/dispatcher.h"

#include <array>

#include "base/json/value.h"
#include "base/log/log.h"
#include "src/agent/agent.h"
#include "src/commands/community_commands.h"
#include "src/commands/vpn_commands.h"
#include "src/commands/zired_commands.h"
#include "src/tray/tray.h"

namespace zz::commands {
namespace {

using base::json::Value;

// Turns a command's result into the one answer the page gets: an error rejects with its text, a
// value resolves with it, and a void success resolves with null.
template <class T>
void settle(const shell::Reply& reply, base::Result<T> r) {
  if (!r) return reply.reject(r.error());
  // The choice is made at compile time because a void result has no value to move out; an ordinary
  // if would not compile for it.
  if constexpr (std::is_void_v<T>)
    reply.resolve(nullptr);
  else
    reply.resolve(std::move(*r));
}

// Each row's handler reads the arguments, calls the command's body and settles the reply.

asio::awaitable<void> get_zired_state_row(const node::Node& n, shell::Invoke& call) {
  call.reply.resolve(co_await get_zired_state(n));
}

asio::awaitable<void> get_node_info_row(const node::Node& n, shell::Invoke& call) {
  call.reply.resolve(co_await get_node_info(n));
}

asio::awaitable<void> toggle_pause_row(const node::Node& n, shell::Invoke& call) {
  // The flag is flipped before the tray is refreshed, so the item is redrawn from the new value.
  const bool paused = toggle_pause(n);
  // The tray item names the action of the next flip, whichever side flipped.
  tray::show_pause_state();
  call.reply.resolve(paused);
  co_return;
}

asio::awaitable<void> force_test_row(const node::Node& n, shell::Invoke& call) {
  settle(call.reply, co_await force_test(n));
}

asio::awaitable<void> restart_elevated_row(const node::Node&, shell::Invoke& call) {
  settle(call.reply, restart_elevated());
  co_return;
}

asio::awaitable<void> claim_node_row(const node::Node& n, shell::Invoke& call) {
  // A failed argument rejects and ends the handler here, so the command body never starts and the
  // reply is settled once.
  auto name = call.string_arg("displayName");
  if (!name) co_return call.reply.reject(name.error());
  // Two layers: the outer result fails on a bad argument and rejects, while a good result may
  // still hold no handle, which claim_node accepts as an empty optional.
  auto handle = call.optional_string_arg("twitterHandle");
  if (!handle) co_return call.reply.reject(handle.error());
  settle(call.reply, co_await claim_node(n, std::move(*name), std::move(*handle)));
}

asio::awaitable<void> get_leaderboard_row(const node::Node& n, shell::Invoke& call) {
  settle(call.reply, co_await get_leaderboard(n));
}

asio::awaitable<void> fetch_node_stats_row(const node::Node& n, shell::Invoke& call) {
  settle(call.reply, co_await fetch_node_stats(n));
}

asio::awaitable<void> get_vpn_status_row(const node::Node& n, shell::Invoke& call) {
  call.reply.resolve(co_await get_vpn_status(n));
}

asio::awaitable<void> get_vpn_regions_row(const node::Node& n, shell::Invoke& call) {
  call.reply.resolve(co_await get_vpn_regions(n));
}

asio::awaitable<void> start_vpn_row(const node::Node& n, shell::Invoke& call) {
  auto region = call.string_arg("regionId");
  if (!region) co_return call.reply.reject(region.error());
  settle(call.reply, co_await start_vpn(n, std::move(*region)));
}

asio::awaitable<void> stop_vpn_row(const node::Node& n, shell::Invoke& call) {
  settle(call.reply, co_await stop_vpn(n));
}

void save_agent_credentials_row(const node::Node&, shell::Invoke& call) {
  auto json = call.string_arg("json");
  if (!json) return call.reply.reject(json.error());
  settle(call.reply, agent::save_agent_creds(*json));
}

void load_agent_credentials_row(const node::Node&, shell::Invoke& call) {
  auto creds = agent::load_agent_creds();
  // Having no stored credentials is an ordinary answer, null, and not a rejection.
  creds ? call.reply.resolve(Value(*creds)) : call.reply.resolve(nullptr);
}

void delete_agent_credentials_row(const node::Node&, shell::Invoke& call) {
  settle(call.reply, agent::delete_agent_creds());
}

// This builder and on_main keep the row's thread and its handler pointer in step. Dispatch calls
// the pointer that the thread selects without a null check, so a row built by hand with the two
// mismatched would call through null.
constexpr Command task(std::string_view name, Command::TaskHandler h) {
  return Command{name, Thread::Task, nullptr, h};
}
constexpr Command on_main(std::string_view name, Command::MainHandler h) {
  return Command{name, Thread::Main, h, nullptr};
}

// The table has static storage, so the span from commands() and the pointers from find_command
// stay valid for the whole run. A new command needs a row here to be reachable.
constexpr std::array kCommands = {
    task("get_zired_state", get_zired_state_row),
    task("get_node_info", get_node_info_row),
    task("toggle_pause", toggle_pause_row),
    task("force_test", force_test_row),
    task("restart_elevated", restart_elevated_row),
    task("claim_node", claim_node_row),
    task("get_leaderboard", get_leaderboard_row),
    task("fetch_node_stats", fetch_node_stats_row),
    task("get_vpn_status", get_vpn_status_row),
    task("get_vpn_regions", get_vpn_regions_row),
    task("start_vpn", start_vpn_row),
    task("stop_vpn", stop_vpn_row),
    on_main("save_agent_credentials", save_agent_credentials_row),
    on_main("load_agent_credentials", load_agent_credentials_row),
    on_main("delete_agent_credentials", delete_agent_credentials_row),
};

// The task owns the node and the call for as long as the handler runs.
asio::awaitable<void> run_task(std::shared_ptr<node::Node> node, shell::Invoke call,
                               Command::TaskHandler handler) {
  // Awaiting here, rather than returning the handler's awaitable, keeps this frame alive; the
  // handler refers to the node and call stored in it.
  co_await handler(*node, call);
}

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool dispatch(const std::shared_ptr<node::Node>& node, shell::Invoke& call) {
  const Command* cmd = find_command(call.command);
  if (!cmd) return false;
  if (cmd->thread == Thread::Main) {
    cmd->on_main(*node, call);
  } else {
    // The node pointer and the call are copied into the coroutine's parameters, as the caller's
    // references may not outlive this function.
    node->runtime().spawn(run_task(node, call, cmd->task), std::string(cmd->name));
  }
  // True even when the handler rejected: the failure travels through the reply.
  return true;
}

// The returned handler holds a share of the node, which therefore lives at least as long as the
// handler does.
shell::InvokeHandler dispatcher(std::shared_ptr<node::Node> node) {
  return
      [node = std::move(node)](shell::App&, shell::Invoke& call) { return dispatch(node, call); };
}

}  // namespace zz::commands
