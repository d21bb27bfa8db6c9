#pragma once
// Classification of one probe's outcome: pure functions over what the resolver and the HTTP
// client reported, so every row is testable without a network.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.h"
#include "src/zired/result.h"

namespace zz::zired::engine {

// Countries where a time-out is not counted as blocking; exact, case-sensitive codes.
const std::set<std::string, std::less<>>& free_countries();

// True when a response that ended at final_url still counts as the target site.
bool is_redirect_safe(std::string_view domain, std::string_view final_url);

struct LookupOutcome {
  // Unreachable: no name server could be reached at all (no route to any, nothing listening
  // on a local one), so no query left the machine; the machine is offline, nothing measured.
  enum class Kind { Resolved, TimedOut, Failed, Unreachable };
  Kind kind = Kind::Failed;
  std::vector<std::string> addresses;  // Resolved: in the resolver's order, may be empty
  std::string error_text;              // Failed / TimedOut: the resolver's message
};

// Fills the result from the lookup; false when the probe ends here (no request is made).
// An unreachable resolver marks the result `no_network`: it is no measurement.
bool classify_lookup(ZiredResult& r, const LookupOutcome& lookup, bool free);

// Why a request failed, from the client's structured error (not from its text).
enum class FailureCause {
  Refused,       // connection refused
  Reset,         // reset while connecting or during the TLS handshake
  NameLookup,    // the client could not resolve a host (the target's, or a redirect's)
  Certificate,   // the peer's certificate did not verify
  Tls,           // any other TLS failure
  Local,         // our side: no route, network unreachable, bind or interface failure
  OtherConnect,  // any other failure to establish the connection
  Timeout,       // the time limit ran out
  Other,         // sending, redirects, building the request
};

// The cause of an HTTP client failure, from its phase and structured cause; the one place the
// client's errors are mapped onto the probe's rows.
FailureCause failure_cause(const base::http::Error& e);

struct RequestFailure {
  FailureCause cause = FailureCause::Other;
  std::string text;  // the client's short text: "<kind message> for url (<url>)"
};

void classify_request_failure(ZiredResult& r, const RequestFailure& failure, bool free);

// A host the client could not resolve (a `web.` name the probe did not look up itself, or a
// redirect's host) is classified by what the probe's resolver says of that host now: a DNS row
// like the probe's own lookup, a time-out as a time-out, no network as no network. A host that
// resolves now was not consistently refused: an error, not a block.
void classify_client_lookup(ZiredResult& r, const LookupOutcome& again,
                            const std::string& client_text, bool free);

// The host of an absolute URL, without brackets, port or user part; empty when there is none.
std::string host_of(std::string_view url);

struct ResponseInfo {
  std::uint16_t status = 0;
  std::string version;    // "HTTP/1.1", "HTTP/2.0", ...
  std::string final_url;  // after redirects
};

// Status and redirect rows; true when the page must be examined.
bool classify_response(ZiredResult& r, const ResponseInfo& response);

inline constexpr std::size_t PAGE_TEXT_LIMIT = 10000;

// The longest prefix of valid UTF-8 text of at most `limit` bytes that ends on a character
// boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit = PAGE_TEXT_LIMIT);

// Fingerprints the (already lossily decoded) page text; a match adds entity, type and hash and
// raises the confidence to at least 0.85.
void examine_page(ZiredResult& r, std::string_view page_text);

}  // namespace zz::zired::engine
