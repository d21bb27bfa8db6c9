#include "wireguard/clock.h"

#include <time.h>

namespace wg {
namespace {
std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

Instant SystemClock::now() const {
  return read(CLOCK_BOOTTIME);
}
Duration SystemClock::wall() const {
  return read(CLOCK_REALTIME);
}
SystemClock& SystemClock::instance() {
  // Never destroyed: packet threads still winding down while the process exits may read it.
  static SystemClock* const c = new SystemClock;
  return *c;
}

}  // namespace wg
