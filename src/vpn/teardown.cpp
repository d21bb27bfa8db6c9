// Disconnect and the teardown, in order:
//
//   1. disconnect: the entry check under the state lock (Connected or Error to Disconnecting);
//   2. teardown_slot, under the tunnel slot's write lock: status stops reading the tunnel and
//      the network watch stops; kill switch off, IPv6 block off, routes and DNS removed, the
//      tunnel's tasks stopped, the TUN device deleted; then the system is read for what stayed
//      (its footprint), and what stayed is kept in the slot for the next try;
//   3. the session revoked at the service, the session files deleted when nothing stayed;
//   4. the final state: Disconnected, or Error with what stayed.
#include <string>

#include "src/vpn/manager.h"
#include "src/vpn/manager_steps.h"
#include "src/vpn/tunnel_async.h"

namespace zz::vpn {
namespace {

std::string leftover_text(const platform::Footprint& f) {
  std::string t;
  auto add = [&t](const char* what) { t += (t.empty() ? "" : ", ") + std::string(what); };
  if (f.device) add("the TUN device");
  if (f.routes) add("its routes");
  if (f.rules.value_or(false)) add("kill-switch rules");
  if (f.rules6.value_or(false)) add("the IPv6 block");
  if (f.old_ipv6_routes) add("the IPv6 block routes");
  return t + " still in place";
}

}  // namespace

using base::Result;
using detail::blocking;
using detail::incomplete;

asio::awaitable<VpnManager::Teardown> VpnManager::teardown_slot(TunnelSlot& slot) {
  Teardown t;
  std::optional<Leftover> what;
  std::unique_ptr<WgTunnel> tunnel;
  // Status stops reading the tunnel before it goes.
  clear_live();
  if (slot.active) {
    what = Leftover{slot.active->tunnel->device_name(), slot.active->server_ip};
    tunnel = std::move(slot.active->tunnel);
    slot.active.reset();
  } else if (slot.leftover) {
    what = std::move(slot.leftover);
    slot.leftover.reset();
  }
  if (!what) co_return t;
  auto& rt = *env_.runtime;
  auto p = env_.platform;
  const std::string name = what->tun_name;
  const std::optional<IpAddr> server = what->server_ip;
  auto ks_fn = [p] { return p->disable_kill_switch(); };
  auto ks = co_await blocking(rt, std::move(ks_fn));
  auto v6_fn = [p] { return p->unblock_ipv6(); };
  auto v6 = co_await blocking(rt, std::move(v6_fn));
  auto routes_fn = [p, name, server] { return p->teardown_routes(name, server); };
  auto routes = co_await blocking(rt, std::move(routes_fn));
  if (tunnel) {
    co_await shutdown(*tunnel);
    tunnel.reset();
  }
  auto device = co_await destroy_tun(name);
  // The steps' own outcomes cannot see a command that failed inside a script: the system says
  // what stayed.
  auto find_fn = [name] { return platform::find_footprint(name); };
  auto found = co_await rt.spawn_blocking(std::move(find_fn));
  const platform::Footprint left = found.ok() ? *found : platform::Footprint{};
  t.kill_switch = !ks || left.rules.value_or(false);
  t.ipv6_block = !v6 || left.rules6.value_or(false) || left.old_ipv6_routes;
  for (const Result<void>* r : {&ks, &v6, &routes, &device}) {
    if (!*r) {
      t.result = base::err(incomplete(r->error()));
      break;
    }
  }
  if (t.result && left.any()) t.result = base::err(incomplete(leftover_text(left)));
  if (!t.result) slot.leftover = std::move(what);
  co_return t;
}

asio::awaitable<Result<void>> VpnManager::disconnect(const base::http::Client& client) {
  std::optional<std::string> session_id;
  {
    auto w = co_await state_->write();
    switch (w->state) {
      case VpnConnectionState::Disconnected:
        co_return Result<void>();
      case VpnConnectionState::Provisioning:
      case VpnConnectionState::Connecting:
        co_return base::err("Cannot disconnect while " + std::string(display_text(w->state)));
      case VpnConnectionState::Disconnecting:
        co_return base::err("Already disconnecting, please wait");
      case VpnConnectionState::Connected:
      case VpnConnectionState::Error:
        w->state = VpnConnectionState::Disconnecting;
        session_id = w->session_id;
        break;
    }
  }
  Teardown teardown;
  {
    auto slot = co_await tunnel_->write();
    teardown = co_await teardown_slot(*slot);
  }
  if (session_id) co_await revoke_session(client, *session_id);
  // Kept when something stayed: the next try, in this run or the next, needs the server.
  if (teardown.result) cleanup_session();
  const std::optional<std::string> phys = co_await physical_interface();
  {
    auto w = co_await state_->write();
    if (teardown.result) {
      w->state = VpnConnectionState::Disconnected;
      w->region_id.reset();
      w->region_name.reset();
      w->endpoint.reset();
      w->connected_at.reset();
      w->expires_at.reset();
      w->session_id.reset();
      w->error.reset();
    } else {
      w->state = VpnConnectionState::Error;
      w->error = teardown.result.error();
    }
    w->kill_switch = teardown.kill_switch;
    w->ipv6_block = teardown.ipv6_block;
    w->physical_interface = phys;
  }
  co_return teardown.result;
}

}  // namespace zz::vpn
