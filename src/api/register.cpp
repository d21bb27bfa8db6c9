/*
 * Gives a node its identity in one pass: find the location, post it to the service, check the
 * returned id and token, save the configuration and return it. The location is best effort, and
 * its failures turn into placeholder values. From the registration request on, a failure ends the
 * pass with an error and no later step runs, so nothing is saved until the identity has passed the
 * check.
 */
#include "src/api/register.h"

#include <chrono>

#include "base/http/status.h"
#include "base/log/log.h"
#include "base/unicode/unicode.h"
#include "src/api/log.h"
#include "src/api/reply.h"

namespace zz::api {

namespace {
constexpr std::chrono::milliseconds kGeoTimeout{10000};
constexpr std::chrono::milliseconds kRegisterTimeout{30000};
constexpr std::size_t kErrorBodyShown = 200;
}  // namespace

// Makes one request with no retry. Both error paths log a warning and return the same
// placeholders, so the caller sees no error and needs no check.
asio::awaitable<std::pair<std::string, std::string>> detect_location(
    const Service& service, const base::http::Client& client) {
  auto request = base::http::Request::get(service.geolocation_base_url + "/json");
  // An outside endpoint, not the service: its redirects are followed as before.
  request.header("Accept", "application/json")
      .with_timeout(kGeoTimeout)
      .with_redirects(base::http::Redirects{});
  auto response = co_await client.send(std::move(request));
  if (!response) {
    register_log()->warn("Failed to detect location: {}", response.error().text());
    co_return std::pair<std::string, std::string>{"XX", "Unknown"};
  }
  // The status is not looked at: any JSON object with these keys will do.
  auto info = co_await read_json_reply<IpInfoResponse>(*response);
  if (!info) {
    register_log()->warn("Failed to parse ipinfo response: {}", info.error().text());
    co_return std::pair<std::string, std::string>{"XX", "Unknown"};
  }
  // Each value falls back alone: a reply with a city but no country gives XX and that city.
  co_return std::pair<std::string, std::string>{info->country.value_or(std::string("XX")),
                                                info->city.value_or(std::string("Unknown"))};
}

asio::awaitable<base::Result<config::NodeConfig>> register_node(const Service& service,
                                                                const base::http::Client& client,
                                                                const base::time::Clock& clock) {
  auto [country, city] = co_await detect_location(service, client);
  register_log()->info("Detected location: {}, {}", city, country);

  const RegisterRequest body{country, city, config::kNodeVersion, "desktop"};
  auto request = base::http::Request::post(service.api_base_url + "/v1/community/register", "");
  // With redirects off, a 3xx answer comes back as itself and is refused by the status check
  // below.
  request.json(base::json::write(body))
      .with_timeout(kRegisterTimeout)
      .with_redirects(base::http::Redirects::none());
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::err("Registration request failed: " + response.error().text());

  const auto status = response->status();
  if (status < 200 || status > 299) {
    auto text = co_await response->read_body(kMaxErrorBody);
    std::string shown = text ? base::unicode::to_valid_utf8_lossy(text->bytes) : std::string();
    if (shown.size() > kErrorBodyShown) {
      // Example: a three-byte character at bytes 199 to 201 is split by a cut at 200. Byte 200 is
      // a continuation byte (10xxxxxx), so end steps back to 199, the lead byte, and 199 bytes are
      // kept. The size test above makes shown[200] a valid index.
      std::size_t end = kErrorBodyShown;  // back to the start of the character the mark splits
      while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
      shown.resize(end);
    }
    co_return base::err("Registration failed: HTTP " + base::http::status_text(status) + " - " +
                        shown);
  }
  auto reply = co_await read_json_reply<RegisterResponse>(*response);
  if (!reply) co_return base::err("Failed to parse registration response: " + reply.error().text());

  // There is no default case: a rule added to IdentityRule without a case here would fall out of
  // the switch and be stored as if it were ok.
  switch (config::check_identity(reply->node_id, reply->node_token)) {
    case config::IdentityRule::ok:
      break;
    case config::IdentityRule::node_id_length:
      co_return base::err("Invalid nodeId format from API");
    case config::IdentityRule::node_token_length:
      co_return base::err("Invalid nodeToken format from API");
    case config::IdentityRule::node_id_chars:
      co_return base::err("Invalid nodeId characters from API");
    case config::IdentityRule::node_token_chars:
      co_return base::err("Invalid nodeToken characters from API");
  }

  config::NodeConfig cfg;
  cfg.node_id = reply->node_id;
  cfg.node_token = reply->node_token;
  cfg.country = country;
  cfg.city = city;
  cfg.registered_at = base::time::format_rfc3339(clock.now_utc());
  cfg.version = config::kNodeVersion;
  // A failed save makes the whole call fail, so a config that is returned has also been saved.
  if (auto saved = config::save_config(cfg); !saved) co_return std::move(saved).take_error();
  register_log()->info("Registered as: {}", cfg.node_id);
  co_return cfg;
}

}  // namespace zz::api
