/*
 * Checks the conversion between instants and RFC 3339 text in both directions, and the cut to
 * whole Unix seconds. Tables pair each text with an instant built from calendar fields, so the
 * expected side relies on neither the parser nor the formatter. An instant keeps no offset:
 * parsing folds it into UTC, and the formatted texts end in +00:00.
 */
#include <gtest/gtest.h>

#include "base/time/time.h"

namespace {

using namespace std::chrono;
using base::time::format_rfc3339;
using base::time::parse_rfc3339;
using base::time::SystemTime;

// Takes UTC fields and does not check them, so callers must pass a real date. ns counts forward
// even before 1970: the last second of 1969 with 250000000 is 0.75 s before the epoch.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 500000000 ns gives .500,
// 120000 ns gives .000120 and 1 ns needs all nine.
TEST(Rfc3339, Formats) {
  struct Case {
    SystemTime t;
    const char* text;
  } cases[] = {
      {at(2026, 3, 1, 12, 0, 0), "2026-03-01T12:00:00+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 500000000), "2026-03-01T12:00:00.500+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 1000000), "2026-03-01T12:00:00.001+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 120000), "2026-03-01T12:00:00.000120+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 1000), "2026-03-01T12:00:00.000001+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 1), "2026-03-01T12:00:00.000000001+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 123456789), "2026-03-01T12:00:00.123456789+00:00"},
      {at(2026, 3, 1, 12, 0, 0, 999999999), "2026-03-01T12:00:00.999999999+00:00"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59+00:00"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 250000000), "1969-12-31T23:59:59.250+00:00"},
      {at(2200, 12, 31, 23, 59, 59), "2200-12-31T23:59:59+00:00"},
  };
  for (auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text);
}

// The offset is subtracted: 14:30 at +02:30 and 01:00 at -11:00 are both 12:00 UTC, and the date
// or year may change with it. A tenth fraction digit is accepted, though nothing finer than a
// nanosecond is kept.
TEST(Rfc3339, ParsesAndNormalisesToUtc) {
  struct Case {
    const char* text;
    SystemTime t;
  } cases[] = {
      {"2026-03-01T12:00:00Z", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01t12:00:00z", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T12:00:00+00:00", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T14:30:00+02:30", at(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T01:00:00-11:00", at(2026, 3, 1, 12, 0, 0)},
      {"2026-01-01T00:30:00+01:00", at(2025, 12, 31, 23, 30, 0)},
      {"2026-03-01T12:00:00.5Z", at(2026, 3, 1, 12, 0, 0, 500000000)},
      {"2026-03-01T12:00:00.123456789Z", at(2026, 3, 1, 12, 0, 0, 123456789)},
      {"2026-03-01T12:00:00.1234567891Z", at(2026, 3, 1, 12, 0, 0, 123456789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.t) << c.text;
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "2026-03-01",
      "2026-03-01T12:00:00",   // no offset
      "2026-03-01 12:00:00Z",  // blank instead of T
      "2026-3-01T12:00:00Z",
      "2026-03-01T12:00Z",
      "2026-02-30T12:00:00Z",  // no such day
      "2025-02-29T12:00:00Z",  // not a leap year
      "2026-13-01T12:00:00Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T12:60:00Z",
      "2026-03-01T12:00:61Z",
      "2026-03-01T12:00:00.Z",  // empty fraction
      "2026-03-01T12:00:00+0200",
      "2026-03-01T12:00:00+24:00",
      "2026-03-01T12:00:00Z ",  // trailing
      "x2026-03-01T12:00:00Z",
      "9999-12-31T23:59:59Z",  // beyond what nanosecond time holds
  };
  // The last text is well formed, but its nanosecond count does not fit in 64 bits; it must fail
  // and not wrap round to another instant.
  for (auto* b : bad) EXPECT_FALSE(parse_rfc3339(b).ok()) << b;
}

TEST(Rfc3339, RoundTripsWhatItWrites) {
  // These values reach every fraction width: none, nine, six, three and nine digits.
  for (long long ns : {0LL, 1LL, 1000LL, 1000000LL, 987654321LL}) {
    auto t = at(2031, 7, 15, 8, 9, 10, ns);
    auto r = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, t);
  }
}

TEST(Rfc3339, UnixSecondsRoundTowardsThePast) {
  EXPECT_EQ(base::time::unix_seconds(at(1970, 1, 1, 0, 0, 1, 999999999)), 1);
  // Half a second before the epoch gives -1, where a division that truncates would give 0.
  EXPECT_EQ(base::time::unix_seconds(at(1969, 12, 31, 23, 59, 59, 500000000)), -1);
  EXPECT_EQ(base::time::unix_seconds(at(2026, 1, 1, 0, 0, 0)), 1767225600);
}

}  // namespace
