#include "src/scheduler/scheduler.h"

#include <spdlog/fmt/fmt.h>
#include "base/json/json.h"
#include "base/log/log.h"
#include "src/api/submit.h"

namespace zz::scheduler {

namespace {
auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::scheduler");
}
}  // namespace

bool vpn_quiet(const vpn::VpnState& vpn) {
  if (vpn.state == vpn::VpnConnectionState::Disconnected) return true;
  // An error that left routes, rules or a device behind may still steer traffic.
  return vpn.state == vpn::VpnConnectionState::Error && !vpn.kill_switch && !vpn.ipv6_block &&
         !(vpn.error && vpn.error->starts_with(vpn::kCleanupIncomplete));
}

bool vpn_moved(const VpnView& before, const VpnView& after) {
  if (before.state != after.state || before.connected != after.connected ||
      before.physical_interface != after.physical_interface ||
      before.kill_switch_active != after.kill_switch_active)
    return true;
  // Outside a steady connection every write is a step of a connect or a disconnect (one may
  // have begun and ended within the turn); a connected VPN's record may be written without
  // moving.
  return before.state != vpn::VpnConnectionState::Connected && before.writes != after.writes;
}

asio::awaitable<VpnView> read_vpn_view(
    std::shared_ptr<base::runtime::Locked<vpn::VpnState>> handle) {
  VpnView v;
  {
    auto s = co_await handle->read();
    v.connected = !vpn_quiet(*s);
    v.physical_interface = s->physical_interface;
    v.region_id = s->region_id;
    v.kill_switch_active = s->kill_switch;
    v.physical_dns = s->physical_dns;
    v.state = s->state;
    v.writes = handle->writes();
  }
  co_return v;
}

std::string cycle_complete_payload(const state::ZiredState& s) {
  using base::json::Value;
  base::json::Object o(base::json::Order::insertion);
  o.set("cyclesCompleted", Value(s.cycles_completed));
  o.set("lastCycleAt",
        s.last_cycle_at ? Value(base::time::format_rfc3339(*s.last_cycle_at)) : Value());
  o.set("lastCycleBlocked", Value(s.last_cycle_blocked));
  o.set("lastCycleErrors", Value(s.last_cycle_errors));
  o.set("lastCycleProbed", Value(s.last_cycle_probed));
  o.set("lastReported", Value(s.last_reported));
  o.set("totalBlocked", Value(s.total_blocked));
  o.set("totalProbed", Value(s.total_probed));
  return base::json::write(Value(std::move(o)));
}

asio::awaitable<void> emit_cycle_complete(const SchedulerHandles& h) {
  auto s = co_await h.zired_state->read();
  const std::string payload = cycle_complete_payload(*s);
  auto sent = h.emit ? h.emit(kCycleCompleteEvent, payload) : base::Result<void>();
  if (!sent) lg()->warn("Failed to emit probe-cycle-complete event: {}", sent.error());
}

std::optional<std::string> vpn_blocks_measurement(const VpnView& vpn) {
  if (!vpn.connected) return std::nullopt;
  // Without the physical interface every request would go through the tunnel and measure the
  // VPN's exit; with the kill switch up, bound probes are dropped locally and look like blocking.
  if (!vpn.physical_interface) return std::string(kNoInterfaceSentence);
  if (vpn.kill_switch_active) return std::string(kKillSwitchSentence);
  // The system's resolver answers from the tunnel now: its lookups would describe the VPN's
  // network, not the user's.
  if (vpn.physical_dns.empty()) return std::string(kNoResolverSentence);
  return std::nullopt;
}

namespace {
// The check a cycle makes once its batch is probed: the VPN state read again, and the batch
// discarded when it moved.
zired::engine::DiscardCheck discard_if_moved(VpnView before, VpnReader reread) {
  if (!reread) return {};
  return [before = std::move(before),
          reread = std::move(reread)]() -> asio::awaitable<std::optional<std::string>> {
    const VpnView now = co_await reread();
    if (!vpn_moved(before, now)) co_return std::nullopt;
    co_return fmt::format("the VPN went from {} to {}", vpn::json_text(before.state),
                          vpn::json_text(now.state));
  };
}
}  // namespace

