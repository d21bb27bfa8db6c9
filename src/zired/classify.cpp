/*
 * Turns what one probe saw into the verdict fields of a ZiredResult that the caller carries from
 * step to step. The lookup comes first and may end the probe. A request error then goes through
 * failure_cause to classify_request_failure, or to classify_client_lookup when a host name did not
 * resolve, while a response goes to classify_response and, if that returns true, its page to
 * examine_page. Each step writes just the fields its case decides, so the result must start fresh
 * for each probe.
 */
#include "src/zired/classify.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto/crypto.h"
#include "src/zired/fingerprints.h"

namespace zz::zired::engine {

const std::set<std::string, std::less<>>& free_countries() {
  // Built on the first call and shared afterwards; the language makes that first construction
  // thread-safe.
  static const std::set<std::string, std::less<>> set = {"US", "CA", "GB", "NL", "DE", "ES", "AU",
                                                         "JP", "KR", "SG", "BR", "MX", "ZA", "IN"};
  return set;
}

namespace {
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// (target domain, canonical host): six "www." forms, one domain as itself, one other host.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> CANONICAL_HOSTS = {{
    {"facebook.com", "www.facebook.com"},
    {"instagram.com", "www.instagram.com"},
    {"youtube.com", "www.youtube.com"},
    {"reddit.com", "www.reddit.com"},
    {"twitter.com", "x.com"},
    {"bbc.com", "www.bbc.com"},
    {"nytimes.com", "www.nytimes.com"},
    {"google.com", "google.com"},
}};
}  // namespace

bool is_redirect_safe(std::string_view domain, std::string_view final_url) {
  for (const auto& [d, canonical] : CANONICAL_HOSTS) {
    if (d == domain && contains(final_url, canonical)) return true;
  }
  if (contains(final_url, std::string("www.").append(domain))) return true;
  const auto slashes = final_url.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string_view host = final_url.substr(slashes + 2);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  // The leading dot makes the match stop at a label boundary: for bbc.com, a host news.bbc.com
  // passes and notbbc.com does not.
  const std::string suffix = std::string(".").append(domain);
  return host.size() >= suffix.size() && host.ends_with(suffix);
}

bool classify_lookup(ZiredResult& r, const LookupOutcome& lookup, bool free) {
  using Kind = LookupOutcome::Kind;
  if (lookup.kind == Kind::Unreachable) {
    r.error_type = "dns_failure";
    r.error_detail = "No name server reachable: " + lookup.error_text;
    r.no_network = true;
    return false;
  }
  // A time-out may be plain packet loss, so the country decides: 0.15 and not blocked where free
  // is true, 0.7 and blocked elsewhere. block_type is set in both cases, so readers must look at
  // is_blocked for the verdict.
  if (lookup.kind == Kind::TimedOut) {
    r.no_answer = true;
    r.error_type = "dns_timeout";
    r.error_detail = "DNS resolution timed out";
    r.is_blocked = !free;
    r.block_type = "dns-timeout";
    r.confidence = free ? 0.15 : 0.7;
    return false;
  }
  // A lookup that succeeded with an empty list counts as a failed name, and free plays no part
  // here.
  if (lookup.kind == Kind::Failed || lookup.addresses.empty()) {
    r.error_type = "dns_failure";
    r.error_detail = lookup.kind == Kind::Failed ? lookup.error_text : "No addresses returned";
    r.is_blocked = true;
    r.block_type = "dns-nxdomain";
    r.confidence = 0.9;
    return false;
  }
  r.dns_resolved = lookup.addresses.front();
  return true;
}

FailureCause failure_cause(const base::http::Error& e) {
  using C = base::http::Cause;
  // Tested before the connect phase, so a connection attempt that ran out of time becomes Timeout
  // and not OtherConnect.
  if (e.is_timeout()) return FailureCause::Timeout;
  if (e.is_connect()) {
    switch (e.cause()) {
      case C::Refused:
        return FailureCause::Refused;
      case C::Reset:
        return FailureCause::Reset;
      case C::NameResolution:
        return FailureCause::NameLookup;
      case C::Certificate:
        return FailureCause::Certificate;
      case C::Tls:
        return FailureCause::Tls;
      case C::Unreachable:
      case C::Bind:
        return FailureCause::Local;
      default:
        return FailureCause::OtherConnect;
    }
  }
  // Past the connect phase only certificate and TLS causes keep their own row. A reset at this
  // point becomes Other, which is recorded as an error and not as a block.
  switch (e.cause()) {
    case C::Certificate:
      return FailureCause::Certificate;
    case C::Tls:
      return FailureCause::Tls;
    default:
      return FailureCause::Other;
  }
}

