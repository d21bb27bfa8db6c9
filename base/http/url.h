#pragma once
// URL text handling of the client: the full text form of a URL and the resolution of redirects.
#include <optional>
#include <string>
#include <string_view>

namespace base::http {

// The full text form of an absolute http or https URL: bytes outside ASCII and blanks
// percent-encoded, scheme and host in lower case, an empty path written "/".
// Empty when the text is not such a URL.
std::optional<std::string> normalize_url(std::string_view url);

// The absolute form of a redirect's Location relative to the URL that answered with it.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location);

// Scheme, host and port are the same (default ports made explicit).
bool same_origin(const std::string& a, const std::string& b);

// The host (lower case, an IPv6 literal without its brackets) and port (the scheme's default
// when none is written) of an absolute http or https URL; none for any other text.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> host_port(std::string_view url);

// Whether `host` is an IPv4 or IPv6 literal (connected to without a lookup).
bool is_ip_literal(const std::string& host);

}  // namespace base::http
