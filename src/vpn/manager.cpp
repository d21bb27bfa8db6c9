#include "src/vpn/manager.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/fs/fs.h"
#include "base/http/status.h"
#include "base/log/log.h"
#include "base/unicode/unicode.h"
#include "src/vpn/tunnel_async.h"

namespace zz::vpn {
namespace {

using base::Result;
using Clock = base::time::Clock;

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

bool retryable(const std::string& e) {
  return e.find("handshake") != std::string::npos || e.find("timed out") != std::string::npos;
}

// The server address of the session file an earlier run left, when its endpoint is a literal.
std::optional<IpAddr> leftover_server(const std::filesystem::path& session_file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(session_file, ec)) return std::nullopt;
  std::ifstream in(session_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > kMaxReply) return std::nullopt;
  auto s = read_session_response(text);
  if (!s) return std::nullopt;
  auto a = parse_socket_addr(s->wg.endpoint);
  if (!a || !a->ip.is_v4()) return std::nullopt;
  return a->ip;
}

bool tun_device_exists(const char* name) {
  auto r = platform::run_process({"ip", "-o", "link", "show", "dev", name});
  return r && r->ok();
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
      token_(std::make_shared<state::Locked<std::optional<std::string>>>()),
      tunnel_(std::make_shared<state::Locked<TunnelSlot>>()) {
  if (!env_.runtime) throw std::invalid_argument("VPN manager without a run time");
  if (!env_.clock) throw std::invalid_argument("VPN manager without a clock");
  if (!env_.tunnel_clock) throw std::invalid_argument("VPN manager without a tunnel clock");
  if (!env_.platform) throw std::invalid_argument("VPN manager without platform operations");
  if (!env_.resolver) throw std::invalid_argument("VPN manager without a resolver");
  VpnState s;
  s.physical_interface = platform::physical_interface();
  state_ = std::make_shared<state::Locked<VpnState>>(std::move(s));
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

asio::awaitable<Result<void>> VpnManager::fail(std::string text) {
  auto w = co_await state_->write();
  w->state = VpnConnectionState::Error;
  w->error = text;
  co_return base::err(std::move(text));
}

asio::awaitable<Result<void>> VpnManager::fail_provisioned(const base::http::Client& client,
                                                           std::string session_id,
                                                           std::string text) {
  co_await revoke_session(client, std::move(session_id));
  co_return co_await fail(std::move(text));
}

asio::awaitable<void> VpnManager::shutdown(WgTunnel& tunnel) {
  co_await shutdown_tunnel(*env_.runtime, tunnel);
}

asio::awaitable<Result<void>> VpnManager::teardown_all(std::string name,
                                                       std::optional<IpAddr> server) {
  auto p = env_.platform;
  auto ks_fn = [p] { return p->disable_kill_switch(); };
  auto ks = co_await blocking(*env_.runtime, std::move(ks_fn));
  auto v6_fn = [p] { return p->unblock_ipv6(); };
  auto v6 = co_await blocking(*env_.runtime, std::move(v6_fn));
  auto rt_fn = [p, name, server] { return p->teardown_routes(name, server); };
  auto routes = co_await blocking(*env_.runtime, std::move(rt_fn));
  if (!routes) co_return routes;
  if (!ks) co_return ks;
  co_return v6;
}

asio::awaitable<Result<void>> VpnManager::destroy_tun(std::string name) {
  auto p = env_.platform;
  auto fn = [p, name] { return p->destroy_tun_device(name); };
  co_return co_await blocking(*env_.runtime, std::move(fn));
}

asio::awaitable<Result<void>> VpnManager::teardown_slot(TunnelSlot& slot) {
  Result<void> result;
  if (slot.active) {
    ActiveTunnel t = std::move(*slot.active);
    slot.active.reset();
    const std::string name = t.tunnel->device_name();
    result = co_await teardown_all(name, t.server_ip);
    co_await shutdown(*t.tunnel);
    if (t.tun_precreated) {
      auto d = co_await destroy_tun(name);
      if (result && !d) result = std::move(d);
    }
    t.tunnel.reset();
    if (!result) slot.leftover = Leftover{name, t.server_ip};
  } else if (slot.leftover) {
    Leftover left = std::move(*slot.leftover);
    slot.leftover.reset();
    result = co_await teardown_all(left.tun_name, left.server_ip);
    auto d = co_await destroy_tun(left.tun_name);
    if (result && !d) result = std::move(d);
    if (!result) slot.leftover = std::move(left);
  }
  co_return result;
}

asio::awaitable<Result<void>> VpnManager::connect(std::string region_id,
                                                  const base::http::Client& client) {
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
        break;
    }
  }
  co_return co_await connect_steps(std::move(region_id), client);
}

asio::awaitable<Result<void>> VpnManager::connect_steps(std::string region_id,
                                                        const base::http::Client& client) {
  auto& rt = *env_.runtime;
  // What the old tunnel left is kept when its teardown fails: the next connect or disconnect
  // tries again, and this one stops before it adds a second set of routes and rules.
  std::optional<std::string> stale_error;
  {
    auto slot = co_await tunnel_->write();
    if (slot->active || slot->leftover) {
      lg()->warn("Found stale tunnel from previous connection, forcing cleanup");
      auto cleared = co_await teardown_slot(*slot);
      if (!cleared) stale_error = cleared.error();
    }
  }
  if (stale_error)
    co_return co_await fail("Cannot remove the previous connection's tunnel: " + *stale_error);

  const std::optional<std::string> phys = platform::physical_interface();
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
  if (auto saved = save_session(*session); !saved)
    co_return co_await fail_provisioned(client, session_id, saved.error());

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
  if (!config) {
    cleanup_session();
    co_return co_await fail_provisioned(client, session_id, config.error());
  }
  const std::vector<IpAddr> dns = select_ipv4_dns(config->dns_servers);
  const IpAddr server = config->endpoint.ip;
  const uint16_t port = config->endpoint.port;
  const platform::ClientAddress address{config->address, config->prefix_len};

  {
    auto w = co_await state_->write();
    w->state = VpnConnectionState::Connecting;
  }

  const std::string name = platform::kTunName;
  auto p = env_.platform;
  auto create_fn = [p, name] { return p->create_tun_device(name); };
  if (auto made = co_await blocking(rt, std::move(create_fn)); !made) {
    cleanup_session();
    co_return co_await fail_provisioned(client, session_id, made.error());
  }

  auto* tclock = env_.tunnel_clock;
  auto start_once = [this, tclock,
                     name](TunnelConfig c) -> asio::awaitable<Result<std::unique_ptr<WgTunnel>>> {
    auto fn = [c = std::move(c), tclock, name]() mutable {
      return WgTunnel::start(std::move(c), name, std::nullopt, *tclock);
    };
    auto r = co_await env_.runtime->spawn_blocking(std::move(fn));
    if (!r.ok()) co_return base::err("Task join error: " + r.error());
    co_return std::move(*r);
  };
  TunnelConfig first = *config;
  auto started = co_await start_once(std::move(first));
  if (!started && retryable(started.error())) {
    lg()->warn("Handshake failed, retrying once: {}", started.error());
    co_await env_.clock->sleep(std::chrono::seconds(1));
    TunnelConfig second = *config;
    started = co_await start_once(std::move(second));
  }
  if (!started) {
    (void)co_await destroy_tun(name);
    cleanup_session();
    co_return co_await fail_provisioned(client, session_id, started.error());
  }
  std::unique_ptr<WgTunnel> tunnel = std::move(*started);

  auto routes_fn = [p, name, address, server, dns] {
    return p->setup_routes(name, address, platform::kTunMtu, server, dns);
  };
  if (auto routed = co_await blocking(rt, std::move(routes_fn)); !routed) {
    co_await shutdown(*tunnel);
    (void)co_await destroy_tun(name);
    cleanup_session();
    tunnel.reset();
    co_return co_await fail_provisioned(client, session_id, routed.error());
  }

  // IPv6 would otherwise leave beside the tunnel in the clear.
  auto v6_fn = [p] { return p->block_ipv6(); };
  if (auto blocked = co_await blocking(rt, std::move(v6_fn)); !blocked) {
    auto undo_fn = [p, name, server] { return p->teardown_routes(name, server); };
    (void)co_await blocking(rt, std::move(undo_fn));
    co_await shutdown(*tunnel);
    (void)co_await destroy_tun(name);
    cleanup_session();
    tunnel.reset();
    co_return co_await fail_provisioned(client, session_id, blocked.error());
  }

  bool kill_switch = false;
  if (phys) {
    auto ks_fn = [p, name, phys, server, port] {
      return p->enable_kill_switch(name, *phys, server, port);
    };
    auto ks = co_await blocking(rt, std::move(ks_fn));
    if (!ks)
      lg()->warn("Kill switch not enabled: {}", ks.error());
    else
      kill_switch = true;
  }

  {
    auto slot = co_await tunnel_->write();
    slot->active = ActiveTunnel{std::move(tunnel), server, true};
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
  Result<void> teardown;
  {
    auto slot = co_await tunnel_->write();
    teardown = co_await teardown_slot(*slot);
  }
  if (session_id) co_await revoke_session(client, *session_id);
  cleanup_session();
  {
    auto w = co_await state_->write();
    if (teardown) {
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
      w->error = teardown.error();
    }
    w->kill_switch = false;
    w->physical_interface = platform::physical_interface();
  }
  co_return teardown;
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

asio::awaitable<void> VpnManager::cleanup_orphan_tunnel() {
  auto slot = co_await tunnel_->write();
  const auto session_file = vpn_session_path();
  const bool file = base::fs::exists(session_file);
  const bool device = tun_device_exists(platform::kTunName);
  if (!file && !device) co_return;
  lg()->warn("Found orphan VPN session from previous run, cleaning up...");
  lg()->info("Removing the kill switch, routes and TUN device of the previous run");
  Leftover left{platform::kTunName, leftover_server(session_file)};
  slot->leftover = left;
  auto done = co_await teardown_slot(*slot);
  if (!done) lg()->warn("Orphan clean-up incomplete: {}", done.error());
  cleanup_session();
  lg()->info("Orphan session cleaned up");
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
