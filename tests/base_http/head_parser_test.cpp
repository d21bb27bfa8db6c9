/*
 * Checks head parsing and URL resolution by direct calls, with no server involved. Status lines
 * and redirect targets run through tables whose expected outcome is either a value or an empty
 * optional, which means the input was refused. Header lines go one after another into a single
 * list instead, because a folded line has a meaning only after the line before it.
 */
#include "base/http/head_parser.h"

#include <gtest/gtest.h>

#include "base/http/url.h"

namespace {

using namespace base::http;

TEST(HttpHead, StatusLines) {
  struct Case {
    const char* line;
    bool ok;
    uint16_t status;
    const char* version;
    const char* reason;
  };
  // The status must be exactly three digits, so 2000 and 20 are both refused. A bare major version
  // gains ".0", and the reason and the line ending may be absent.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200, "HTTP/1.1", "OK"},
      {"HTTP/1.0 404 Not Found\r\n", true, 404, "HTTP/1.0", "Not Found"},
      {"HTTP/2 200 \r\n", true, 200, "HTTP/2.0", ""},
      {"HTTP/3 503\r\n", true, 503, "HTTP/3.0", ""},
      {"HTTP/1.1 451 Unavailable For Legal Reasons", true, 451, "HTTP/1.1",
       "Unavailable For Legal Reasons"},
      {"HTTP/1.1 2000 OK\r\n", false, 0, "", ""},
      {"HTTP/1.1 20 OK\r\n", false, 0, "", ""},
      {"HTTP/1.1 abc\r\n", false, 0, "", ""},
      {"HTTP/1.1\r\n", false, 0, "", ""},
      {"ICY 200 OK\r\n", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_status_line(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(got->status, c.status) << c.line;
    EXPECT_EQ(got->version, c.version) << c.line;
    EXPECT_EQ(got->reason, c.reason) << c.line;
  }
}

TEST(HttpHead, HeaderLinesKeepOrderAndFoldContinuations) {
  Headers h;
  for (const char* line :
       {"Content-Type:  text/html \r\n", "X-Empty:\r\n", "no colon here\r\n", "X-Long: first\r\n",
        "\t second\r\n", ": nameless\r\n", "Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n", "\r\n"})
    add_header_line(h, line);
  // Nine lines leave five headers: the one without a colon, the nameless one and the blank one add
  // nothing, and the tabbed one joins X-Long with a single space.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0], (Header{"Content-Type", "text/html"}));
  EXPECT_EQ(h[1], (Header{"X-Empty", ""}));
  EXPECT_EQ(h[2], (Header{"X-Long", "first second"}));
  EXPECT_EQ(h[3], (Header{"Set-Cookie", "a=1"}));
  EXPECT_EQ(h[4], (Header{"Set-Cookie", "b=2"}));
}

TEST(HttpUrl, RedirectTargetsResolveAgainstTheAnsweringUrl) {
  const std::string base = "https://example.org/a/b?x=1";
  struct Case {
    const char* location;
    const char* want;  // nullptr: refused
  };
  // A relative target replaces the last path segment and drops the base's query: "c" against
  // /a/b?x=1 gives /a/c.
  const Case cases[] = {
      {"/c", "https://example.org/c"},
      {"c", "https://example.org/a/c"},
      {"../up", "https://example.org/up"},
      {"//other.example/p", "https://other.example/p"},
      {"http://WWW.Example.ORG:8080", "http://www.example.org:8080/"},
      {"/caf\xc3\xa9", "https://example.org/caf%C3%A9"},
      {"ftp://example.org/f", nullptr},
      {"javascript:alert(1)", nullptr},
      {"/a\r\nSet-Cookie: x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = resolve_location(base, c.location);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.location << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.location;
      EXPECT_EQ(*got, c.want);
    }
  }
  // Port 443 is implied by https, so both spellings match.
  EXPECT_TRUE(same_origin("https://example.org/a", "https://example.org:443/b"));
  EXPECT_FALSE(same_origin("https://example.org/a", "http://example.org/a"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:80/", "http://localhost:80/"));
}

}  // namespace
