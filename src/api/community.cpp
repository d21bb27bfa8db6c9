/*
 * Performs three HTTP calls and turns each outcome into a value or a one-line error text. Each
 * coroutine builds its request on service.api_base_url, awaits the client, and branches on whether
 * the status is 2xx. The two reads then decode the body through read_json_reply, while the claim
 * posts JSON and ignores the content of a successful reply. Nothing is kept between calls, but
 * service and client are held by reference, so both must outlive the awaited coroutine.
 */
#include "src/api/community.h"

#include <chrono>

#include "base/http/status.h"
#include "base/unicode/unicode.h"

namespace zz::api {

namespace {
constexpr std::chrono::milliseconds kTimeout{15000};
}

namespace claim {

// The strings are taken by value so that the coroutine frame owns them: an asio::awaitable starts
// only when awaited, by which time a caller's temporaries may be gone.
asio::awaitable<base::Result<std::string>> claim_node(const Service& service,
                                                      const base::http::Client& client,
                                                      std::string node_id, std::string node_token,
                                                      std::string display_name,
                                                      std::optional<std::string> twitter_handle) {
  const ClaimRequest body{std::move(node_id), std::move(node_token), std::move(display_name),
                          std::move(twitter_handle)};
  auto request = base::http::Request::post(service.api_base_url + "/v1/community/claim", "");
  // With redirects off, a 302 comes back as an ordinary status and ends as "Claim failed", and the
  // node token in the body is not sent on to another address.
  request.json(base::json::write(body))
      .with_timeout(kTimeout)
      .with_redirects(base::http::Redirects::none());
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::err("Claim request failed: " + response.error().text());
  const auto status = response->status();
  if (status >= 200 && status <= 299) {
    response->drop();
    co_return std::string("Node claimed successfully");
  }
  // Bounded: a hostile reply cannot make the node keep megabytes in a message.
  auto text = co_await response->read_body(kMaxErrorBody);
  // A body that can't be read still yields an error with the status, just with nothing after the
  // dash. Invalid UTF-8 is replaced, so the message stays valid text.
  const std::string shown = text ? base::unicode::to_valid_utf8_lossy(text->bytes) : std::string();
  co_return base::err("Claim failed: HTTP " + base::http::status_text(status) + " - " + shown);
}

}  // namespace claim

namespace stats {

asio::awaitable<base::Result<NodeApiNode>> fetch_node_stats(const Service& service,
                                                            const base::http::Client& client,
                                                            std::string node_id) {
  auto request = base::http::Request::get(service.api_base_url + "/v1/community/nodes/" + node_id);
  request.with_timeout(kTimeout).with_redirects(base::http::Redirects::none());
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::err("Node stats request failed: " + response.error().text());
  if (response->status() < 200 || response->status() > 299) {
    response->drop();
    co_return base::err("Node stats HTTP " + base::http::status_text(response->status()));
  }
  auto reply = co_await read_json_reply<NodeApiResponse>(*response);
  if (!reply) co_return base::err("Failed to parse node stats: " + reply.error().text());
  // A well-formed 2xx reply without a node ends here; an HTTP 404 has already left above as "Node
  // stats HTTP ...".
  if (!reply->node) co_return base::err("Node not found");
  co_return std::move(*reply->node);
}

asio::awaitable<base::Result<std::vector<LeaderboardNode>>> fetch_leaderboard(
    const Service& service, const base::http::Client& client) {
  auto request = base::http::Request::get(service.api_base_url + "/v1/community/leaderboard");
  request.with_timeout(kTimeout).with_redirects(base::http::Redirects::none());
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::err("Leaderboard request failed: " + response.error().text());
  if (response->status() < 200 || response->status() > 299) {
    response->drop();
    co_return base::err("Leaderboard HTTP " + base::http::status_text(response->status()));
  }
  auto reply = co_await read_json_reply<LeaderboardApiResponse>(*response);
  if (!reply) co_return base::err("Failed to parse leaderboard: " + reply.error().text());
  // An empty list is a success, not an error.
  co_return std::move(reply->leaderboard);
}

}  // namespace stats
}  // namespace zz::api
