#include "src/vpn/manager.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/fs/fs.h"
#include "base/http/status.h"
#include "base/log/log.h"
#include "base/unicode/unicode.h"
#include "src/vpn/physical_dns.h"
#include "src/vpn/tunnel_async.h"

namespace zz::vpn {
namespace {

using base::Result;

auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::vpn");
}
auto config_lg() {
  return base::log::get("vavezu_zorov_edo_zoz::vpn::config");
}

// Runs a blocking platform step on the blocking pool.
template <class F>
asio::awaitable<Result<void>> blocking(base::runtime::Runtime& rt, F fn) {
  auto r = co_await rt.spawn_blocking(std::move(fn));
  if (!r.ok()) co_return base::err("Task join error: " + r.error());
  co_return std::move(*r);
}

// What an earlier run's session file says: the server address (when its endpoint is a literal)
// and the session id.
struct OrphanFile {
  bool present = false;
  std::optional<IpAddr> server;
  std::optional<std::string> session_id;
};

OrphanFile read_orphan_file(const std::filesystem::path& session_file) {
  OrphanFile o;
  std::error_code ec;
  if (!std::filesystem::exists(session_file, ec)) return o;
  o.present = true;
  if (!std::filesystem::is_regular_file(session_file, ec)) return o;
  std::ifstream in(session_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > kMaxReply) return o;
  auto s = read_session_response(text);
  if (!s) return o;
  o.session_id = s->id;
  auto a = parse_socket_addr(s->wg.endpoint);
  if (a && a->ip.is_v4()) o.server = a->ip;
  return o;
}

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

std::string incomplete(std::string_view cause) {
  return std::string(kCleanupIncomplete) + std::string(cause);
}

}  // namespace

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
  if (!env_.runtime) throw std::invalid_argument("VPN manager without a run time");
  if (!env_.clock) throw std::invalid_argument("VPN manager without a clock");
  if (!env_.tunnel_clock) throw std::invalid_argument("VPN manager without a tunnel clock");
  if (!env_.platform) throw std::invalid_argument("VPN manager without platform operations");
  if (!env_.resolver) throw std::invalid_argument("VPN manager without a resolver");
  VpnState s;
  s.physical_interface = platform::physical_interface();
  state_ = std::make_shared<base::runtime::Locked<VpnState>>(std::move(s));
}

VpnManager::~VpnManager() {
  // A slot held now belongs to a connect or disconnect whose task is being dropped with it.
  if (auto slot = tunnel_->try_write(); slot && (*slot)->active)
    (*slot)->active->tunnel->shutdown();
}

asio::awaitable<VpnState> VpnManager::get_state() const {
  auto r = co_await state_->read();
  co_return *r;
}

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
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<VpnManager::Teardown> VpnManager::teardown_slot(TunnelSlot& slot) {
  Teardown t;
  std::optional<Leftover> what;
  std::unique_ptr<WgTunnel> tunnel;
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
  }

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

asio::awaitable<void> VpnManager::revoke_session(const base::http::Client& client,
                                                 std::string session_id) {
  std::optional<std::string> token;
  {
    auto t = co_await token_->read();
    token = *t;
  }
  auto request =
      base::http::Request::del(env_.api_base_url + "/session/" + encode_path_segment(session_id));
  request.with_timeout(kRevokeTimeout);
  if (token) request.header("Authorization", "Bearer " + *token);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    lg()->warn("Failed to revoke session: {}", response.error().text());
    co_return;
  }
  const auto status = response->status();
  response->drop();
  if (status >= 200 && status <= 299)
    lg()->info("VPN session {} revoked", session_log_form(session_id));
  else
    lg()->warn("Session revocation returned HTTP {}", base::http::status_text(status));
}

asio::awaitable<std::optional<TunnelStatsSnapshot>> VpnManager::get_tunnel_stats() const {
  auto slot = co_await tunnel_->read();
  if (!slot->active) co_return std::nullopt;
  const auto now = base::time::unix_seconds(env_.clock->now_utc());
  co_return TunnelStatsSnapshot::of(*slot->active->tunnel->counters(),
                                    now < 0 ? 0 : static_cast<uint64_t>(now));
}

asio::awaitable<bool> VpnManager::is_session_expired() const {
  auto s = co_await state_->read();
  co_return s->state == VpnConnectionState::Connected &&
      s->expires_at&& env_.clock->now_utc() >= *s->expires_at;
}

bool tunnel_healthy(const TunnelCounters& c) {
  // A failed tunnel's tasks have stopped: nothing moves, whatever the counts say.
  if (c.failed.load()) return false;
  if (!c.handshake_complete.load()) return true;
  return c.rx_packets.load() != 0 || c.tx_packets.load() < 50;
}

asio::awaitable<bool> VpnManager::is_tunnel_healthy() const {
  auto slot = co_await tunnel_->read();
  if (!slot->active) co_return true;
  co_return tunnel_healthy(*slot->active->tunnel->counters());
}

asio::awaitable<std::shared_ptr<TunnelCounters>> VpnManager::tunnel_counters() const {
  auto slot = co_await tunnel_->read();
  if (!slot->active) co_return nullptr;
  co_return slot->active->tunnel->counters();
}

