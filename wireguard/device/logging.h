#pragma once
// The device's log target, and the rate-limited lines of what a sender outside can cause.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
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
// counter, a packet with no session to take it) are warnings, but at most one line a second of
// each kind of error in each direction, with the count of those held back, so that nobody can
// flood the log and a flood of one kind never hides another.
class RefusalLimits {
 public:
  using Clock = base::log::RateLimit::Clock;
  using Now = Clock::time_point (*)();

  std::optional<uint64_t> admit(wg::Error error) {
    const auto i = static_cast<size_t>(error);
    if (i >= limits_.size()) return std::nullopt;
    return limits_[i].limit.admit(now_.load()());
  }
  // For tests: every kind starts afresh, and the time comes from `now` (the steady clock when
  // null).
  void reset(Now now = nullptr) {
    for (auto& l : limits_) l.limit.reset();
    now_.store(now ? now : &steady_now);
  }

 private:
  struct Kind {
    base::log::RateLimit limit{std::chrono::seconds(1)};
  };
  // One limit for each value of wg::Error (InvalidPublicKey is the last).
  std::array<Kind, static_cast<size_t>(wg::Error::InvalidPublicKey) + 1> limits_;
  static Clock::time_point steady_now() { return Clock::now(); }
  std::atomic<Now> now_{&steady_now};
};

RefusalLimits& decapsulate_refusals();
RefusalLimits& encapsulate_refusals();
void log_refusal(RefusalLimits& limits, std::string_view what, wg::Error error);

}  // namespace wg::device