void classify_request_failure(ZiredResult& r, const RequestFailure& f, bool free) {
  r.error_detail = f.text;
  auto block = [&](const char* error_type, const char* block_type, double confidence) {
    r.error_type = error_type;
    r.is_blocked = true;
    r.block_type = block_type;
    r.confidence = confidence;
  };
  switch (f.cause) {
    case FailureCause::Refused:
      return block("connection_refused", "tcp-refused", 0.85);
    case FailureCause::Reset:
      return block("connection_reset", "tcp-reset", 0.9);
    case FailureCause::NameLookup:
      return block("dns_failure", "dns-nxdomain", 0.9);
    // Shares its labels with a real refusal; only the lower confidence, 0.7 against 0.85, tells
    // them apart.
    case FailureCause::OtherConnect:
      return block("connection_refused", "tcp-refused", 0.7);
    case FailureCause::Timeout:
      r.no_answer = true;
      r.error_type = "tcp_timeout";
      r.is_blocked = !free;
      r.block_type = "tcp-timeout";
      r.confidence = free ? 0.15 : 0.6;
      return;
    case FailureCause::Certificate:
      return block("ssl_error", "tls-cert-invalid", 0.75);
    case FailureCause::Tls:
      return block("ssl_error", "tls-reset", 0.8);
    case FailureCause::Local:  // the node's own network failed: nothing was measured
      r.no_answer = true;
      r.error_type = "http_error";
      return;
    case FailureCause::Other:
      r.error_type = "http_error";
      return;
  }
}

void classify_client_lookup(ZiredResult& r, const LookupOutcome& again,
                            const std::string& client_text, bool free) {
  using Kind = LookupOutcome::Kind;
  switch (again.kind) {
    case Kind::Unreachable:
    case Kind::TimedOut:
      // The returned flag is dropped because no request follows. The detail now comes from the
      // resolver, not from client_text.
      classify_lookup(r, again, free);
      return;
    case Kind::Failed:
      classify_request_failure(r, {FailureCause::NameLookup, client_text}, free);
      return;
    // This case does not go through classify_lookup, which would overwrite dns_resolved with the
    // address of what may be a redirect's host.
    case Kind::Resolved:
      if (again.addresses.empty()) {
        classify_request_failure(r, {FailureCause::NameLookup, client_text}, free);
      } else {
        r.error_type = "dns_failure";
        r.error_detail = client_text;
      }
      return;
  }
}

std::string host_of(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  std::string_view rest = url.substr(slashes + 2);
  // The path must go before the search for '@': host:81/a@b is cut to host:81 and then to host,
  // where the other order would give b.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Handled before the port is cut, since an IPv6 literal holds colons of its own.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool classify_response(ZiredResult& r, const ResponseInfo& resp) {
  r.http_status = resp.status;
  r.tls_version = resp.version;
  // 403 and 451 must be tested ahead of the general 400 branch, which would otherwise take them.
  if (resp.status == 403) {
    r.success = true;
    r.error_type = "http_forbidden";
    r.error_detail = "403 - likely CDN rate limit, not censorship";
  } else if (resp.status == 451) {
    r.error_type = "http_legal_block";
    r.error_detail = "451 Unavailable For Legal Reasons";
    r.is_blocked = true;
    r.block_type = "http-451";
    r.confidence = 0.95;
  } else if (resp.status >= 400) {
    r.error_type = "http_error";
    r.error_detail = "HTTP " + std::to_string(resp.status);
  } else {
    r.success = true;
    // A site that now lives under another name, such as twitter.com ending on x.com, passes
    // through the host table. A result flagged here keeps success as true, so it counts as both ok
    // and blocked in count_results.
    if (!contains(resp.final_url, r.domain) && !is_redirect_safe(r.domain, resp.final_url)) {
      r.is_blocked = true;
      r.block_type = "http-redirect";
      r.confidence = 0.6;
      r.error_detail = "Redirected to " + resp.final_url;
    }
  }
  // A 403 is returned for examination too, although it counts as a success.
  return r.is_blocked || resp.status >= 400;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Here text[end] is the first byte left out, and it exists because the text is longer than
  // limit. With limit 4 and "abc" followed by a two-byte character, index 4 is a continuation
  // byte, so the cut moves back to 3 and leaves "abc".
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void examine_page(ZiredResult& r, std::string_view page_text) {
  const std::string_view cut = cut_at_boundary(page_text);
  auto match = fingerprint_blockpage(cut);
  if (!match) return;
  r.blocking_entity = std::move(match->entity);
  r.blocking_type = std::move(match->blocking_type);
  // The hash covers the cut text, so pages that differ only beyond it share a hash, and changing
  // the limit changes the hash of longer pages. Sixteen hex digits keep 64 bits of the digest.
  r.blockpage_hash = base::crypto::sha256_hex(cut).substr(0, 16);
  // Lifts a redirect's 0.6 to 0.85 but leaves the 0.95 of a 451 alone.
  r.confidence = std::max(r.confidence, 0.85);
}

}  // namespace zz::zired::engine
