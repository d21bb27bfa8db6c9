#include "wireguard/device/logging.h"

#include <chrono>

namespace wg::device {

base::log::RateLimit& decapsulate_refusals() {
  static base::log::RateLimit limit(std::chrono::seconds(1));
  return limit;
}

base::log::RateLimit& encapsulate_refusals() {
  static base::log::RateLimit limit(std::chrono::seconds(1));
  return limit;
}

void log_refusal(base::log::RateLimit& limit, std::string_view what, wg::Error error) {
  auto log = base::log::get(kTunnelTarget);
  if (!log->should_log(spdlog::level::debug)) return;
  if (auto held = limit.admit())
    log->debug("{}: {}{}", what, wg::error_name(error), base::log::suppressed_note(*held));
}

}  // namespace wg::device