asio::awaitable<std::optional<std::string>> run_cycle_by_vpn_rule(
    std::shared_ptr<const zired::engine::EngineEnv> env, config::NodeConfig cfg,
    base::http::Client client, zired::engine::ZiredStateHandle zired_state, VpnView vpn,
    VpnReader reread) {
  if (auto why = vpn_blocks_measurement(vpn)) {
    if (!vpn.physical_interface)
      lg()->warn("VPN connected but no physical interface detected, measuring nothing this turn");
    else if (vpn.kill_switch_active)
      lg()->warn("VPN kill switch active on {} \u2014 skipping split-tunnel probes this turn",
                 *vpn.physical_interface);
    else
      lg()->warn(
          "VPN {} \u2014 no name server of the physical network is known, measuring nothing "
          "this turn",
          vpn::json_text(vpn.state));
    co_await zired::engine::record_paused_by_vpn(zired_state);
    co_return why;
  }
  auto discard = discard_if_moved(vpn, std::move(reread));
  if (vpn.connected) {
    lg()->info("VPN connected \u2014 running split-tunnel probes via {}", *vpn.physical_interface);
    std::string interface = *vpn.physical_interface;
    std::optional<std::string> region = vpn.region_id;
    std::vector<std::string> dns = vpn.physical_dns;
    auto split = co_await zired::engine::run_zired_cycle_direct(
        env, std::move(cfg), zired_state, std::move(interface), std::move(region),
        api::ZiredMode::DirectSplit, std::move(dns), std::move(discard));
    if (split) co_return std::nullopt;
    // The normal cycle would go through the tunnel: measure nothing rather than the VPN's exit.
    lg()->error("Split-tunnel probe cycle failed: {}", split.error());
    co_await zired::engine::record_paused_by_vpn(zired_state);
    co_return std::string(kNoInterfaceSentence);
  }
  auto cycle = co_await zired::engine::run_zired_cycle(env, std::move(cfg), std::move(client),
                                                       zired_state, std::move(discard));
  if (!cycle) lg()->error("Zired cycle failed: {}", cycle.error());
  co_return std::nullopt;
}

namespace {
asio::awaitable<void> run_turn(const SchedulerHandles& h, const config::NodeConfig& cfg) {
  co_await h.env->submitter->flush_pending_results(cfg);
  // Not a conditional expression around co_await: g++ 12 miscompiles that.
  VpnView vpn;
  if (h.vpn_state) vpn = co_await h.vpn_state();
  co_await run_cycle_by_vpn_rule(h.env, cfg, h.client, h.zired_state, std::move(vpn), h.vpn_state);
}
}  // namespace

asio::awaitable<void> scheduler_loop(SchedulerHandles h) {
  auto& clock = *h.env->clock;
  co_await clock.sleep(kInitialDelay);
  for (;;) {
    while (h.paused->load()) co_await clock.sleep(kPausePoll);

    std::optional<config::NodeConfig> cfg;
    {
      auto c = co_await h.config->read();
      cfg = *c;
    }
    if (!cfg) {
      lg()->warn("No node config available, skipping probe cycle");
    } else {
      co_await run_turn(h, *cfg);
      co_await emit_cycle_complete(h);
      cfg.reset();
    }

    auto remaining = std::chrono::duration_cast<std::chrono::seconds>(ZIRED_INTERVAL_SECS);
    while (remaining.count() > 0) {
      const auto step = std::min(remaining, kWaitStep);
      co_await clock.sleep(step);
      remaining -= step;
      if (h.paused->load()) break;
    }
  }
}

void start_scheduler(SchedulerHandles h) {
  auto* runtime = h.env->runtime;
  runtime->spawn(scheduler_loop(std::move(h)), "zired scheduler");
}

}  // namespace zz::scheduler