asio::awaitable<void> VpnManager::cleanup_orphan_tunnel(const base::http::Client& client) {
  const std::string name = platform::kTunName;
  struct Found {
    OrphanFile file;
    platform::Footprint footprint;
  };
  auto find_fn = [name] {
    return Found{read_orphan_file(vpn_session_path()), platform::find_footprint(name)};
  };
  auto found = co_await env_.runtime->spawn_blocking(std::move(find_fn));
  if (!found.ok()) co_return;
  const OrphanFile file = found->file;
  const platform::Footprint footprint = found->footprint;
  if (!file.present && !footprint.any()) co_return;
  lg()->warn("Found orphan VPN session from previous run, cleaning up...");
  {
    auto w = co_await state_->write();
    if (w->state != VpnConnectionState::Disconnected) {
      // A connect started first: its own pre-delete and stale clean-up take the device over.
      lg()->info("A connect is under way; the orphan clean-up is left to it");
      co_return;
    }
    w->state = VpnConnectionState::Disconnecting;
    // Until the clean-up says otherwise, an earlier run's rules may still drop traffic.
    w->kill_switch = file.present || footprint.rules.value_or(false);
    w->ipv6_block = file.present || footprint.rules6.value_or(false);
  }
  lg()->info("Removing the kill switch, routes and TUN device of the previous run");
  Teardown t;
  {
    auto slot = co_await tunnel_->write();
    if (!slot->active && !slot->leftover) slot->leftover = Leftover{name, file.server};
    t = co_await teardown_slot(*slot);
  }
  if (t.result) {
    if (file.session_id) co_await revoke_session(client, *file.session_id);
    cleanup_session();
    lg()->info("Orphan session cleaned up");
  } else {
    lg()->warn("Orphan clean-up: {}", t.result.error());
  }
  const std::optional<std::string> phys = co_await physical_interface();
  auto w = co_await state_->write();
  w->state = t.result ? VpnConnectionState::Disconnected : VpnConnectionState::Error;
  if (!t.result) {
    w->error = t.result.error();
    // A disconnect then revokes it once the network is back.
    w->session_id = file.session_id;
  }
  w->kill_switch = t.kill_switch;
  w->ipv6_block = t.ipv6_block;
  w->physical_interface = phys;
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
          auto slot = co_await tunnel_->read();
          live = slot->active || slot->leftover;
        }
        if (!live && s.state == VpnConnectionState::Error) co_return;
        lg()->info("Tearing the VPN down before exit");
        auto r = co_await disconnect(client);
        if (!r) lg()->warn("VPN teardown before exit failed: {}", r.error());
        co_return;
      }
      default:
        co_await env_.clock->sleep(std::chrono::milliseconds(100));
    }
  }
}

asio::awaitable<Result<SessionResponse>> provision_session(const base::http::Client& client,
                                                           std::string api_base_url,
                                                           std::string region_id,
                                                           std::string public_key,
                                                           std::optional<std::string> token) {
  base::json::Object body(base::json::Order::insertion);
  body.set("clientPubKey", base::json::Value(std::move(public_key)));
  body.set("regionId", base::json::Value(std::move(region_id)));
  auto request = base::http::Request::post(api_base_url + "/session", "");
  request.json(base::json::write(base::json::Value(std::move(body)))).with_timeout(kSessionTimeout);
  if (token) request.header("Authorization", "Bearer " + *token);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::err("Session request failed: " + response.error().text());
  const auto status = response->status();
  if (status < 200 || status > 299) {
    auto text = co_await response->read_body(kMaxErrorReply);
    const std::string shown =
        text ? base::unicode::to_valid_utf8_lossy(text->bytes) : std::string();
    co_return base::err("Session provisioning failed (HTTP " + base::http::status_text(status) +
                        "): " + shown);
  }
  auto text = co_await response->read_all(kMaxReply);
  if (!text) {
    std::string e = "Failed to parse session response: " + text.error().text();
    if (text.error().cause() == base::http::Cause::TooLarge)
      e += ": the reply is larger than " + std::to_string(kMaxReply) + " bytes";
    co_return base::err(std::move(e));
  }
  auto session = read_session_response(*text);
  if (!session)
    co_return base::err("Failed to parse session response: " + response->decode_error().text() +
                        ": " + session.error());
  co_return std::move(*session);
}

asio::awaitable<std::vector<VpnRegion>> fetch_regions(const base::http::Client& client,
                                                      std::string api_base_url) {
  auto request = base::http::Request::get(api_base_url + "/vpn/regions");
  request.with_timeout(kRegionsTimeout);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    config_lg()->warn("Failed to fetch regions: {}, using fallback", response.error().text());
    co_return fallback_regions();
  }
  const auto status = response->status();
  if (status < 200 || status > 299) {
    response->drop();
    config_lg()->warn("Regions API returned HTTP {}, using fallback",
                      base::http::status_text(status));
    co_return fallback_regions();
  }
  auto text = co_await response->read_all(kMaxReply);
  std::optional<std::vector<VpnRegion>> list;
  if (text) list = parse_regions(*text);
  if (!list) {
    config_lg()->warn("API returned empty/invalid regions, using fallback");
    co_return fallback_regions();
  }
  config_lg()->info("Fetched {} VPN regions from API", list->size());
  co_return std::move(*list);
}

std::string encode_path_segment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // '.' too: a segment "." or ".." would be taken as a step in the path.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace zz::vpn
