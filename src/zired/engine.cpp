#include "src/zired/engine.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <spdlog/fmt/fmt.h>
#include "base/http/request.h"
#include "base/log/log.h"
#include "base/unicode/unicode.h"
#include "src/zired/evidence.h"

namespace zz::zired::engine {

namespace {
auto lg() {
  return base::log::get("vavezu_zorov_edo_zoz::probe::engine");
}

std::int64_t whole_ms(base::time::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The probe's own resolver on the blocking pool; a lookup the pool could not run is a failure
// with its text.
asio::awaitable<LookupOutcome> look_up(std::shared_ptr<const EngineEnv> env, std::string host) {
  // A named callable: g++ 12 mis-destroys a capturing temporary passed into a coroutine call
  // inside co_await.
  auto job = [resolver = env->resolver, host = std::move(host)] {
    return resolver->lookup(host, 443);
  };
  auto looked_up = co_await env->runtime->spawn_blocking(std::move(job));
  if (looked_up) co_return std::move(*looked_up);
  LookupOutcome failed;
  failed.kind = LookupOutcome::Kind::Failed;
  failed.error_text = looked_up.error();
  co_return failed;
}
}  // namespace

asio::awaitable<ZiredResult> zired_target(ZiredTarget target, std::string node_id,
                                          std::string node_country, base::http::Client client,
                                          std::shared_ptr<const EngineEnv> env) {
  auto r = ZiredResult::make(target.url, target.domain, target.category, node_id, node_country,
                             env->clock->now_utc());
  const auto start = env->clock->now_mono();
  auto latency = [&] { return whole_ms(env->clock->now_mono() - start); };
  const bool free = free_countries().count(node_country) > 0;

  std::string domain(target.domain);  // named: no temporary inside co_await (g++ 12)
  LookupOutcome lookup = co_await look_up(env, std::move(domain));
  if (!classify_lookup(r, lookup, free)) {
    r.latency_ms = latency();
    co_return r;
  }

  // With pinned lookups the client connects to what the probe's resolver found; a host it has
  // not been given (a redirect's) fails at once, is looked up here and the request goes again.
  std::map<std::string, std::string> pins;
  if (env->pin_lookups && !lookup.addresses.empty())
    pins.emplace(ascii_lower(target.domain), lookup.addresses.front());
  constexpr int kMaxPinnedHosts = 8;
  std::optional<base::http::Result<base::http::Response>> sent;
  for (int round = 0;; ++round) {
    auto request = base::http::Request::get(std::string(target.url));
    request.header("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
        .header("Accept-Language", "en-US,en;q=0.5")
        .with_timeout(env->probe_timeout)
        .with_redirects(base::http::Redirects{});  // where a target sends us is part of its verdict
    if (env->pin_lookups) {
      const auto left = env->probe_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 env->clock->now_mono() - start);
      request.with_timeout(std::max(left, std::chrono::milliseconds(1))).with_pinned_hosts(pins);
    }
    auto got = co_await client.send(std::move(request));
    sent.emplace(std::move(got));
    if (*sent || !env->pin_lookups || round == kMaxPinnedHosts) break;
    if (failure_cause(sent->error()) != FailureCause::NameLookup) break;
    std::string host = ascii_lower(host_of(sent->error().url()));
    if (host.empty() || pins.count(host)) break;
    LookupOutcome hop = co_await look_up(env, host);
    if (hop.kind != LookupOutcome::Kind::Resolved || hop.addresses.empty()) break;
    pins.emplace(std::move(host), hop.addresses.front());
  }
  auto& response = *sent;
  if (!response) {
    r.latency_ms = latency();
    const FailureCause cause = failure_cause(response.error());
    if (cause != FailureCause::NameLookup) {
      classify_request_failure(r, {cause, response.error().text()}, free);
      co_return r;
    }
    // The client could not resolve a host of its own (the page's, or a redirect's): ask the
    // probe's resolver about that host to learn whether the name failed, timed out, or no
    // name server was reachable at all. latencyMs stays at the request's failure.
    std::string host = host_of(response.error().url());
    LookupOutcome outcome = co_await look_up(env, std::move(host));
    classify_client_lookup(r, outcome, response.error().text(), free);
    co_return r;
  }
  r.latency_ms = latency();  // at the headers: the body is not part of the latency
  const bool examine =
      classify_response(r, {response->status(), response->version(), response->url()});
  if (!examine) {
    response->drop();  // a successful page is never downloaded
    co_return r;
  }
  auto body = co_await response->read_body(kProbeBodyLimit);
  if (body) examine_page(r, base::unicode::to_valid_utf8_lossy(body->bytes));
  co_return r;
}

std::vector<state::BlockedDomain> blocked_domains(const std::vector<ZiredResult>& results) {
  std::vector<state::BlockedDomain> out;
  for (const auto& r : results) {
    if (!r.is_blocked) continue;
    out.push_back({r.domain, r.block_type.value_or("unknown")});
    if (out.size() == 10) break;
  }
  return out;
}

CycleCounts count_results(const std::vector<ZiredResult>& results) {
  CycleCounts c;
  c.probed = static_cast<std::uint32_t>(results.size());
  for (const auto& r : results) {
    c.ok += r.success ? 1 : 0;
    c.blocked += r.is_blocked ? 1 : 0;
  }
  const std::uint32_t a = c.probed > c.ok ? c.probed - c.ok : 0;
  c.errors = a > c.blocked ? a - c.blocked : 0;
  return c;
}

CycleCounts apply_cycle(state::ZiredState& s, const std::vector<ZiredResult>& results,
                        bool reported, base::time::SystemTime now) {
  const CycleCounts c = count_results(results);
  auto blocked = blocked_domains(results);
  s.total_probed += c.probed;
  s.total_blocked += c.blocked;
  s.last_cycle_probed = c.probed;
  s.last_cycle_blocked = c.blocked;
  s.last_cycle_errors = c.errors;
  s.total_errors += c.errors;
  s.last_reported = reported;
  s.last_cycle_offline = false;
  s.paused_by_vpn = false;
  s.last_cycle_at = now;
  s.cycles_completed += 1;
  if (!blocked.empty()) s.recent_blocked = std::move(blocked);
  return c;
}

namespace {
// All probes are spawned before the first is awaited, so the batch runs at once.
asio::awaitable<std::vector<ZiredResult>> probe_batch(std::shared_ptr<const EngineEnv> env,
                                                      const std::vector<const ZiredTarget*>& batch,
                                                      const config::NodeConfig& config,
                                                      const base::http::Client& client,
                                                      const char* panic_prefix) {
  std::vector<base::runtime::JoinHandle<ZiredResult>> tasks;
  tasks.reserve(batch.size());
  for (const ZiredTarget* t : batch) {
    tasks.push_back(env->runtime->spawn_with_handle(
        zired_target(*t, config.node_id, config.country, client, env), "zired probe"));
  }
  std::vector<ZiredResult> results;
  results.reserve(tasks.size());
  for (auto& task : tasks) {
    auto r = co_await task.join();
    if (r) {
      results.push_back(std::move(*r));
    } else {
      lg()->error("{}{}", panic_prefix, r.error());
    }
  }
  co_return results;
}

// Blocking pool: the routing table is read with system calls.
asio::awaitable<std::optional<std::string>> offline_reason(
    const std::shared_ptr<const EngineEnv>& env) {
  auto job = [network = env->network] { return network->offline_reason(); };
  auto asked = co_await env->runtime->spawn_blocking(std::move(job));
  if (!asked) co_return std::nullopt;  // the question could not be asked: measure as before
  co_return std::move(*asked);
}

// An offline turn: nothing measured, so no totals move; the page learns of it from the flag.
asio::awaitable<void> record_offline(const EngineEnv& env, const ZiredStateHandle& zired_state) {
  auto s = co_await zired_state->write();
  s->last_cycle_probed = 0;
  s->last_cycle_blocked = 0;
  s->last_cycle_errors = 0;
  s->last_reported = false;
  s->last_cycle_offline = true;
  s->paused_by_vpn = false;
  s->last_cycle_at = env.clock->now_utc();
  s->cycles_completed += 1;
}

// Why the batch just probed is no measurement, if it is none: the machine lost its way out.
asio::awaitable<std::optional<std::string>> offline_after(
    const std::shared_ptr<const EngineEnv>& env, const std::vector<ZiredResult>& results) {
  for (const auto& r : results)
    if (r.no_network) co_return std::string("no name server reachable");
  co_return co_await offline_reason(env);
}

void warn_offline(const std::string& reason, std::size_t discarded) {
  lg()->warn(
      "No network ({}) \u2014 nothing measured this turn; {} results discarded, nothing submitted "
      "or cached",
      reason, discarded);
}

asio::awaitable<CycleCounts> record_cycle(const EngineEnv& env, const ZiredStateHandle& zired_state,
                                          const std::vector<ZiredResult>& results, bool reported) {
  auto s = co_await zired_state->write();
  co_return apply_cycle(*s, results, reported, env.clock->now_utc());
}

const char* reported_text(bool reported) {
  return reported ? "reported" : "FAILED to report";
}

std::vector<const ZiredTarget*> next_batch(const EngineEnv& env) {
  return env.batch_source ? env.batch_source() : get_next_batch();
}

// What tells the normal cycle and the split-tunnel cycle apart; the rest of a cycle is one.
struct CycleKind {
  std::function<std::string(std::size_t batch)> probing;  // the log line before the probes
  const char* panic_prefix;                               // a probe task that threw
  const char* complete;                                   // the closing log line's start
  std::optional<std::string> vpn_region;
  std::optional<api::ZiredMode> mode;
  DiscardCheck discard;
};

// Probes one batch through `client`, submits it through the main client (the submitter's),
// records it; an offline turn (before or after the batch) submits and caches nothing.
asio::awaitable<void> run_cycle(std::shared_ptr<const EngineEnv> env, config::NodeConfig config,
                                base::http::Client client, ZiredStateHandle zired_state,
                                CycleKind kind) {
  const auto offline_before = co_await offline_reason(env);
  if (offline_before) {
    warn_offline(*offline_before, 0);
    co_await record_offline(*env, zired_state);
    co_return;
  }
  const auto batch = next_batch(*env);
  lg()->info("{}", kind.probing(batch.size()));
  auto results = co_await probe_batch(env, batch, config, client, kind.panic_prefix);
  if (kind.discard) {
    if (auto why = co_await kind.discard()) {
      lg()->warn(
          "VPN state changed during the turn ({}) \u2014 {} results discarded, nothing submitted "
          "or cached",
          *why, results.size());
      co_return;
    }
  }
  auto offline = co_await offline_after(env, results);
  const Evidence evidence = batch_evidence(results);
  if (!offline && evidence.kind == Evidence::Kind::None) offline = evidence.reason;
  if (offline) {
    warn_offline(*offline, results.size());
    co_await record_offline(*env, zired_state);
    co_return;
  }
  bool reported = false;
  if (evidence.kind == Evidence::Kind::NeedsProof) {
    lg()->info("{} \u2014 the batch counts only if the service answers now", evidence.reason);
    const bool proved = co_await env->submitter->submit_as_proof(std::move(kind.vpn_region), config,
                                                                 results, kind.mode, client);
    if (!proved) {
      warn_offline(evidence.reason + ", and the service did not answer", results.size());
      co_await record_offline(*env, zired_state);
      co_return;
    }
    reported = true;
  } else {
    reported = co_await env->submitter->submit_results_with_mode(std::move(kind.vpn_region), config,
                                                                 results, kind.mode);
  }
  const CycleCounts c = co_await record_cycle(*env, zired_state, results, reported);
  lg()->info("{}: {} ok, {} blocked, {} errors \u2014 {}", kind.complete, c.ok, c.blocked, c.errors,
             reported_text(reported));
}
}  // namespace

asio::awaitable<base::Result<void>> run_zired_cycle(std::shared_ptr<const EngineEnv> env,
                                                    config::NodeConfig config,
                                                    base::http::Client client,
                                                    ZiredStateHandle zired_state,
                                                    DiscardCheck discard) {
  CycleKind kind{
      [](std::size_t n) { return fmt::format("Probing {} domains (batch of {})", n, n); },
      "Zired task panicked: ",
      "Cycle complete",
      std::nullopt,
      std::nullopt,
      std::move(discard)};
  co_await run_cycle(std::move(env), std::move(config), std::move(client), std::move(zired_state),
                     std::move(kind));
  co_return base::Result<void>();
}

asio::awaitable<void> record_paused_by_vpn(const ZiredStateHandle& zired_state) {
  auto s = co_await zired_state->write();
  s->paused_by_vpn = true;
}

std::string split_user_agent() {
  std::string ua = state::user_agent();
  if (!ua.empty() && ua.back() == ')') ua.pop_back();
  return ua + "; SplitTunnel)";
}

asio::awaitable<base::Result<void>> run_zired_cycle_direct(
    std::shared_ptr<const EngineEnv> env, config::NodeConfig config, ZiredStateHandle zired_state,
    std::string interface, std::optional<std::string> vpn_region, api::ZiredMode mode,
    std::vector<std::string> dns_servers, DiscardCheck discard) {
  // The system's resolver answers from the tunnel while the VPN is on: the probes (and their
  // client) ask the physical network's own servers over the interface instead.
  std::shared_ptr<Resolver> resolver =
      env->split_resolver ? env->split_resolver(std::move(dns_servers), interface) : nullptr;
  if (!resolver)
    co_return base::err("Failed to build direct client on " + interface +
                        ": no resolver for the physical network");
  auto split_env = std::make_shared<EngineEnv>(*env);
  split_env->resolver = std::move(resolver);
  split_env->pin_lookups = true;
  base::http::ClientOptions options;
  options.user_agent = split_user_agent();
  options.timeout = env->split_client_timeout;
  options.interface = interface;  // checked at build time: it must exist and be up
  options.extra_ca_file = env->extra_ca_file;
  auto split = base::http::Client::build(std::move(options));
  if (!split) {
    co_return base::err("Failed to build direct client on " + interface + ": " +
                        split.error().text());
  }
  CycleKind kind{[interface, mode](std::size_t n) {
                   return fmt::format("Split-tunnel probing {} domains via {} (mode: {})", n,
                                      interface, api::mode_debug(mode));
                 },
                 "Split-tunnel probe task panicked: ",
                 "Split-tunnel cycle complete",
                 std::move(vpn_region),
                 mode,
                 std::move(discard)};
  co_await run_cycle(std::move(split_env), std::move(config), std::move(*split),
                     std::move(zired_state), std::move(kind));
  co_return base::Result<void>();
}

}  // namespace zz::zired::engine
