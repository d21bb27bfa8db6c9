#include "base/log/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using base::log::RateLimit;

// A table of (time since the start, the answer): one line a second goes out, and the one that
// goes out carries the count of those held back before it.
TEST(RateLimit, OneLineAPeriodWithTheCountHeldBack) {
  struct Case {
    std::chrono::milliseconds at;
    std::optional<uint64_t> admitted;
    const char* what;
  } cases[] = {
      {0ms, 0, "the first line goes out"},
      {1ms, std::nullopt, "at once after it: held back"},
      {500ms, std::nullopt, "within the period: held back"},
      {999ms, std::nullopt, "just before the period ends: held back"},
      {1000ms, 3, "a period on: out, with the three held back"},
      {1001ms, std::nullopt, "a new period began with that line"},
      {5000ms, 1, "long after: out, with the one held back"},
      {9000ms, 0, "after a quiet period: out, nothing held back"},
  };
  RateLimit limit(1s);
  const RateLimit::Clock::time_point start{};
  for (const Case& c : cases) EXPECT_EQ(limit.admit(start + c.at), c.admitted) << c.what;
}

TEST(RateLimit, EachLimitCountsForItself) {
  RateLimit a(1s), b(1s);
  const RateLimit::Clock::time_point t{};
  EXPECT_EQ(a.admit(t), 0u);
  EXPECT_EQ(a.admit(t), std::nullopt);
  EXPECT_EQ(b.admit(t), 0u);
}

// A reset limit lets the next line out at once, and what was held back before it is not
// counted in that line.
TEST(RateLimit, ResetStartsAfresh) {
  RateLimit limit(1s);
  const RateLimit::Clock::time_point t{};
  EXPECT_EQ(limit.admit(t), 0u);
  EXPECT_EQ(limit.admit(t + 1ms), std::nullopt);
  limit.reset();
  EXPECT_EQ(limit.admit(t + 2ms), 0u);
  EXPECT_EQ(limit.admit(t + 3ms), std::nullopt) << "a new period began with that line";
}

TEST(RateLimit, SuppressedNote) {
  EXPECT_EQ(base::log::suppressed_note(0), "");
  EXPECT_EQ(base::log::suppressed_note(7), " (7 more suppressed)");
}

}  // namespace
