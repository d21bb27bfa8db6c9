/*
 * Normalizes, resolves and compares URLs with curl's URL API. normalize_url and resolve_location
 * share one path: the text is checked for control characters, percent-encoded and set on a handle,
 * then finish accepts only http and https with a host and reads the whole URL back. host_port runs
 * normalize_url first, while same_origin compares its two URLs as given. Each call owns its
 * handles, so no state is shared, and text that does not parse gives nullopt or false.
 */
#include "base/http/url.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <memory>

namespace base::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that curl allocated, which has to go back through curl_free; a null p is fine
// there.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// The bytes C3 A9 become "%C3%A9" and a blank becomes "%20". A '%' passes unchanged, so text that
// is already encoded is not encoded twice.
std::string encode_outside_ascii(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x80 || c == ' ') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Also catches a NUL byte, at which the C strings passed to curl would end early.
bool has_control(std::string_view in) {
  for (unsigned char c : in)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  // An absent part makes curl_url_get return an error, so missing and failed look alike to
  // callers.
  if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return std::nullopt;
  return std::string(s.p);
}

// Checks the scheme, lower-cases the host and returns the full text form.
std::optional<std::string> finish(CURLU* u) {
  auto scheme = get_part(u, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = get_part(u, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  std::string lower = *host;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != *host && curl_url_set(u, CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return get_part(u, CURLUPART_URL);
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view url) {
  if (has_control(url)) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string encoded = encode_outside_ascii(url);
  if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return finish(u.get());
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  if (has_control(location) || location.empty()) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string encoded = encode_outside_ascii(location);
  // Setting a relative URL on a handle that already holds one resolves it: with base path /a/b,
  // the Location "c" gives /a/c.
  if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // A fragment of the Location is not sent; one of the base is not carried over either.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return finish(u.get());
}

bool same_origin(const std::string& a, const std::string& b) {
  UrlHandle ua(curl_url()), ub(curl_url());
  if (!ua || !ub) return false;
  if (curl_url_set(ua.get(), CURLUPART_URL, a.c_str(), 0) != CURLUE_OK ||
      curl_url_set(ub.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK)
    return false;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    // Makes an unwritten port read as 80 for http or 443 for https, so it equals one written out.
    unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (get_part(ua.get(), part, flags) != get_part(ub.get(), part, flags)) return false;
  }
  return true;
}

std::optional<HostPort> host_port(std::string_view url) {
  auto full = normalize_url(url);
  if (!full) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, full->c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto host = get_part(u.get(), CURLUPART_HOST);
  auto port = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  std::string h = *host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Drop an IPv6 zone id: it names a local link, not a host.
  if (const auto pct = h.find('%'); pct != std::string::npos && h.find(':') != std::string::npos)
    h.resize(pct);
  // curl has already limited the port to digits up to 65535, so stoi does not throw.
  return HostPort{std::move(h), std::stoi(*port)};
}

// Expects the form host_port returns: "::1" passes, "[::1]" does not. buf has the 16 bytes an IPv6
// address takes.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace base::http
