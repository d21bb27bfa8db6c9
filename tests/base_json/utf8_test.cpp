/*
 * Checks two text helpers with tables of raw bytes: one repairs and validates UTF-8, the other
 * builds a quoted, escaped form for display. Non-ASCII input is spelled as byte escapes, so the
 * cases don't depend on the source encoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"

namespace {

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::string r = "\xef\xbf\xbd";
  struct C {
    std::string in;
    std::string out;
    bool valid;
  };
  // A cut-off but well-begun sequence collapses to one replacement: E2 82 gives one. ED A0 80
  // gives three, because A0 may not follow ED and so no two of its bytes belong together. Literals
  // are split after an escape where the next letter would be read as another hex digit.
  const C cases[] = {
      {"plain", "plain", true},
      {"a\x80"
       "b",
       "a" + r + "b", false},
      {"\xe2\x82", r, false},
      {"\xe2\x82z", r + "z", false},
      {"\xf0\x9f\x98", r, false},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"\xed\xa0\x80", r + r + r, false},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", true},
      {"\xc0\xaf", r + r, false},
      {"\xe0\x80\x80", r + r + r, false},
      {"\xf4\x90\x80\x80", r + r + r + r, false},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},
      {"\xf5\xff", r + r, false},
      {"\xc3\xa9\xc3", "\xc3\xa9" + r, false},
      {std::string("\0", 1), std::string("\0", 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(base::json::is_utf8(c.in), c.valid) << c.in;
  }
}

TEST(Utf8, DebugQuote) {
  struct C {
    std::string in;
    const char* out;
  };
  // The explicit length 8 keeps the NUL and the quote after it in the string.
  const C cases[] = {
      {"/home/u/.ziveve/agent.json", "\"/home/u/.ziveve/agent.json\""},
      {std::string("a\"\\\t\r\n\0'", 8), "\"a\\\"\\\\\\t\\r\\n\\0'\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc3\xa9 \xd0\x96", "\"\xc3\xa9 \xd0\x96\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"\xe2\x80\x8b\xc2\xa0", "\"\\u{200b}\\u{a0}\""},
      {"\xff"
       "a",
       "\"\\xffa\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::debug_quote(c.in), c.out) << c.in;
}

}  // namespace
