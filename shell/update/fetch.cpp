/*
 * Runs blocking GETs through libcurl and follows redirects itself, one request at a time.
 * fetch_stream() loops over fetch_once(), and each round gets a fresh Transfer that the libcurl
 * callback and fetch_once() share. The first body bytes, or the end of a response without any,
 * trigger start(), which either records the next address or announces the response to the handler.
 * fetch_text() is a handler that collects the body up to a limit. parse_origin() splits an address
 * for callers that must judge where it leads.
 */
#include "shell/update/fetch.h"

#include <curl/curl.h>

#include <glib.h>

#include <memory>

namespace shell::update {
namespace {

struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Five redirects are followed, which makes six requests at most; a redirect in the sixth response
// is an error.
constexpr int kMaxRedirects = 5;

struct Transfer {
  CURL* curl = nullptr;
  const StreamHandler* handler = nullptr;
  bool follow = false;  // whether a 3xx with a Location is a hop rather than the answer
  bool started = false;
  std::string redirect;                // the next address, when this response is a hop
  std::optional<base::Error> failure;  // set by a callback that stopped the transfer
};

// Acts once per response and returns false only when on_start refuses it. Later calls return true
// even after a refusal, so fetch_once() must look at t.failure before it calls this again.
bool start(Transfer& t) {
  if (t.started) return true;
  t.started = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.follow && status >= 300 && status <= 399) {
    // With following switched off, libcurl still works out the absolute address the Location
    // header leads to. A 304 without that header has none and goes to the handler as an ordinary
    // answer.
    char* next = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &next);
    if (next && *next) {
      t.redirect = next;
      return true;
    }
  }
  // libcurl reports -1 when the server announced no length; the handler then gets nullopt, which
  // differs from an announced length of 0.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  auto r = t.handler->on_start(
      status, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                          : std::nullopt);
  if (!r) t.failure = std::move(r).take_error();
  return r.ok();
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Taking fewer bytes than offered makes libcurl abort the transfer. The real reason is kept in
  // t.failure.
  if (!start(t)) return 0;
  // Claimed as consumed, so that the request ends normally and fetch_once() can report the hop.
  if (!t.redirect.empty()) return size * n;  // the body of a hop is not ours to read
  auto r = t.handler->on_data({reinterpret_cast<const std::uint8_t*>(data), size * n});
  if (!r) {
    t.failure = std::move(r).take_error();
    return 0;
  }
  return size * n;
}

std::string describe(CURLcode rc, const char* detail, const FetchOptions& o) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
      return "truncated: the connection closed before the whole body arrived";
    case CURLE_OPERATION_TIMEDOUT:
      return "the transfer timed out (nothing arrived for " + std::to_string(o.stall_timeout_s) +
             " s, or it ran over its time)";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the host name could not be resolved";
    case CURLE_COULDNT_CONNECT:
      return "the server could not be reached";
    default:
      // The error buffer has the more specific text, but libcurl may leave it empty; the generic
      // text for the code then stands in.
      return detail && *detail ? detail : curl_easy_strerror(rc);
  }
}

// One request, no redirect followed: the status, and in t.redirect the next address of a hop.
base::Result<long> fetch_once(const std::string& url, const FetchOptions& options,
                              const StreamHandler& handler, Transfer& t) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::err("the HTTP client could not be created");
  t.curl = curl.get();
  t.handler = &handler;
  t.follow = static_cast<bool>(options.allow_redirect);
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : options.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl keeps only a pointer to the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // fetch_stream() follows redirects instead, so that allow_redirect sees each address before any
  // request goes to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  if (options.total_timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, options.total_timeout_s);
  // Together with the next option: a rate below 1 byte per second for stall_timeout_s seconds ends
  // the transfer with a timeout.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, which after a callback's refusal says only that writing failed.
  if (t.failure) return std::move(*t.failure);
  if (rc != CURLE_OK) return base::err(describe(rc, error, options) + " for url (" + url + ")");
  // A response without a body: the handler still learns its status.
  if (!start(t)) return std::move(*t.failure);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

base::Result<long> fetch_stream(const std::string& url, const FetchOptions& options,
                                const StreamHandler& handler) {
  // A function-local static is built once, on the first fetch, even when several threads arrive
  // together.
  static Global global;
  std::string at = url;
  for (int hops = 0;; ++hops) {
    Transfer t;
    auto status = fetch_once(at, options, handler, t);
    // Either an error or the final response; only a hop goes on to the checks below.
    if (!status || t.redirect.empty()) return status;
    if (hops == kMaxRedirects)
      return base::err("more than " + std::to_string(kMaxRedirects) + " redirects from " + url);
    if (auto ok = options.allow_redirect(t.redirect); !ok)
      return base::err("the server redirected to " + t.redirect +
                       ", which is refused: " + ok.error());
    at = std::move(t.redirect);
  }
}

base::Result<Response> fetch_text(const std::string& url, const FetchOptions& options,
                                  std::size_t max_bytes) {
  Response out;
  StreamHandler h;
  h.on_start = [&](long status, std::optional<std::uint64_t> length) -> base::Result<void> {
    // No status counts as an error here: a 404 comes back as a Response, and the caller has to
    // look at its status.
    out.status = status;
    // Refuses an oversized reply before reading its body. The length may be absent, so on_data
    // counts the bytes as well.
    if (length && *length > max_bytes) return base::err("the reply is larger than its limit");
    return {};
  };
  h.on_data = [&](std::span<const std::uint8_t> d) -> base::Result<void> {
    // Tested before appending, so the body never exceeds the limit: with max_bytes 100 and 90
    // bytes held, a chunk of 10 fits and one of 11 fails.
    if (out.body.size() + d.size() > max_bytes)
      return base::err("the reply is larger than its limit");
    out.body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  };
  auto r = fetch_stream(url, options, h);
  if (!r) return std::move(r).take_error();
  return out;
}

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = g_ascii_tolower(c);
  return s;
}
}  // namespace

base::Result<Origin> parse_origin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Without flags the parser guesses no scheme, so a bare host name fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return base::err("`" + url + "` is not an address");
  // A missing part becomes an empty string, which the checks below turn into an error. libcurl
  // allocates each part, hence the curl_free().
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* s = nullptr;
    if (curl_url_get(u.get(), which, &s, flags) != CURLUE_OK || !s) return "";
    std::string out(s);
    curl_free(s);
    return out;
  };
  Origin o;
  o.scheme = lower(part(CURLUPART_SCHEME, 0));
  o.host = lower(part(CURLUPART_HOST, 0));
  // The flag fills in the scheme's default when the address names no port: 443 for https, 80 for
  // http.
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (o.scheme != "https" && o.scheme != "http")
    return base::err("`" + url + "` is not an http(s) address");
  if (o.host.empty() || port.empty()) return base::err("`" + url + "` names no host");
  o.port = std::stol(port);
  return o;
}

}  // namespace shell::update
