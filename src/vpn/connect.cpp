// Connect, in order (each step that may change the host is recorded before it runs, so that a
// failed connect takes back exactly what it added, in reverse):
//
//   1. the entry check under the state lock (Disconnected or Error to Provisioning);
//   2. a stale tunnel or leftover in the slot torn down first;
//   3. the physical interface, a fresh key pair, the session request, the session files;
//   4. the tunnel configuration parsed (state Connecting);
//   5. the TUN device, the tunnel started (one retry after a handshake time-out) with its
//      socket bound to the physical interface, routes and DNS, the IPv6 block, the kill switch;
//   6. the tunnel into the slot and published for status, the network watch started;
//   7. the state Connected.
#include <algorithm>
#include <string>
#include <vector>

#include "src/vpn/manager.h"
#include "src/vpn/manager_steps.h"
#include "src/vpn/physical_dns.h"
#include "src/vpn/tunnel_async.h"

namespace zz::vpn {

using base::Result;
using detail::blocking;
using detail::incomplete;
using detail::lg;

asio::awaitable<Result<void>> VpnManager::connect(std::string region_id,
                                                  const base::http::Client& client) {
  // Before this connect changes DNS: the split-tunnel probes' resolvers.
  auto own_dns = co_await env_.runtime->spawn_blocking([] { return read_physical_resolvers(); });
  {
    auto w = co_await state_->write();
    switch (w->state) {
      case VpnConnectionState::Provisioning:
      case VpnConnectionState::Connecting:
      case VpnConnectionState::Disconnecting:
        co_return base::err("VPN is already " + std::string(display_text(w->state)) +
                            ", please wait");
      case VpnConnectionState::Connected:
        co_return base::err("VPN is already connected. Disconnect first.");
      case VpnConnectionState::Disconnected:
      case VpnConnectionState::Error:
        w->state = VpnConnectionState::Provisioning;
        w->error.reset();
        w->physical_dns = own_dns ? std::move(*own_dns) : std::vector<std::string>{};
        break;
    }
  }
  co_return co_await connect_steps(std::move(region_id), client);
}

asio::awaitable<bool> VpnManager::undo(ConnectWork& work) {
  auto& rt = *env_.runtime;
  auto p = env_.platform;
  const std::string name = work.name;
  const std::optional<IpAddr> server = work.server;
  bool clean = true;
  while (!work.added.empty()) {
    const Added a = work.added.back();
    work.added.pop_back();
    switch (a) {
      case Added::Ipv6Block: {
        auto fn = [p] { return p->unblock_ipv6(); };
        if (auto r = co_await blocking(rt, std::move(fn)); !r) clean = false;
        break;
      }
      case Added::Routes: {
        auto fn = [p, name, server] { return p->teardown_routes(name, server); };
        if (auto r = co_await blocking(rt, std::move(fn)); !r) clean = false;
        break;
      }
      case Added::Tunnel:
        co_await shutdown(*work.tunnel);
        work.tunnel.reset();
        break;
      case Added::Device:
        if (auto r = co_await destroy_tun(name); !r) clean = false;
        break;
      case Added::SessionFiles:
        // Kept while something else stayed: the next try needs the server address.
        if (clean) cleanup_session();
        break;
    }
  }
  co_return clean;
}

asio::awaitable<Result<void>> VpnManager::fail_connect(const base::http::Client& client,
                                                       ConnectWork& work,
                                                       std::optional<std::string> session_id,
                                                       std::string text) {
  const bool had_ipv6_block =
      std::find(work.added.begin(), work.added.end(), Added::Ipv6Block) != work.added.end();
  const bool clean = co_await undo(work);
  if (session_id) co_await revoke_session(client, std::move(*session_id));
  if (clean) co_return co_await fail(std::move(text));
  {
    auto slot = co_await tunnel_->write();
    slot->leftover = Leftover{work.name, work.server};
  }
  lg()->warn("The failed connect could not remove everything it added");
  co_return co_await fail(incomplete(text), had_ipv6_block);
}

asio::awaitable<Result<void>> VpnManager::connect_steps(std::string region_id,
                                                        const base::http::Client& client) {
  auto& rt = *env_.runtime;
  // What the old tunnel left is kept when its teardown fails: the next connect or disconnect
  // tries again, and this one stops before it adds a second set of routes and rules.
  std::optional<Teardown> stale;
  {
    auto slot = co_await tunnel_->write();
    if (slot->active || slot->leftover) {
      lg()->warn("Found stale tunnel from previous connection, forcing cleanup");
      stale = co_await teardown_slot(*slot);
    }
  }
  if (stale && !stale->result)
    co_return co_await fail(
        "Cannot remove the previous connection's tunnel: " + stale->result.error(),
        stale->ipv6_block, stale->kill_switch);

  const std::optional<std::string> phys = co_await physical_interface();
  const WgKeypair keys = generate_keypair();
  std::optional<std::string> token;
  {
    auto t = co_await token_->read();
    token = *t;
  }
  auto session = co_await provision_session(client, env_.api_base_url, region_id, keys.public_key,
                                            std::move(token));
  if (!session) co_return co_await fail(session.error());
  const std::string session_id = session->id;
  ConnectWork work;
  work.name = platform::kTunName;
  work.added.push_back(Added::SessionFiles);  // before the write: it may stop half-way
  if (auto saved = save_session(*session); !saved)
    co_return co_await fail_connect(client, work, session_id, saved.error());

  WgSessionFields fields{session->wg.server_public_key, session->wg.endpoint,
                         session->wg.client_address, session->wg.config};
  auto resolver = env_.resolver;
  std::string private_key = keys.private_key;
  auto parse_fn = [fields, private_key, resolver] {
    return parse_tunnel_config(fields, private_key, *resolver);
  };
  auto parsed = co_await rt.spawn_blocking(std::move(parse_fn));
  Result<TunnelConfig> config =
      parsed.ok() ? std::move(*parsed)
                  : Result<TunnelConfig>(base::err("Task join error: " + parsed.error()));
  if (!config) co_return co_await fail_connect(client, work, session_id, config.error());
  const std::vector<IpAddr> dns = select_ipv4_dns(config->dns_servers);
  const IpAddr server = config->endpoint.ip;
  const uint16_t port = config->endpoint.port;
  const platform::ClientAddress address{config->address, config->prefix_len};
  work.server = server;
  // The tunnel's datagrams leave only through the physical interface, whatever the routes.
  config->bind_device = phys;

  {
    auto w = co_await state_->write();
    w->state = VpnConnectionState::Connecting;
  }

  const std::string name = work.name;
  auto p = env_.platform;
  // Each step that may change the host is recorded before it runs, so that one stopped
  // half-way is taken back too; a refused prompt changed nothing.
  work.added.push_back(Added::Device);
  auto create_fn = [p, name] { return p->create_tun_device(name); };
  if (auto made = co_await blocking(rt, std::move(create_fn)); !made) {
    if (platform::is_refusal(made.error())) work.added.pop_back();
    co_return co_await fail_connect(client, work, session_id, made.error());
  }

  auto* tclock = env_.tunnel_clock;
  auto start_once = [this, tclock, name](TunnelConfig c) -> asio::awaitable<WgTunnel::Started> {
    auto fn = [c = std::move(c), tclock, name]() mutable {
      return WgTunnel::start_with_cause(std::move(c), name, std::nullopt, *tclock);
    };
    auto r = co_await env_.runtime->spawn_blocking(std::move(fn));
    if (!r.ok()) co_return WgTunnel::Started{base::err("Task join error: " + r.error())};
    co_return std::move(*r);
  };
  TunnelConfig first = *config;
  WgTunnel::Started started = co_await start_once(std::move(first));
  if (!started.tunnel && started.cause == StartCause::HandshakeTimeout) {
    lg()->warn("Handshake failed, retrying once: {}", started.tunnel.error());
    co_await env_.clock->sleep(std::chrono::seconds(1));
    TunnelConfig second = *config;
    started = co_await start_once(std::move(second));
  }
  if (!started.tunnel)
    co_return co_await fail_connect(client, work, session_id, started.tunnel.error());
  work.tunnel = std::move(*started.tunnel);
  work.added.push_back(Added::Tunnel);

  // Routes are recorded once they are in: the script stops at its first failing command, the
  // host route is its last, and everything before it goes with the device.
  auto routes_fn = [p, name, address, server, dns] {
    return p->setup_routes(name, address, platform::kTunMtu, server, dns);
  };
  if (auto routed = co_await blocking(rt, std::move(routes_fn)); !routed)
    co_return co_await fail_connect(client, work, session_id, routed.error());
  work.added.push_back(Added::Routes);

  // IPv6 would otherwise leave beside the tunnel in the clear.
  work.added.push_back(Added::Ipv6Block);
  auto v6_fn = [p, name] { return p->block_ipv6(name); };
  if (auto blocked = co_await blocking(rt, std::move(v6_fn)); !blocked) {
    if (platform::is_refusal(blocked.error())) work.added.pop_back();
    co_return co_await fail_connect(client, work, session_id, blocked.error());
  }

  bool kill_switch = false;
  if (phys) {
    auto ks_fn = [p, name, phys, server, port] {
      return p->enable_kill_switch(name, *phys, server, port);
    };
    auto ks = co_await blocking(rt, std::move(ks_fn));
    if (ks) {
      kill_switch = true;
    } else {
      lg()->warn("Kill switch not enabled: {}", ks.error());
      // A script stopped half-way leaves some of its rules: they go, or the flag says they may
      // be there.
      if (!platform::is_refusal(ks.error())) {
        auto off_fn = [p] { return p->disable_kill_switch(); };
        if (auto off = co_await blocking(rt, std::move(off_fn)); !off) kill_switch = true;
      }
    }
  }

  {
    auto slot = co_await tunnel_->write();
    slot->active = ActiveTunnel{std::move(work.tunnel), server};
    publish_live(*slot->active->tunnel);
  }
  if (phys) watch_network(*phys, server);

  std::optional<std::string> rname = region_name(session->region_id);
  std::optional<base::time::SystemTime> expires;
  if (auto e = base::time::parse_rfc3339(session->expires_at); e) {
    expires = *e;
  } else {
    lg()->warn("Failed to parse session expires_at '{}': {}", session->expires_at, e.error());
  }
  {
    auto w = co_await state_->write();
    w->state = VpnConnectionState::Connected;
    w->region_id = session->region_id;
    w->region_name = std::move(rname);
    w->endpoint = session->wg.endpoint;
    w->connected_at = env_.clock->now_utc();
    w->expires_at = expires;
    w->session_id = session->id;
    w->physical_interface = phys;
    w->error.reset();
    w->kill_switch = kill_switch;
    w->ipv6_block = true;
  }
  lg()->info("VPN connected to {} via built-in WireGuard ({})", session->region_id, name);
  co_return Result<void>();
}

}  // namespace zz::vpn
