#pragma once
// Time as the engine sees it: a monotonic clock that keeps counting while the machine sleeps
// (timers must expire across a suspend) and the wall clock for handshake timestamps.
#include <chrono>
#include <cstdint>

namespace wg {

using Duration = std::chrono::nanoseconds;
// Monotonic instant, nanoseconds since an arbitrary origin.
using Instant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Wall time since the Unix epoch.
  virtual Duration wall() const = 0;
};

// CLOCK_BOOTTIME and CLOCK_REALTIME.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  Duration wall() const override;
  static SystemClock& instance();
};

}  // namespace wg
