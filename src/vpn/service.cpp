// The service's requests of the VPN client: the session (POST /session), its revocation
// (DELETE /session/ID, never failing, only logged) and the region list (GET /vpn/regions, the
// built-in list when the service's cannot be had).
#include "base/http/status.h"
#include "base/unicode/unicode.h"
#include "src/vpn/manager.h"
#include "src/vpn/manager_steps.h"

namespace zz::vpn {

using base::Result;
using detail::config_lg;
using detail::lg;

// Returns nothing, so a caller cannot tell whether the session was really revoked. disconnect
// awaits it after the tunnel is down and goes on either way. The id is taken by value because the
// coroutine can outlive its caller's string.
asio::awaitable<void> VpnManager::revoke_session(const base::http::Client& client,
                                                 std::string session_id) {
  std::optional<std::string> token;
  {
    // The token is copied inside its own block, so what read() returned is released before the
    // wait on the network.
    auto t = co_await token_->read();
    token = *t;
  }
  auto request =
      base::http::Request::del(env_.api_base_url + "/session/" + encode_path_segment(session_id));
  request.with_timeout(kRevokeTimeout);
  if (token) request.header("Authorization", "Bearer " + *token);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    lg()->warn("Failed to revoke session: {}", response.error().text());
    co_return;
  }
  const auto status = response->status();
  response->drop();
  if (status >= 200 && status <= 299)
    lg()->info("VPN session {} revoked", session_log_form(session_id));
  else
    lg()->warn("Session revocation returned HTTP {}", base::http::status_text(status));
}

// Asks the service for a session in the given region under the client's public key. A transport
// failure, a status outside 200 to 299, an unreadable body and a malformed record each come back
// as an error text of their own; without a token the request goes out with no Authorization
// header.
asio::awaitable<Result<SessionResponse>> provision_session(const base::http::Client& client,
                                                           std::string api_base_url,
                                                           std::string region_id,
                                                           std::string public_key,
                                                           std::optional<std::string> token) {
  base::json::Object body(base::json::Order::insertion);
  body.set("clientPubKey", base::json::Value(std::move(public_key)));
  body.set("regionId", base::json::Value(std::move(region_id)));
  auto request = base::http::Request::post(api_base_url + "/session", "");
  request.json(base::json::write(base::json::Value(std::move(body)))).with_timeout(kSessionTimeout);
  if (token) request.header("Authorization", "Bearer " + *token);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::err("Session request failed: " + response.error().text());
  const auto status = response->status();
  if (status < 200 || status > 299) {
    // The error body is read up to its own limit and only for the message. If that read fails, the
    // status is still reported, with nothing after the colon.
    auto text = co_await response->read_body(kMaxErrorReply);
    const std::string shown =
        text ? base::unicode::to_valid_utf8_lossy(text->bytes) : std::string();
    co_return base::err("Session provisioning failed (HTTP " + base::http::status_text(status) +
                        "): " + shown);
  }
  auto text = co_await response->read_all(kMaxReply);
  if (!text) {
    std::string e = "Failed to parse session response: " + text.error().text();
    // Only the size limit adds this detail, since the general error text is shared with other read
    // failures.
    if (text.error().cause() == base::http::Cause::TooLarge)
      e += ": the reply is larger than " + std::to_string(kMaxReply) + " bytes";
    co_return base::err(std::move(e));
  }
  auto session = read_session_response(*text);
  if (!session)
    co_return base::err("Failed to parse session response: " + response->decode_error().text() +
                        ": " + session.error());
  co_return std::move(*session);
}

// Has no error result: a failed request, a status outside 200 to 299 and an unusable body each end
// in a warning and the built-in list, so the caller gets rows to show in each case.
asio::awaitable<std::vector<VpnRegion>> fetch_regions(const base::http::Client& client,
                                                      std::string api_base_url) {
  auto request = base::http::Request::get(api_base_url + "/vpn/regions");
  request.with_timeout(kRegionsTimeout);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    config_lg()->warn("Failed to fetch regions: {}, using fallback", response.error().text());
    co_return fallback_regions();
  }
  const auto status = response->status();
  if (status < 200 || status > 299) {
    response->drop();
    config_lg()->warn("Regions API returned HTTP {}, using fallback",
                      base::http::status_text(status));
    co_return fallback_regions();
  }
  auto text = co_await response->read_all(kMaxReply);
  std::optional<std::vector<VpnRegion>> list;
  // A body that could not be read and one that does not parse both leave the list empty-handed,
  // and so share the warning below.
  if (text) list = parse_regions(*text);
  if (!list) {
    config_lg()->warn("API returned empty/invalid regions, using fallback");
    co_return fallback_regions();
  }
  config_lg()->info("Fetched {} VPN regions from API", list->size());
  co_return std::move(*list);
}

// Percent-encodes each byte outside the set below, so an id cannot add a slash or a query to the
// path. "a/b.c" becomes "a%2Fb%2Ec": '/' is 0x2F, whose high half 2 and low half 15 pick "2" and
// "F".
std::string encode_path_segment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte from 0x80 up could be negative as a plain char and index before the
  // digit table.
  for (unsigned char c : s) {
    // '.' too: a segment "." or ".." would be taken as a step in the path.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace zz::vpn
