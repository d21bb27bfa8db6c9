// What status reads, none of it under the tunnel slot's lock (a connect's or teardown's prompt
// may hold that for as long as the user takes):
//
//   1. publish_live / clear_live: the running tunnel's counters go out with the tunnel into the
//      slot and are taken back before a teardown starts;
//   2. get_tunnel_stats, tunnel_counters: the published counters;
//   3. is_session_expired: the state;
//   4. assess_tunnel, is_tunnel_healthy, tunnel_notice: the counters with the network's state
//      (network.cpp): failed tasks, the packet-count rule, and data that waits for an answer.
#include <string>

#include "src/vpn/manager.h"
#include "src/vpn/manager_steps.h"

namespace zz::vpn {

std::string silent_notice(uint64_t seconds) {
  return "The VPN server has not answered for " + std::to_string(seconds) + " seconds.";
}

void VpnManager::publish_live(WgTunnel& tunnel) {
  std::lock_guard lock(live_->mutex);
  live_->counters = tunnel.counters();
  live_->tunnel = &tunnel;
  live_->network = NetworkView{};
  ++live_->generation;
}

void VpnManager::clear_live() {
  std::weak_ptr<LinkWatch> watch;
  {
    std::lock_guard lock(live_->mutex);
    live_->counters.reset();
    live_->tunnel = nullptr;
    live_->network = NetworkView{};
    ++live_->generation;
    watch = std::move(live_->watch);
  }
  if (auto w = watch.lock()) w->stop();
}

NetworkView VpnManager::network_view() const {
  std::lock_guard lock(live_->mutex);
  return live_->network;
}

asio::awaitable<std::optional<TunnelStatsSnapshot>> VpnManager::get_tunnel_stats() const {
  std::shared_ptr<TunnelCounters> c = co_await tunnel_counters();
  if (!c) co_return std::nullopt;
  const auto now = base::time::unix_seconds(env_.clock->now_utc());
  co_return TunnelStatsSnapshot::of(*c, now < 0 ? 0 : static_cast<uint64_t>(now));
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

TunnelHealth assess_tunnel(const TunnelCounters& c, const NetworkView& network,
                           base::time::MonoTime now) {
  if (c.failed.load()) return {false, std::nullopt};
  if (network.gone) return {true, std::string(kNoticeNetworkGone)};
  if (!tunnel_healthy(c)) return {false, std::nullopt};
  auto waited = std::chrono::milliseconds(c.unanswered_ms.load());
  // What waited while the network was gone is not the server's silence.
  if (network.back_at) {
    const auto since_back = std::chrono::duration_cast<std::chrono::milliseconds>(
        now > *network.back_at ? now - *network.back_at : base::time::Duration::zero());
    waited = std::min(waited, since_back);
  }
  if (waited >= kSilentDead) return {false, std::nullopt};
  if (waited >= kSilentNotice)
    return {true, silent_notice(static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(waited).count()))};
  return {true, std::nullopt};
}

asio::awaitable<bool> VpnManager::is_tunnel_healthy() const {
  std::shared_ptr<TunnelCounters> c;
  NetworkView network;
  {
    std::lock_guard lock(live_->mutex);
    c = live_->counters;
    network = live_->network;
  }
  if (!c) co_return true;
  co_return assess_tunnel(*c, network, env_.clock->now_mono()).healthy;
}

asio::awaitable<std::optional<std::string>> VpnManager::tunnel_notice() const {
  std::shared_ptr<TunnelCounters> c;
  NetworkView network;
  {
    std::lock_guard lock(live_->mutex);
    c = live_->counters;
    network = live_->network;
  }
  if (!c) co_return std::nullopt;
  co_return assess_tunnel(*c, network, env_.clock->now_mono()).notice;
}

asio::awaitable<std::shared_ptr<TunnelCounters>> VpnManager::tunnel_counters() const {
  std::shared_ptr<TunnelCounters> c;
  {
    std::lock_guard lock(live_->mutex);
    c = live_->counters;
  }
  co_return c;
}

}  // namespace zz::vpn
