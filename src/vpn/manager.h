#pragma once
// The VPN manager: the life cycle of the node's one VPN connection, its published state and
// the running tunnel.
//
// Locks: `state` (published VpnState) and `tunnel` (the running tunnel) are asynchronous
// read-write locks, never held two at once. Every entry check and the change that follows it
// happen in one hold of the state lock. The tunnel lock stays write-locked across the stale
// tunnel clean-up and across a disconnect's teardown; status reads never take it: they read the
// state and the running tunnel's published counters (`Live`, a plain mutex held for moments),
// so that they answer at once during a connect's or teardown's prompts.
//
// The flows live in files of their own: connect.cpp, teardown.cpp (disconnect, the teardown and
// what it left), status.cpp (counters, health and the network's notice), network.cpp (following
// the physical network while connected), orphan.cpp (the start-up clean-up) and service.cpp
// (the service's requests).
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/result.h"
#include "base/runtime/locked.h"
#include "base/runtime/runtime.h"
#include "base/time/blocking_clock.h"
#include "base/time/time.h"
#include "src/vpn/config.h"
#include "src/vpn/keys.h"
#include "src/vpn/link_watch.h"
#include "src/vpn/platform/linux.h"
#include "src/vpn/regions.h"
#include "src/vpn/session.h"
#include "src/vpn/tunnel.h"

namespace zz::vpn {

enum class VpnConnectionState {
  Disconnected,
  Provisioning,
  Connecting,
  Connected,
  Disconnecting,
  Error
};

// "disconnected", "provisioning"...: the JSON text.
std::string_view json_text(VpnConnectionState s);
// "Disconnected", "Provisioning"...: the form the busy texts insert.
std::string_view display_text(VpnConnectionState s);

struct VpnState {
  VpnConnectionState state = VpnConnectionState::Disconnected;
  std::optional<std::string> region_id;
  std::optional<std::string> region_name;
  std::optional<std::string> endpoint;
  std::optional<base::time::SystemTime> connected_at;
  std::optional<base::time::SystemTime> expires_at;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::optional<std::string> physical_interface;
  bool wg_installed = true;
  // Whether the kill-switch rules may be in place (not part of the page's reply): traffic bound
  // to the physical interface is dropped while they are. True from a successful enable until a
  // removal that is known to have worked, and while the start-up clean-up removes an earlier
  // run's rules.
  bool kill_switch = false;
  // Likewise for the IPv6 block: no IPv6 but through the tunnel while it is in place.
  bool ipv6_block = false;
  // The physical network's own name servers, read when the last connect began, before it
  // changed DNS (not part of the page's reply): split-tunnel lookups go to them.
  std::vector<std::string> physical_dns;
};

// The start of the error text of a teardown or clean-up that could not remove everything: the
// network may be blocked until it completes, and a disconnect runs it again.
inline constexpr std::string_view kCleanupIncomplete = "VPN clean-up incomplete: ";

struct ActiveTunnel {
  std::unique_ptr<WgTunnel> tunnel;
  IpAddr server_ip;
};

// What a teardown whose prompt was refused left on the host (or a failed connect could not take
// back, or an earlier run left); the next disconnect or connect removes it.
struct Leftover {
  std::string tun_name;
  std::optional<IpAddr> server_ip;
};

struct TunnelSlot {
  std::optional<ActiveTunnel> active;
  std::optional<Leftover> leftover;
};

struct VpnEnv {
  base::runtime::Runtime* runtime = nullptr;
  std::string api_base_url;  // no trailing slash
  std::shared_ptr<base::time::Clock> clock;
  // The handshake wait of the tunnel's start (25 s), on the blocking pool.
  base::time::BlockingClock* tunnel_clock = &base::time::system_blocking_clock();
  std::shared_ptr<platform::LinuxPlatform> platform;
  std::shared_ptr<EndpointResolver> resolver;
  // Production: pkexec, resolvectl, getaddrinfo and the system clocks.
  static VpnEnv system(base::runtime::Runtime& runtime, std::string api_base_url);
};

// A tunnel whose data has waited this long for any answer from the server is going dead: the
// keepalive and rekey time-outs after which the protocol itself starts a new handshake.
inline constexpr std::chrono::seconds kSilentNotice{15};
// ... and past this, with three more handshake attempts unanswered, it is dead.
inline constexpr std::chrono::seconds kSilentDead{30};
inline constexpr std::string_view kNoticeNetworkGone =
    "The network connection is gone; the VPN resumes when it returns.";
// "The VPN server has not answered for N seconds."
std::string silent_notice(uint64_t seconds);

// How the running tunnel fares, beside its counters: whether the way to the server outside the
// tunnel is there, and since when.
struct NetworkView {
  bool gone = false;
  // When the network last came back; waiting before it does not count against the server.
  std::optional<base::time::MonoTime> back_at;
};

struct TunnelHealth {
  bool healthy = true;
  std::optional<std::string> notice;  // one sentence for the user, or none
};
// The running tunnel's health at `now`: unhealthy for failed packet tasks, for 50 packets or
// more sent after the handshake with none received, and for data that waited kSilentDead for
// any answer; the notice says what the user is waiting for. While the network is gone nothing
// is the server's fault: healthy, with the network's notice.
TunnelHealth assess_tunnel(const TunnelCounters& c, const NetworkView& network,
                           base::time::MonoTime now);

inline constexpr std::chrono::seconds kSessionTimeout{15};
inline constexpr std::chrono::seconds kRevokeTimeout{5};
inline constexpr std::chrono::seconds kRegionsTimeout{5};
inline constexpr std::size_t kMaxReply = 1 << 20;
inline constexpr std::size_t kMaxErrorReply = 64 << 10;

class VpnManager {
 public:
  // Looks up the physical interface; cannot fail. Throws std::invalid_argument for a missing
  // piece of the environment.
  explicit VpnManager(VpnEnv env);
  // Runs no teardown: a live connection's device, routes and rules stay for the next start-up
  // to remove. Its tunnel's packet threads are stopped and waited for (5 seconds at most each),
  // so that none of them outlives what it uses.
  ~VpnManager();
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  asio::awaitable<VpnState> get_state() const;
  const std::shared_ptr<base::runtime::Locked<VpnState>>& state_handle() const { return state_; }

