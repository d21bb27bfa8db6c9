// Following the physical network while connected (the tunnel's datagrams are bound to the
// physical interface, so no route of the tunnel's can take them; what the kernel removes with a
// link is put back here). After each burst of link and route changes:
//
//   1. the way to the server is read from the system: the interface up with its carrier, the
//      gateway of its default route, the host route to the server;
//   2. no link or no default route: the network is gone (the status notice says so, and the
//      health rules wait for it);
//   3. back again: the time is noted (waiting before it is not the server's silence) and the
//      tunnel nudged, so that the server hears from it at once;
//   4. a host route missing or through another gateway than the default route's: replaced
//      through the current gateway by the elevated step, once per gateway and return.
#include <optional>
#include <string>

#include "src/vpn/manager.h"
#include "src/vpn/manager_steps.h"

namespace zz::vpn {

using detail::blocking;
using detail::lg;

void VpnManager::watch_network(std::string phys, IpAddr server) {
  struct Follow {
    std::shared_ptr<Live> live;
    std::shared_ptr<platform::LinuxPlatform> platform;
    std::shared_ptr<base::time::Clock> clock;
    base::runtime::Runtime* rt;
    std::string phys;
    IpAddr server;
    uint64_t generation;  // of the tunnel it follows
    // The host route was last put back through it (a refused prompt is not asked again until
    // the gateway changes or the network comes back).
    std::optional<IpAddr> tried_gateway;
  };
  uint64_t generation = 0;
  {
    std::lock_guard lock(live_->mutex);
    generation = live_->generation;
  }
  auto f = std::make_shared<Follow>(Follow{live_, env_.platform, env_.clock, env_.runtime,
                                           std::move(phys), server, generation, std::nullopt});
  auto on_change = [f]() -> asio::awaitable<void> {
    auto read_fn = [phys = f->phys, server = f->server] {
      return platform::read_endpoint_path(phys, server);
    };
    auto read = co_await f->rt->spawn_blocking(std::move(read_fn));
    if (!read.ok()) co_return;
    const platform::EndpointPath path = *read;
    {
      std::lock_guard lock(f->live->mutex);
      // A watch of an earlier connection, stopped meanwhile.
      if (f->live->generation != f->generation || !f->live->tunnel) co_return;
      NetworkView& n = f->live->network;
      if (!path.usable() && !n.gone) {
        n.gone = true;
        f->tried_gateway.reset();  // each return gets its own try
        lg()->warn("The network is gone ({} has {}); the VPN waits for it", f->phys,
                   path.link_up ? "no default route" : "no link");
      } else if (path.usable() && n.gone) {
        n.gone = false;
        n.back_at = f->clock->now_mono();
        lg()->info("The network is back on {} (gateway {})", f->phys, path.gateway->to_string());
        f->live->tunnel->nudge();
      }
    }
    if (!path.usable() || path.host_route_via == path.gateway || f->tried_gateway == path.gateway)
      co_return;
    f->tried_gateway = path.gateway;
    auto p = f->platform;
    auto route_fn = [p, server = f->server, gw = *path.gateway, phys = f->phys] {
      return p->restore_host_route(server, gw, phys);
    };
    if (auto r = co_await blocking(*f->rt, std::move(route_fn)); !r)
      lg()->warn("Host route to the VPN server not restored: {}", r.error());
  };
  auto started = LinkWatch::start(env_.runtime->io_context(), std::move(on_change));
  if (!started) {
    lg()->warn("The network is not followed: {}", started.error());
    return;
  }
  std::lock_guard lock(live_->mutex);
  if (live_->generation != generation || !live_->tunnel) {
    (*started)->stop();
    return;
  }
  live_->watch = *started;
}

}  // namespace zz::vpn
