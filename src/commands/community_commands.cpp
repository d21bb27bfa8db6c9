/*
 * Answers three commands by calling the community API and turning the results into JSON objects
 * with a fixed key order. Claiming and stats need a registered node and read its identity under
 * the config's read lock; the leaderboard needs neither. A claim that the API call fails still
 * returns an object, with success false and the error as message, while the other two pass an API
 * error on as their own.
 */
#include "src/commands/community_commands.h"

#include "src/api/community.h"

namespace zz::commands {

namespace {
using base::json::Value;
constexpr const char* kNotRegistered = "Node not registered yet";

// Gives JSON null for a missing value, so the key is present either way.
Value opt_text(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value();
}
}  // namespace

asio::awaitable<base::Result<Value>> claim_node(const node::Node& node, std::string display_name,
                                                std::optional<std::string> twitter_handle) {
  const state::AppState& st = node.state();
  // The identity stays locked for reading across the request, as the stats call does.
  auto cfg = co_await st.config->read();
  if (!*cfg) co_return base::err(kNotRegistered);
  auto r = co_await api::claim::claim_node(node.service(), st.client, (*cfg)->node_id,
                                           (*cfg)->node_token, std::move(display_name),
                                           std::move(twitter_handle));
  // Unlocks only after the call has finished with the id and token, and before the answer is
  // built, which needs neither.
  cfg.unlock();
  base::json::Object o(base::json::Order::insertion);
  o.set("success", Value(r.ok()));
  o.set("message", Value(r ? *r : r.error()));
  co_return Value(std::move(o));
}

asio::awaitable<base::Result<Value>> get_leaderboard(const node::Node& node) {
  auto rows = co_await api::stats::fetch_leaderboard(node.service(), node.state().client);
  if (!rows) co_return std::move(rows).take_error();
  base::json::Array entries;
  entries.reserve(rows->size());
  std::uint32_t rank = 0;
  for (const auto& n : *rows) {
    base::json::Object e(base::json::Order::insertion);
    // The rank is the row's position in the reply, counted from 1: the first row gets 1, the third
    // 3. No sorting happens here, so the order is the API's.
    e.set("rank", Value(++rank));
    e.set("nodeId", Value(n.id));
    e.set("displayName", opt_text(n.display_name));
    e.set("country", Value(n.country));
    e.set("totalProbes", Value(n.total_probes));
    e.set("trustScore", Value(n.trust_score));
    e.set("streakDays", Value(n.streak_days));
    e.set("contestPoints", Value(n.contest_points));
    entries.push_back(Value(std::move(e)));
  }
  base::json::Object o(base::json::Order::insertion);
  o.set("entries", Value(std::move(entries)));
  co_return Value(std::move(o));
}

asio::awaitable<base::Result<Value>> fetch_node_stats(const node::Node& node) {
  const state::AppState& st = node.state();
  auto cfg = co_await st.config->read();
  if (!*cfg) co_return base::err(kNotRegistered);
  auto stats = co_await api::stats::fetch_node_stats(node.service(), st.client, (*cfg)->node_id);
  // Released before the result is looked at, so the error path does not hold the lock longer than
  // the success path.
  cfg.unlock();
  if (!stats) co_return std::move(stats).take_error();
  base::json::Object o(base::json::Order::insertion);
  o.set("totalProbes", Value(stats->total_probes));
  o.set("trustScore", Value(stats->trust_score));
  o.set("streakDays", Value(stats->streak_days));
  o.set("contestPoints", Value(stats->contest_points));
  o.set("lastSeen", opt_text(stats->last_seen));
  // A node without a rank gets null, not 0.
  o.set("rank", stats->rank ? Value(*stats->rank) : Value());
  co_return Value(std::move(o));
}

}  // namespace zz::commands
