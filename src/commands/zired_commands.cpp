#include "src/commands/zired_commands.h"

#include "base/log/log.h"
#include "src/api/submit.h"
#include "src/commands/log.h"
#include "src/scheduler/scheduler.h"

namespace zz::commands {

namespace {
using base::json::Value;

// The machine's network now (routes, name servers), not at the last turn: asked on the
// blocking pool; a question that could not be asked counts as online.
asio::awaitable<bool> offline_now(const node::Node& node) {
  auto job = [network = node.engine()->network] { return network->offline_reason(); };
  auto asked = co_await node.runtime().spawn_blocking(std::move(job));
  co_return asked && asked->has_value();
}

}  // namespace

asio::awaitable<Value> get_zired_state(const node::Node& node) {
  const state::AppState& st = node.state();
  // Paused by the VPN exactly when a turn now would measure nothing under the VPN's rule.
  const bool paused_by_vpn = scheduler::vpn_blocks_measurement(
                                 co_await scheduler::read_vpn_view(node.vpn().state_handle()))
                                 .has_value();
  const bool offline = co_await offline_now(node);
  bool registered = false;
  {
    auto c = co_await st.config->read();
    registered = c->has_value();
  }
  state::RegistrationStatus registration;
  if (!registered) registration = *co_await st.registration->read();
  const std::size_t pending = co_await node.engine()->submitter->store().count();
  auto s = co_await st.zired_state->read();
  base::json::Object o(base::json::Order::insertion);
  o.set("totalProbed", Value(s->total_probed));
  o.set("totalBlocked", Value(s->total_blocked));
  o.set("lastCycleProbed", Value(s->last_cycle_probed));
  o.set("lastCycleBlocked", Value(s->last_cycle_blocked));
  o.set("lastCycleErrors", Value(s->last_cycle_errors));
  o.set("lastReported", Value(s->last_reported));
  o.set("lastCycleAt",
        s->last_cycle_at ? Value(base::time::format_rfc3339(*s->last_cycle_at)) : Value());
  o.set("cyclesCompleted", Value(s->cycles_completed));
  o.set("paused", Value(st.paused->load()));
  base::json::Array recent;
  for (const auto& b : s->recent_blocked) {
    base::json::Object e(base::json::Order::insertion);
    e.set("domain", Value(b.domain));
    e.set("blockType", Value(b.block_type));
    recent.push_back(Value(std::move(e)));
  }
  o.set("recentBlocked", Value(std::move(recent)));
  // After the listed keys: what the page needs to tell successes from errors and an offline
  // turn from a measured one.
  o.set("totalErrors", Value(s->total_errors));
  o.set("lastCycleOffline", Value(s->last_cycle_offline));
  o.set("pausedByVpn", Value(paused_by_vpn));
  // The machine has no network now; the page's header follows this, not the last turn.
  o.set("offlineNow", Value(offline));
  // Until the node registers, why not and when it tries again.
  o.set("registered", Value(registered));
  o.set("registrationError", registration.last_error ? Value(*registration.last_error) : Value());
  o.set("nextRegistrationAt", registration.next_attempt_at
                                  ? Value(base::time::format_rfc3339(*registration.next_attempt_at))
                                  : Value());
  // Batches waiting to be sent again, and whether the service refused the node's identity.
  o.set("pendingBatches", Value(static_cast<std::uint64_t>(pending)));
  o.set("identityRefused", Value(node.engine()->submitter->identity_refused()));
  co_return Value(std::move(o));
}

asio::awaitable<Value> get_node_info(const node::Node& node) {
  const state::AppState& st = node.state();
  auto c = co_await st.config->read();
  const auto& cfg = *c;
  base::json::Object o(base::json::Order::insertion);
  o.set("nodeId", cfg ? Value(cfg->node_id) : Value());
  o.set("country", cfg ? Value(cfg->country) : Value());
  o.set("city", cfg ? Value(cfg->city) : Value());
  o.set("registeredAt", cfg ? Value(cfg->registered_at) : Value());
  o.set("version", Value(config::kNodeVersion));
  co_return Value(std::move(o));
}

bool toggle_pause(const node::Node& node) {
  const bool now = state::flip_paused(*node.state().paused);
  commands_log()->info("Zired paused: {}", now);
  return now;
}

asio::awaitable<base::Result<void>> force_test(const node::Node& node) {
  const state::AppState& st = node.state();
  std::optional<config::NodeConfig> cfg;
  {
    auto c = co_await st.config->read();
    cfg = *c;
  }
  if (!cfg) co_return base::err("Node not registered yet");
  // A test follows the scheduled turn's rule: nothing measured through the tunnel is reported
  // as the user's own network. When nothing can be measured, the page shows why.
  const scheduler::VpnView vpn = co_await scheduler::read_vpn_view(node.vpn().state_handle());
  if (auto why = scheduler::vpn_blocks_measurement(vpn)) {
    commands_log()->warn("Test cycle not started: {}", *why);
    co_return base::err(std::move(*why));
  }
  // The minute is spent only by a test that starts: a refusal above leaves it. Check and store
  // under one lock: of two requests that arrive together only one passes.
  {
    auto last = co_await st.last_force_test->write();
    const auto now = node.clock().now_mono();
    if (*last) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - **last).count();
      if (elapsed < kForceTestCooldown.count()) {
        co_return base::err("Please wait " + std::to_string(kForceTestCooldown.count() - elapsed) +
                            "s before testing again");
      }
    }
    *last = now;
  }
  // The VPN state is read again once the batch is probed: a test during which it moved (a
  // connect or disconnect under way) submits nothing.
  scheduler::VpnReader reread = [handle = node.vpn().state_handle()] {
    return scheduler::read_vpn_view(handle);
  };
  auto cycle = [](std::shared_ptr<const zired::engine::EngineEnv> env, config::NodeConfig cfg,
                  base::http::Client client, zired::engine::ZiredStateHandle zs,
                  scheduler::VpnView vpn, scheduler::VpnReader reread) -> asio::awaitable<void> {
    auto why =
        co_await scheduler::run_cycle_by_vpn_rule(std::move(env), std::move(cfg), std::move(client),
                                                  std::move(zs), std::move(vpn), std::move(reread));
    if (why) commands_log()->error("Force test failed: {}", *why);
  };
  node.runtime().spawn(
      cycle(node.engine(), std::move(*cfg), st.client, st.zired_state, vpn, std::move(reread)),
      "force test");
  co_return base::Result<void>();
}

base::Result<void> restart_elevated() {
  return base::err("Not supported on this platform");
}

}  // namespace zz::commands
