/*
 * Holds one process-wide set of limits for each direction and logs the refusals they admit.
 */
#include "wireguard/device/logging.h"

namespace wg::device {

RefusalLimits& decapsulate_refusals() {
  static RefusalLimits limits;
  return limits;
}

RefusalLimits& encapsulate_refusals() {
  static RefusalLimits limits;
  return limits;
}

void log_refusal(RefusalLimits& limits, std::string_view what, wg::Error error) {
  auto log = base::log::get(kTunnelTarget);
  // Tested first, so that a line the level would drop uses up no turn.
  if (!log->should_log(spdlog::level::warn)) return;
  if (auto held = limits.admit(error))
    log->warn("{}: {}{}", what, wg::error_name(error), base::log::suppressed_note(*held));
}

}  // namespace wg::device
