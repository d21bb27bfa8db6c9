/*
 * Converts between nanosecond time points and RFC 3339 text. Formatting splits the time at
 * midnight into a date and a time of day and appends the fraction separately. Parsing reads fixed
 * positions up to the seconds, then walks the optional fraction and the offset, and returns an
 * Error with a reason at the first field that fails.
 */
#include <cstdio>

#include "base/time/rfc3339.h"

namespace base::time {

using namespace std::chrono;

std::string format_rfc3339(SystemTime t) {
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch
  // gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  long long ns = hms.subseconds().count();
  if (ns != 0) {
    // Tries the coarsest unit first: 500000000 ns gives .500, 250000 ns gives .000250 and 1500 ns
    // gives .000001500.
    if (ns % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
    else if (ns % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

namespace {

// Reads exactly count ASCII digits. It checks the length itself, and out is written only on
// success.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<SystemTime> parse_rfc3339(std::string_view s) {
  auto bad = [&](const char* why) {
    return Error{std::string("invalid RFC 3339 time (") + why + ")"};
  };
  int y, mo, d, h, mi, se;
  // Each length test stands before the index it guards, so short input fails without reading past
  // the end.
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, d))
    return bad("bad date");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return bad("missing T");
  if (!digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, se))
    return bad("bad time");
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days the month lacks, such as 2025-02-29.
  if (!ymd.ok()) return bad("no such date");
  // A leap second written as 60 is refused too.
  if (h > 23 || mi > 59 || se > 59) return bad("time out of range");
  std::size_t pos = 19;
  long long ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Value in nanoseconds of the first fraction digit: .25 gives 200000000 + 50000000. After nine
    // digits the scale is 0.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }
  if (pos >= s.size()) return bad("missing offset");
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad("bad offset");
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("bad offset");
  }
  if (pos != s.size()) return bad("trailing characters");
  // Nanosecond time points span the years 1677 to 2262; keep a day's margin for the offset.
  auto day_count = sys_days(ymd).time_since_epoch().count();
  if (day_count < -106750 || day_count > 106750) return bad("out of range");
  SystemTime t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(ns);
  // Local time minus its offset is UTC: 12:00 at +02:30 has an offset of 150 minutes and gives
  // 09:30.
  return SystemTime(t - minutes(offset_min));
}

std::int64_t unix_seconds(SystemTime t) {
  return floor<seconds>(t).time_since_epoch().count();
}

}  // namespace base::time
