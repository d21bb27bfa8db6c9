#pragma once
// WgTunnel's start and shutdown for callers on the run time's tasks: both block (the handshake
// wait, the joins), so they run on the blocking pool. The tunnel uses the process's network
// namespace. Link zz_base_runtime to use this header.
#include "base/runtime/runtime.h"
#include "src/vpn/tunnel.h"

namespace zz::vpn {

inline base::runtime::awaitable<base::Result<std::unique_ptr<WgTunnel>>> start_tunnel(
    base::runtime::Runtime& rt, TunnelConfig config, std::optional<std::string> tun_name,
    std::optional<int32_t> tun_fd) {
  auto fn = [config = std::move(config), tun_name = std::move(tun_name), tun_fd]() mutable {
    return WgTunnel::start(std::move(config), std::move(tun_name), tun_fd);
  };
  auto r = co_await rt.spawn_blocking(std::move(fn));
  if (!r.ok()) co_return std::move(r).take_error();
  co_return std::move(*r);
}

inline base::runtime::awaitable<void> shutdown_tunnel(base::runtime::Runtime& rt,
                                                      WgTunnel& tunnel) {
  auto fn = [&tunnel] { tunnel.shutdown(); };
  (void)co_await rt.spawn_blocking(std::move(fn));
}

}  // namespace zz::vpn
