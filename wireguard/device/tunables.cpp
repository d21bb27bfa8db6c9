#include "wireguard/device/tunables.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

namespace wg::device {
namespace {

// A count the environment sets within [lo, hi], or none.
std::optional<size_t> count_from_env(const char* name, long lo, long hi) {
  const char* env = std::getenv(name);
  if (!env) return std::nullopt;
  const long n = std::strtol(env, nullptr, 10);
  if (n < lo || n > hi) return std::nullopt;
  return static_cast<size_t>(n);
}

size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t crypto_workers() {
  // Two of the cores for the reading and the sending threads of each direction, about a quarter
  // of the rest for each direction's cryptography; none on a small machine, where the sending
  // thread seals or opens by itself.
  if (auto n = count_from_env("ZZ_TUNNEL_WORKERS", 0, 16)) return *n;
  if (cores() <= 2) return 0;
  return std::clamp<size_t>(cores() / 4, 1, 4);
}

size_t tun_queues() {
  if (auto n = count_from_env("ZZ_TUNNEL_QUEUES", 1, 16)) return *n;
  if (cores() <= 2) return 1;
  return std::clamp<size_t>(cores() / 2, 2, 4);
}

}  // namespace wg::device
