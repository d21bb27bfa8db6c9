#pragma once
// The device's log target, and the rate-limited lines of what a sender outside can cause.
#include <cstring>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/log/rate_limit.h"
#include "wireguard/errors.h"

namespace wg::device {

inline constexpr std::string_view kTunnelTarget = "vavezu_zorov_edo_zoz::vpn::tunnel";

inline std::string sys_error(int e) {
  return std::strerror(e);
}

// Refusals that a sender outside can cause once per datagram or packet (a bad MAC, a replayed
// counter, a packet with no session to take it) are logged at debug, at most one line a second
// of each kind, with the count of those held back, so that nobody can flood the log.
base::log::RateLimit& decapsulate_refusals();
base::log::RateLimit& encapsulate_refusals();
void log_refusal(base::log::RateLimit& limit, std::string_view what, wg::Error error);

}  // namespace wg::device
