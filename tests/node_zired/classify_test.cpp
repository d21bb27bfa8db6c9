// Classification rows over reported outcomes, for a free and a non-free country.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "src/zired/classify.h"

namespace zz::zired::engine {
namespace {

// A result as it stands before anything is classified: only the domain and its https URL are set,
// so whatever else a test finds in it came from the function under test or from the test itself.
ZiredResult fresh(std::string domain = "cnn.com") {
  ZiredResult r;
  r.domain = domain;
  r.target_url = "https://" + domain;
  return r;
}

// The four fields that make up a verdict, in the order the rows below list them in braces. An
// empty optional is a demand too: the field must not be set.
struct Want {
  std::optional<std::string> error_type;
  bool blocked;
  std::optional<std::string> block_type;
  double confidence;
};

// Failures are reported at these lines and not at the caller's, so the loops set a SCOPED_TRACE to
// show which row went wrong.
void expect(const ZiredResult& r, const Want& w) {
  EXPECT_EQ(r.error_type, w.error_type);
  EXPECT_EQ(r.is_blocked, w.blocked);
  EXPECT_EQ(r.block_type, w.block_type);
  EXPECT_DOUBLE_EQ(r.confidence, w.confidence);
}

// The country's freedom matters for a time-out only: the same silence is unblocked at 0.15 in a
// free country and blocked at 0.7 elsewhere. A name reported as missing is blocked at 0.9 in both.
TEST(ClassifyLookup, Rows) {
  using K = LookupOutcome::Kind;
  struct Case {
    const char* name;
    LookupOutcome lookup;
    bool free;
    Want want;
    std::string detail;
  };
  // This resolver text must reach error_detail unchanged, while a time-out replaces the text it is
  // given ("x") with a fixed sentence and an unreachable server puts a prefix before it.
  const std::string nx = "failed to lookup address information: Name or service not known";
  const std::vector<Case> cases = {
      {"timeout, free",
       {K::TimedOut, {}, "x"},
       true,
       {"dns_timeout", false, "dns-timeout", 0.15},
       "DNS resolution timed out"},
      {"timeout, not free",
       {K::TimedOut, {}, "x"},
       false,
       {"dns_timeout", true, "dns-timeout", 0.7},
       "DNS resolution timed out"},
      {"nxdomain, free", {K::Failed, {}, nx}, true, {"dns_failure", true, "dns-nxdomain", 0.9}, nx},
      {"nxdomain, not free",
       {K::Failed, {}, nx},
       false,
       {"dns_failure", true, "dns-nxdomain", 0.9},
       nx},
      {"no address",
       {K::Resolved, {}, ""},
       false,
       {"dns_failure", true, "dns-nxdomain", 0.9},
       "No addresses returned"},
      // No name server could be reached: nothing was asked, so nothing is blocked.
      {"no name server reachable",
       {K::Unreachable, {}, "x"},
       false,
       {"dns_failure", false, std::nullopt, 0.0},
       "No name server reachable: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fresh();
    // False means that the lookup gave no address to go on with; a Resolved outcome with an empty
    // list counts as such a failure too.
    EXPECT_FALSE(classify_lookup(r, c.lookup, c.free));
    expect(r, c.want);
    EXPECT_EQ(r.error_detail, c.detail);
    EXPECT_FALSE(r.dns_resolved);
    EXPECT_EQ(r.no_network, c.lookup.kind == K::Unreachable);
  }
  // With several addresses the first one is recorded as it came, here the IPv6 one, and a lookup
  // that succeeds leaves no error or block behind.
  auto r = fresh();
  EXPECT_TRUE(classify_lookup(r, {K::Resolved, {"::1", "127.0.0.1"}, ""}, false));
  EXPECT_EQ(r.dns_resolved, "::1");
  EXPECT_FALSE(r.error_type);
  EXPECT_FALSE(r.is_blocked);
}

TEST(ClassifyRequestFailure, RowsByCause) {
  using C = FailureCause;
  struct Case {
    C cause;
    bool free;
    Want want;
  };
  // Timeout is the one cause listed for both kinds of country, because its verdict depends on it:
  // 0.15 and not blocked, or 0.6 and blocked. OtherConnect shares the labels of Refused but has
  // the lower confidence, 0.7 against 0.85, as the cause is less certain.
  const std::vector<Case> cases = {
      {C::Refused, true, {"connection_refused", true, "tcp-refused", 0.85}},
      {C::Reset, false, {"connection_reset", true, "tcp-reset", 0.9}},
      {C::OtherConnect, false, {"connection_refused", true, "tcp-refused", 0.7}},
      {C::Timeout, true, {"tcp_timeout", false, "tcp-timeout", 0.15}},
      {C::Timeout, false, {"tcp_timeout", true, "tcp-timeout", 0.6}},
      {C::Certificate, true, {"ssl_error", true, "tls-cert-invalid", 0.75}},
      {C::Tls, false, {"ssl_error", true, "tls-reset", 0.8}},
      {C::NameLookup, true, {"dns_failure", true, "dns-nxdomain", 0.9}},
      // Our own network failing is no measurement of the site.
      {C::Local, false, {"http_error", false, std::nullopt, 0.0}},
      {C::Other, false, {"http_error", false, std::nullopt, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    auto r = fresh();
    // The client's message must come through as error_detail for each cause, so the verdict rests
    // on the cause and not on the wording.
    const std::string text = "error sending request for url (https://cnn.com/)";
    classify_request_failure(r, {c.cause, text}, c.free);
    expect(r, c.want);
    EXPECT_EQ(r.error_detail, text);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.http_status);
  }
}

// The same client cause can mean different things before and after the connection stands: Reset
// while connecting stays Reset, but later it becomes Other, which the rows above treat as no
// block.
TEST(FailureCause, FromTheClientsPhaseAndCause) {
  using base::http::Cause;
  using base::http::Error;
  using base::http::ErrorKind;
  struct Case {
    Cause cause;
    bool connect;
    FailureCause want;
  };
  const std::vector<Case> cases = {
      {Cause::Refused, true, FailureCause::Refused},
      {Cause::Reset, true, FailureCause::Reset},
      {Cause::Certificate, true, FailureCause::Certificate},
      {Cause::Tls, true, FailureCause::Tls},
      {Cause::Unreachable, true, FailureCause::Local},
      {Cause::Bind, true, FailureCause::Local},
      {Cause::Other, true, FailureCause::OtherConnect},
      // A host the client could not resolve is a name failure, never a refused connection.
      {Cause::NameResolution, true, FailureCause::NameLookup},
      {Cause::TimedOut, false, FailureCause::Timeout},
      // After the connection: only TLS failures keep their own rows.
      {Cause::Certificate, false, FailureCause::Certificate},
      {Cause::Tls, false, FailureCause::Tls},
      {Cause::Reset, false, FailureCause::Other},
      {Cause::Other, false, FailureCause::Other},
  };
  for (const auto& c : cases) {
    // Certificate, Tls, Reset and Other occur once per phase, so the trace adds the phase to tell
    // the two rows apart.
    SCOPED_TRACE(std::string(base::http::cause_name(c.cause)) + (c.connect ? " connect" : ""));
    Error e(ErrorKind::Request, "https://cnn.com/", c.cause);
    e.with_connect(c.connect);
    EXPECT_EQ(failure_cause(e), c.want);
  }
}

// For a name the HTTP client could not resolve, the outcome of another lookup sets the verdict.
// The client's own message stays as the detail except for a time-out or an unreachable name
// server, which bring their own text.
TEST(ClassifyClientLookup, TheProbesResolverDecidesTheRow) {
  using K = LookupOutcome::Kind;
  const std::string text = "error sending request for url (https://web.cnn.com/)";
  struct Case {
    const char* name;
    LookupOutcome again;
    bool free;
    Want want;
    std::string detail;
    bool no_network;
  };
  const std::string nx = "failed to lookup address information: Name or service not known";
  // The last row is the subtle one: if the name resolves now, the request still failed and stays a
  // dns_failure, but it is not blocked and has confidence 0.0, since the two lookups disagree.
  const std::vector<Case> cases = {
      {"name does not exist",
       {K::Failed, {}, nx},
       false,
       {"dns_failure", true, "dns-nxdomain", 0.9},
       text,
       false},
      {"resolves to nothing",
       {K::Resolved, {}, ""},
       true,
       {"dns_failure", true, "dns-nxdomain", 0.9},
       text,
       false},
      {"timed out, free",
       {K::TimedOut, {}, "t"},
       true,
       {"dns_timeout", false, "dns-timeout", 0.15},
       "DNS resolution timed out",
       false},
      {"timed out, not free",
       {K::TimedOut, {}, "t"},
       false,
       {"dns_timeout", true, "dns-timeout", 0.7},
       "DNS resolution timed out",
       false},
      {"no name server",
       {K::Unreachable, {}, "t"},
       false,
       {"dns_failure", false, std::nullopt, 0.0},
       "No name server reachable: t",
       true},
      {"resolves now",
       {K::Resolved, {"127.0.0.1"}, ""},
       false,
       {"dns_failure", false, std::nullopt, 0.0},
       text,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fresh();
    classify_client_lookup(r, c.again, text, c.free);
    expect(r, c.want);
    EXPECT_EQ(r.error_detail, c.detail);
    EXPECT_EQ(r.no_network, c.no_network);
    EXPECT_FALSE(r.success);
  }
}

// Port, path, query and user information are dropped, and an IPv6 host loses its brackets. Input
// without a scheme or with an unclosed bracket gives an empty string, so callers must expect one.
TEST(HostOf, Urls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://web.cnn.com/", "web.cnn.com"},
      {"https://web.cnn.com:8443/x?y#z", "web.cnn.com"},
      {"https://user:pw@gone.example:1/", "gone.example"},
      {"https://[::1]:443/", "::1"},
      {"https://host?q", "host"},
      {"no-scheme", ""},
      {"https://[::1/", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(host_of(url), host) << url;
}

// The status is judged before the redirect: a 200 that ends on a foreign host is blocked at 0.6,
// while a 403 or 500 there keeps its HTTP error and is not blocked. Subdomains of the target, such
// as edition.cnn.com, count as the same site.
TEST(ClassifyResponse, StatusAndRedirectRows) {
  struct Case {
    std::uint16_t status;
    std::string final_url;
    // True below 400, as the 399 row shows, and also for 403, which is taken as a server that
    // answered.
    bool success;
    Want want;
    std::optional<std::string> detail;
    // The expected return value: whether the page body is worth examining. It is false for the
    // ordinary answers from the site itself and true for foreign hosts and error statuses.
    bool examine;
  };
  const std::vector<Case> cases = {
      {200,
       "https://cnn.com/",
       true,
       {std::nullopt, false, std::nullopt, 0.0},
       std::nullopt,
       false},
      {301,
       "https://edition.cnn.com/",
       true,
       {std::nullopt, false, std::nullopt, 0.0},
       std::nullopt,
       false},
      {200,
       "https://www.cnn.com/",
       true,
       {std::nullopt, false, std::nullopt, 0.0},
       std::nullopt,
       false},
      {200,
       "https://blocked.example/",
       true,
       {std::nullopt, true, "http-redirect", 0.6},
       "Redirected to https://blocked.example/",
       true},
      {403,
       "https://elsewhere.example/",
       true,
       {"http_forbidden", false, std::nullopt, 0.0},
       "403 - likely CDN rate limit, not censorship",
       true},
      {451,
       "https://cnn.com/",
       false,
       {"http_legal_block", true, "http-451", 0.95},
       "451 Unavailable For Legal Reasons",
       true},
      {404, "https://cnn.com/", false, {"http_error", false, std::nullopt, 0.0}, "HTTP 404", true},
      {500,
       "https://elsewhere.example/",
       false,
       {"http_error", false, std::nullopt, 0.0},
       "HTTP 500",
       true},
      {399,
       "https://cnn.com/",
       true,
       {std::nullopt, false, std::nullopt, 0.0},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.final_url);
    auto r = fresh();
    EXPECT_EQ(classify_response(r, {c.status, "HTTP/1.1", c.final_url}), c.examine);
    EXPECT_EQ(r.success, c.success);
    expect(r, c.want);
    EXPECT_EQ(r.error_detail, c.detail);
    EXPECT_EQ(r.http_status, c.status);
    EXPECT_EQ(r.tls_version, "HTTP/1.1");
  }
  // twitter.com ending at its other canonical host is no block.
  auto t = fresh("twitter.com");
  EXPECT_FALSE(classify_response(t, {200, "HTTP/2.0", "https://x.com/"}));
  EXPECT_FALSE(t.is_blocked);
}

TEST(PageExamination, CutAtCharacterBoundary) {
  EXPECT_EQ(cut_at_boundary("short"), "short");
  // Exactly 10,000 bytes is still within the limit, so nothing is cut.
  std::string s(10000, 'a');
  EXPECT_EQ(cut_at_boundary(s).size(), 10000u);
  // A two-byte character at bytes 10,000-10,001 (1-based) is left out whole.
  std::string t = std::string(9999, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(cut_at_boundary(t).size(), 9999u);
  // The character would take bytes 9,999 to 10,001, so the cut moves back by two bytes to 9,998.
  std::string u = std::string(9998, 'a') + "\u20ac" + "x";  // three bytes across the mark
  EXPECT_EQ(cut_at_boundary(u).size(), 9998u);
  // 9,997 + 3 = 10,000, so the character fits whole and only the "x" goes.
  std::string v = std::string(9997, 'a') + "\u20ac" + "x";  // ends exactly at the mark
  EXPECT_EQ(cut_at_boundary(v).size(), 10000u);
}

TEST(PageExamination, MatchAddsEntityTypeHashAndRaisesConfidence) {
  // The opening words are 17 bytes, so the filler brings the plain text to 9,999 bytes and the
  // two-byte character straddles the 10,000 mark. The hash therefore shows whether the page was
  // cut at the boundary first.
  const std::string page = "blocked by Cisco " + std::string(9999 - 17, 'B') + "\u00e9 tail";
  auto r = fresh();
  // The state a foreign redirect leaves behind, with a confidence low enough for a match to raise
  // it.
  r.confidence = 0.6;
  r.is_blocked = true;
  r.block_type = "http-redirect";
  examine_page(r, page);
  EXPECT_EQ(r.blocking_entity, "Cisco Umbrella");
  EXPECT_EQ(r.blocking_type, "corporate-filter");
  // The hash covers the cut text, not the whole page, and keeps the first 16 hex digits. The next
  // check rules out a cut through the middle of the character.
  EXPECT_EQ(r.blockpage_hash, base::crypto::sha256_hex(page.substr(0, 9999)).substr(0, 16));
  EXPECT_NE(r.blockpage_hash, base::crypto::sha256_hex(page.substr(0, 10000)).substr(0, 16));
  EXPECT_DOUBLE_EQ(r.confidence, 0.85);
  EXPECT_EQ(r.block_type, "http-redirect");  // classification unchanged

  // A match lifts the confidence to at least 0.85 and never lowers it, so the 0.95 of a 451 answer
  // stands.
  auto legal = fresh();
  legal.confidence = 0.95;
  examine_page(legal, "ProxySG");
  EXPECT_DOUBLE_EQ(legal.confidence, 0.95);
  EXPECT_EQ(legal.blocking_entity, "Blue Coat Systems");

  // As after a 403: the match raises the confidence from 0.0 and leaves the verdict alone, so a
  // result can have 0.85 and still not be blocked.
  auto forbidden = fresh();
  forbidden.success = true;
  examine_page(forbidden, "FortiGuard");
  EXPECT_DOUBLE_EQ(forbidden.confidence, 0.85);
  EXPECT_FALSE(forbidden.is_blocked);

  // Without a match the hash stays empty too, so its presence marks a recognised page.
  auto none = fresh();
  examine_page(none, "<html>just a 404</html>");
  EXPECT_FALSE(none.blocking_entity);
  EXPECT_FALSE(none.blocking_type);
  EXPECT_FALSE(none.blockpage_hash);
  EXPECT_DOUBLE_EQ(none.confidence, 0.0);
}

}  // namespace
}  // namespace zz::zired::engine
