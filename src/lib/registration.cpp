/*
 * Retries a registration in one coroutine until it succeeds, sleeping longer after each failure up
 * to a cap. An earlier identity has to be set aside before the service is called, and a failure of
 * either step takes the same path: count, record, log, sleep. The count lives in the shared
 * registration status, not in the loop, and success resets that status before the configuration
 * goes back to the caller.
 */
#include "src/lib/registration.h"

#include <algorithm>
#include <random>

#include "base/log/log.h"
#include "src/api/register.h"
#include "src/lib/identity.h"

namespace zz::lib {
namespace {

auto reg_log() {
  return base::log::get("vavezu_zorov_edo_zoz");
}

}  // namespace

base::time::Duration registration_pause(std::uint32_t failures, double jitter) {
  using std::chrono::milliseconds;
  milliseconds pause = kFirstRegistrationPause;
  // Four failures double three times: 15, 30, 60, 120 s. Stopping at the cap keeps a huge count
  // from overflowing; seven failures reach 960 s, which the next line cuts to 900.
  for (std::uint32_t i = 1; i < failures && pause < kLongestRegistrationPause; ++i) pause *= 2;
  pause = std::min<milliseconds>(pause, kLongestRegistrationPause);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // A 120 s pause with jitter 0.5 loses 0.5 * 120000 / 5 = 12000 ms, leaving 108 s.
  const auto less = milliseconds(static_cast<std::int64_t>(jitter * pause.count() / 5.0));
  return std::chrono::duration_cast<base::time::Duration>(pause - less);
}

JitterFn random_jitter() {
  // Copies of the returned function share this engine, so they continue one sequence instead of
  // repeating it.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

asio::awaitable<config::NodeConfig> register_until_registered(
    const node::Node& node, const base::fs::Path& pending,
    std::function<asio::awaitable<void>()> before_first, JitterFn jitter) {
  if (before_first) co_await before_first();
  bool set_aside = false;
  for (;;) {
    base::Result<config::NodeConfig> registered = base::err("");
    if (!set_aside) {
      const auto tag = config::aside_tag(base::time::unix_seconds(node.clock().now_utc()));
      auto kept = set_aside_earlier_identity(config::config_dir(), pending, tag);
      if (kept)
        set_aside = true;
      else
        registered = base::err(kept.error());
    }
    // Tested again rather than joined with else, so the turn that sets the identity aside also
    // registers.
    if (set_aside)
      registered = co_await api::register_node(node.service(), node.state().client, node.clock());
    if (registered) {
      reg_log()->info("Registered as: {}", registered->node_id);
      auto st = co_await node.state().registration->write();
      *st = state::RegistrationStatus{};
      co_return std::move(*registered);
    }
    const std::string why = registered.error();
    std::uint32_t failures = 0;
    base::time::SystemTime next;
    base::time::Duration pause{};
    {
      // The scope gives up write access before the sleep, so the status can be read during the
      // pause.
      auto st = co_await node.state().registration->write();
      failures = ++st->failures;
      pause = registration_pause(failures, jitter ? jitter() : 0.0);
      next = node.clock().now_utc() + pause;
      st->last_error = why;
      st->next_attempt_at = next;
    }
    reg_log()->warn("Failed to register node: {}; next try at {} (in {} s)", why,
                    base::time::format_rfc3339(next),
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    co_await node.clock().sleep(pause);
  }
}

}  // namespace zz::lib