  asio::awaitable<base::Result<void>> connect(std::string region_id,
                                              const base::http::Client& client);
  asio::awaitable<base::Result<void>> disconnect(const base::http::Client& client);

  asio::awaitable<std::optional<TunnelStatsSnapshot>> get_tunnel_stats() const;
  asio::awaitable<bool> is_session_expired() const;
  asio::awaitable<bool> is_tunnel_healthy() const;
  // The running tunnel's counters, shared with its packet tasks; null without a tunnel.
  asio::awaitable<std::shared_ptr<TunnelCounters>> tunnel_counters() const;
  // The running tunnel's notice for the user (assess_tunnel), none without a tunnel.
  asio::awaitable<std::optional<std::string>> tunnel_notice() const;
  // What the network watch knows now.
  NetworkView network_view() const;

  // At start-up: what an earlier run left (found from the system: device, routes, rules; and
  // from the session file it kept) is removed with the elevated teardown, and its session is
  // revoked. One that cannot finish leaves the state in Error with kCleanupIncomplete, the
  // session file kept for the next try.
  asio::awaitable<void> cleanup_orphan_tunnel(const base::http::Client& client);

  // Before the process ends: waits for a connect or disconnect under way, then tears a live
  // connection down. The caller bounds the time.
  asio::awaitable<void> disconnect_for_exit(const base::http::Client& client);

  const VpnEnv& env() const { return env_; }

 private:
  // What a teardown removed and what may remain.
  struct Teardown {
    base::Result<void> result;
    bool kill_switch = false;
    bool ipv6_block = false;
  };
  // What a connect has added to the host so far, in order; a failed connect takes each back
  // with its one undo, in reverse.
  enum class Added { SessionFiles, Device, Tunnel, Routes, Ipv6Block };
  struct ConnectWork {
    std::string name;
    std::optional<IpAddr> server;
    std::unique_ptr<WgTunnel> tunnel;
    std::vector<Added> added;
  };

  asio::awaitable<base::Result<void>> connect_steps(std::string region_id,
                                                    const base::http::Client& client);
  // Takes back what the failed connect added, then publishes the failure; the session is
  // revoked first when the service handed one out.
  asio::awaitable<base::Result<void>> fail_connect(const base::http::Client& client,
                                                   ConnectWork& work,
                                                   std::optional<std::string> session_id,
                                                   std::string text);
  // True when every undo worked.
  asio::awaitable<bool> undo(ConnectWork& work);
  // Publishes the error, with what may remain of the host's rules.
  asio::awaitable<base::Result<void>> fail(std::string text, bool ipv6_block = false,
                                           bool kill_switch = false);
  asio::awaitable<base::Result<void>> destroy_tun(std::string name);
  asio::awaitable<void> shutdown(WgTunnel& tunnel);
  // Removes the slot's tunnel or leftover from the host, then reads the host to see what stayed.
  asio::awaitable<Teardown> teardown_slot(TunnelSlot& slot);
  asio::awaitable<std::optional<std::string>> physical_interface() const;
  asio::awaitable<void> revoke_session(const base::http::Client& client, std::string session_id);

  // What status reads without the tunnel slot's lock: the running tunnel's counters, the
  // network's state, and the watch that follows it. Published when the tunnel goes into the
  // slot, cleared before a teardown starts.
  struct Live {
    mutable std::mutex mutex;
    std::shared_ptr<TunnelCounters> counters;
    WgTunnel* tunnel = nullptr;  // owned by the slot; cleared before the slot lets it go
    NetworkView network;
    std::weak_ptr<LinkWatch> watch;
    uint64_t generation = 0;  // counts publications and clearings
  };
  void publish_live(WgTunnel& tunnel);
  void clear_live();
  // Follows the physical interface while connected: the notice, the host route, a nudge.
  void watch_network(std::string phys, IpAddr server);

  VpnEnv env_;
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  std::shared_ptr<base::runtime::Locked<VpnState>> state_;
  std::shared_ptr<base::runtime::Locked<std::optional<std::string>>> token_;
  std::shared_ptr<base::runtime::Locked<TunnelSlot>> tunnel_;
};

// False for a tunnel whose packet tasks failed, and for one that has sent 50 packets or more
// after its handshake without receiving one.
bool tunnel_healthy(const TunnelCounters& c);

// POST /session.
asio::awaitable<base::Result<SessionResponse>> provision_session(const base::http::Client& client,
                                                                 std::string api_base_url,
                                                                 std::string region_id,
                                                                 std::string public_key,
                                                                 std::optional<std::string> token);

// GET /vpn/regions, or the built-in list; never empty, never fails.
asio::awaitable<std::vector<VpnRegion>> fetch_regions(const base::http::Client& client,
                                                      std::string api_base_url);

// The session id as one path segment: every byte but unreserved ones percent-encoded.
std::string encode_path_segment(std::string_view s);

}  // namespace zz::vpn
