/*
 * Clamps the wall clock's Unix seconds at zero, since a negative count would wrap when made
 * unsigned.
 */
#include "wireguard/device/counters.h"

namespace wg::device {

uint64_t unix_now_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

}  // namespace wg::device
