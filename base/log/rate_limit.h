#pragma once
// A rate limit for log lines a sender outside can cause at will (a refused datagram, a packet
// the engine will not take): at most one line a period per limit, and the line that goes out
// says how many were held back since the one before. Safe to share between threads.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace base::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimit(Clock::duration period) : period_(period) {}

  // Whether a line may go out at `now`: the number of lines held back since the last one that
  // went out, or none when this one is held back too.
  std::optional<uint64_t> admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < period_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    const uint64_t held = held_;
    held_ = 0;
    return held;
  }
  std::optional<uint64_t> admit() { return admit(Clock::now()); }

  // Back to the state of a new limit: the next line goes out, and nothing is counted as held.
  void reset() {
    std::lock_guard lock(mutex_);
    last_.reset();
    held_ = 0;
  }

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  uint64_t held_ = 0;
};

// What a line let through by a RateLimit adds at its end: "" or " (N more suppressed)".
inline std::string suppressed_note(uint64_t held) {
  return held == 0 ? std::string() : " (" + std::to_string(held) + " more suppressed)";
}

}  // namespace base::log
