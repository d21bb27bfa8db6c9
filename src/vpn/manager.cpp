// The manager's core: its construction, the published state and the steps every flow uses
// (publishing an error, the tunnel's shutdown, the TUN deletion, the physical interface), and the
// teardown before the process ends:
//
//   1. construction: the physical interface looked up, the state Disconnected;
//   2. get_state: a copy of the published state;
//   3. disconnect_for_exit: waits out a connect or disconnect under way, then disconnects a live
//      connection.
#include "src/vpn/manager.h"

#include <stdexcept>

#include "src/vpn/manager_steps.h"
#include "src/vpn/tunnel_async.h"

namespace zz::vpn {

using base::Result;
using detail::blocking;
using detail::incomplete;
using detail::lg;

// The switch has no default, so the compiler can warn when a new state lacks a text; the last
// return covers a value outside the enum.
std::string_view json_text(VpnConnectionState s) {
  switch (s) {
    case VpnConnectionState::Disconnected:
      return "disconnected";
    case VpnConnectionState::Provisioning:
      return "provisioning";
    case VpnConnectionState::Connecting:
      return "connecting";
    case VpnConnectionState::Connected:
      return "connected";
    case VpnConnectionState::Disconnecting:
      return "disconnecting";
    case VpnConnectionState::Error:
      return "error";
  }
  return "error";
}

std::string_view display_text(VpnConnectionState s) {
  switch (s) {
    case VpnConnectionState::Disconnected:
      return "Disconnected";
    case VpnConnectionState::Provisioning:
      return "Provisioning";
    case VpnConnectionState::Connecting:
      return "Connecting";
    case VpnConnectionState::Connected:
      return "Connected";
    case VpnConnectionState::Disconnecting:
      return "Disconnecting";
    case VpnConnectionState::Error:
      return "Error";
  }
  return "Error";
}

// The run time is kept as a bare pointer and must outlive whatever uses this environment;
// tunnel_clock keeps its default, the system's blocking clock.
VpnEnv VpnEnv::system(base::runtime::Runtime& runtime, std::string api_base_url) {
  VpnEnv e;
  e.runtime = &runtime;
  e.api_base_url = std::move(api_base_url);
  e.clock = base::time::system_clock();
  e.platform = std::make_shared<platform::LinuxPlatform>(
      std::make_shared<platform::PkexecRunner>(), std::make_shared<platform::ResolvectlTool>());
  e.resolver = std::make_shared<SystemResolver>();
  return e;
}

VpnManager::VpnManager(VpnEnv env)
    : env_(std::move(env)),
      token_(std::make_shared<base::runtime::Locked<std::optional<std::string>>>()),
      tunnel_(std::make_shared<base::runtime::Locked<TunnelSlot>>()) {
  // The flows dereference these pieces without another test, so a gap is refused here, before the
  // interface lookup.
  if (!env_.runtime) throw std::invalid_argument("VPN manager without a run time");
  if (!env_.clock) throw std::invalid_argument("VPN manager without a clock");
  if (!env_.tunnel_clock) throw std::invalid_argument("VPN manager without a tunnel clock");
  if (!env_.platform) throw std::invalid_argument("VPN manager without platform operations");
  if (!env_.resolver) throw std::invalid_argument("VPN manager without a resolver");
  VpnState s;
  // Runs on the constructing thread, unlike the member of the same name, which uses the blocking
  // pool.
  s.physical_interface = platform::physical_interface();
  state_ = std::make_shared<base::runtime::Locked<VpnState>>(std::move(s));
}

VpnManager::~VpnManager() {
  // Live holds a bare pointer to the slot's tunnel, so it is cleared before that tunnel is shut
  // down.
  clear_live();
  // A slot held now belongs to a connect or disconnect whose task is being dropped with it.
  if (auto slot = tunnel_->try_write(); slot && (*slot)->active)
    (*slot)->active->tunnel->shutdown();
}

asio::awaitable<VpnState> VpnManager::get_state() const {
  auto r = co_await state_->read();
  // Copied under the read lock, so the fields belong together; the published state may change as
  // soon as the lock goes.
  co_return *r;
}

// Returns the text it publishes as an error, so a flow can end with it. Both rule flags are
// overwritten, not merged: a caller that leaves the defaults declares that no rules remain, while
// fail_connect passes true for an IPv6 block it had recorded when its undo was not complete.
asio::awaitable<Result<void>> VpnManager::fail(std::string text, bool ipv6_block,
                                               bool kill_switch) {
  auto w = co_await state_->write();
  w->state = VpnConnectionState::Error;
  w->error = text;
  w->kill_switch = kill_switch;
  w->ipv6_block = ipv6_block;
  co_return base::err(std::move(text));
}

asio::awaitable<void> VpnManager::shutdown(WgTunnel& tunnel) {
  co_await shutdown_tunnel(*env_.runtime, tunnel);
}

asio::awaitable<Result<void>> VpnManager::destroy_tun(std::string name) {
  auto p = env_.platform;
  auto fn = [p, name] { return p->destroy_tun_device(name); };
  co_return co_await blocking(*env_.runtime, std::move(fn));
}

asio::awaitable<std::optional<std::string>> VpnManager::physical_interface() const {
  auto fn = [] { return platform::physical_interface(); };
  auto r = co_await env_.runtime->spawn_blocking(std::move(fn));
  // A failed lookup task reads as no interface; connect then goes on with an unbound tunnel socket
  // and starts neither the kill switch nor the network watch.
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<void> VpnManager::disconnect_for_exit(const base::http::Client& client) {
  for (;;) {
    const VpnState s = co_await get_state();
    switch (s.state) {
      case VpnConnectionState::Disconnected:
        co_return;
      case VpnConnectionState::Connected:
      case VpnConnectionState::Error: {
        bool live = false;
        {
          // The read lock ends with this block: disconnect needs the slot for writing and would
          // otherwise wait on its own caller.
          auto slot = co_await tunnel_->read();
          live = slot->active || slot->leftover;
        }
        // Error alone does not tell whether the host still needs work: a failed connect that took
        // everything back leaves the slot empty, one that could not leaves a leftover.
        if (!live && s.state == VpnConnectionState::Error) co_return;
        lg()->info("Tearing the VPN down before exit");
        // Tried once: a failure is logged and the exit goes on.
        auto r = co_await disconnect(client);
        if (!r) lg()->warn("VPN teardown before exit failed: {}", r.error());
        co_return;
      }
      // Provisioning, Connecting and Disconnecting belong to a flow under way, so the state is
      // read again every 100 ms, with no lock held during the sleep.
      default:
        co_await env_.clock->sleep(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace zz::vpn
