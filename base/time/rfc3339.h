#pragma once
// Time types and RFC 3339 text, without the clocks (no Asio: usable anywhere).
//
//   base::time::format_rfc3339(t)                      // "2026-03-01T12:00:00.500+00:00"
//   base::time::parse_rfc3339("2026-03-01T12:00:00Z")  // Result<SystemTime>, in UTC
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::time {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

// RFC 3339 in UTC with "+00:00"; the fraction has 3, 6 or 9 digits, the fewest that show the
// sub-second part, and is left out when it is zero.
std::string format_rfc3339(SystemTime t);
// Accepts "T" or "t", any number of fraction digits (nanoseconds kept), "Z", "z" or a
// "+hh:mm"/"-hh:mm" offset, and gives the instant in UTC. Years outside 1678..2261 are
// refused (nanosecond time points end there).
Result<SystemTime> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch (rounded towards the past).
std::int64_t unix_seconds(SystemTime t);

}  // namespace base::time
