#pragma once
// Blocking HTTP(S) GETs for the updater, on the caller's thread: a bounded document, or a body
// streamed to a sink. Only http and https, redirects included; TLS is always verified.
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
  long connect_timeout_s = 30;
  long total_timeout_s = 0;   // 0: none (downloads stop when stalled instead)
  long stall_timeout_s = 60;  // no byte for this long ends the transfer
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

}  // namespace shell::update
