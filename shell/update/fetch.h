#pragma once
// Blocking HTTP(S) GETs for the updater, on the caller's thread: a bounded document, or a body
// streamed to a sink. TLS is always verified. Redirects are followed only where the caller's
// rule admits the next address; without a rule a 3xx is a failure.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell::update {

struct FetchOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::string ca_file;  // extra trust anchors in place of the system's; empty: the system's
  long connect_timeout_s = 30;
  long total_timeout_s = 0;   // 0: none (downloads bound themselves by their length)
  long stall_timeout_s = 30;  // no byte for this long ends the transfer
  // Whether a redirect may go to this address; unset: no redirect is followed.
  std::function<base::Result<void>(const std::string& url)> allow_redirect;
};

struct Response {
  long status = 0;
  std::string body;
};

// A document of at most max_bytes.
base::Result<Response> fetch_text(const std::string& url, const FetchOptions& options,
                                  std::size_t max_bytes);

struct StreamHandler {
  // The final response's status and announced length, before any body byte; an error stops
  // the transfer with that error.
  std::function<base::Result<void>(long status, std::optional<std::uint64_t> length)> on_start;
  std::function<base::Result<void>(std::span<const std::uint8_t>)> on_data;
};

// The status on success (after on_start accepted it and the body was delivered in full).
base::Result<long> fetch_stream(const std::string& url, const FetchOptions& options,
                                const StreamHandler& handler);

// The parts of an http(s) address that decide where it goes.
struct Origin {
  std::string scheme;  // "https" or "http", lower case
  std::string host;    // lower case
  long port = 0;       // the default port when the address names none
};
base::Result<Origin> parse_origin(const std::string& url);

}  // namespace shell::update
