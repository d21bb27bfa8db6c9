#pragma once
// What the manager's flows (manager.cpp, connect.cpp, teardown.cpp, status.cpp, network.cpp,
// orphan.cpp, service.cpp) share: the log targets and the way a blocking platform step runs.
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "src/vpn/manager.h"

namespace zz::vpn::detail {

inline auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::vpn");
}
inline auto config_lg() {
  return base::log::get("vavezu_zorov_edo_zoz::vpn::config");
}

// Runs a blocking platform step on the blocking pool.
template <class F>
asio::awaitable<base::Result<void>> blocking(base::runtime::Runtime& rt, F fn) {
  auto r = co_await rt.spawn_blocking(std::move(fn));
  if (!r.ok()) co_return base::err("Task join error: " + r.error());
  co_return std::move(*r);
}

inline std::string incomplete(std::string_view cause) {
  return std::string(kCleanupIncomplete) + std::string(cause);
}

}  // namespace zz::vpn::detail
