// One 20-target cycle against the censor stand-in where one target stalls for the whole 10 s
// limit: wall time as a ratio to that slowest probe run alone, and the cycle's peak memory.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/runtime/runtime.h"
#include "src/api/pending_file.h"
#include "src/api/submit.h"
#include "src/zired/engine.h"
#include "tests/node_zired/stand_in.h"

namespace {

// Reads one field of the process status in kB, or -1 if it is absent. stol skips the blanks after
// the colon and stops before the unit.
long status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The loopback stand-ins are the whole network of the benchmark.
class Online final : public zz::zired::engine::Network {
 public:
  std::optional<std::string> offline_reason() override { return std::nullopt; }
};

class Resolver final : public zz::zired::engine::Resolver {
 public:
  // Every name leads to the loopback address, so no DNS server is asked.
  zz::zired::engine::LookupOutcome lookup(const std::string&, std::uint16_t) override {
    return {zz::zired::engine::LookupOutcome::Kind::Resolved, {"127.0.0.1"}, {}};
  }
};

}  // namespace

int main() {
  using namespace std::chrono;
  zz::testing::StandIn censor("tests/censor/server.js");
  zz::testing::StandIn service("tests/service/server.js", {"--port", "0"});
  base::runtime::Runtime rt;

  auto url = [&](const char* port, const std::string& path) {
    return "https://localhost:" + std::to_string(censor.port(port)) + path;
  };
  // The stalling target must stay first: targets[0] is the one timed alone below.
  std::vector<std::string> urls = {url("https", "/stall-headers")};
  const char* paths[] = {
      "/ok",  "/404",          "/403",           "/451?page=btk", "/redirect-offsite",
      "/500", "/451?page=cut", "/ok-stall-body", "/big-404",      "/403?page=fortiguard"};
  // Adds 16 entries to the first one, so the ten paths appear once and the first six of them a
  // second time. The three special ports below bring the total to 20.
  for (int i = 0; urls.size() < 17; ++i) urls.push_back(url("https", paths[i % 10]));
  urls.push_back(url("refused", "/"));
  urls.push_back(url("untrusted", "/"));
  urls.push_back(url("plainText", "/"));
  std::vector<zz::zired::ZiredTarget> targets;
  for (const auto& u : urls) targets.push_back({"localhost", u, "news"});

  auto env = std::make_shared<zz::zired::engine::EngineEnv>();
  // A plain pointer: rt is declared before env and so is destroyed after it.
  env->runtime = &rt;
  env->clock = base::time::system_clock();
  env->resolver = std::make_shared<Resolver>();
  env->network = std::make_shared<Online>();
  env->service.api_base_url = service.text("url");
  // The process id keeps runs at the same time from sharing a pending file.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zz-cycle-bench-" + std::to_string(getpid()));
  // Hands out every target, so one cycle covers all 20. The pointers lead into targets, which must
  // not grow or be reassigned while a batch is in use.
  env->batch_source = [&] {
    std::vector<const zz::zired::ZiredTarget*> b;
    for (auto& t : targets) b.push_back(&t);
    return b;
  };

  base::http::ClientOptions o;
  o.user_agent = "ZiveveZired/1.14.1 (Desktop; bench)";
  // Longer than the 10 s limit on a stalled target, so the client's own time-out does not cut in
  // first.
  o.timeout = seconds(30);
  o.extra_ca_file = censor.text("ca");
  auto client = base::http::Client::build(o);
  if (!client) {
    std::cerr << client.error().text() << "\n";
    return 1;
  }
  env->submitter = std::make_shared<zz::api::Submitter>(
      *client, env->service.api_base_url,
      std::make_shared<zz::api::FilePendingStore>(dir / "pending_results.json"), env->clock);
  zz::config::NodeConfig cfg{"node-bench01", "tok_0123456789abcdef", "IR", "X", "t", "1.14.1"};
  // The stand-in knows this node, so the submission is accepted at the first attempt.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto seed = base::http::Request::post(
        service.text("url") + "/__stand-in/state",
        R"({"nodes":{"node-bench01":{"nodeToken":"tok_0123456789abcdef"}}})");
    auto r = co_await client->send(std::move(seed));
    if (r) r->drop();
  }());

  // The peer: the stalled probe alone.
  auto t0 = steady_clock::now();
  // Uses the same client and environment as the cycle, so the two times can be compared.
  auto alone = rt.block_on(
      zz::zired::engine::zired_target(targets[0], cfg.node_id, cfg.country, *client, env));
  const double slowest = duration<double>(steady_clock::now() - t0).count();

  auto state = std::make_shared<base::runtime::Locked<zz::state::ZiredState>>();
  // Read after the lone probe, so memory kept from the first use of the client counts as idle and
  // not as the cycle's.
  const long idle_kb = status_kb("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
  // The inner block above closes its stream, so the reset is written out before the timing starts.
  t0 = steady_clock::now();
  auto r = rt.block_on(zz::zired::engine::run_zired_cycle(env, cfg, *client, state));
  const double cycle = duration<double>(steady_clock::now() - t0).count();
  // VmHWM is the highest resident size since the reset; without that reset it would include peaks
  // from the setup and the lone probe.
  const long peak_kb = status_kb("VmHWM");
  std::filesystem::remove_all(dir);

  // The lambda is a temporary that the coroutine still uses after suspending. That works because
  // block_on finishes the coroutine within this same statement.
  const auto reported = rt.block_on(
      [&]() -> asio::awaitable<bool> { co_return (co_await state->read())->last_reported; }());
  // A ratio near 1 means the other targets ran beside the stalled one: 10.5 s against 10 s gives
  // 1.05. Probing one after another would add their times on top.
  std::cout << "submission accepted: " << (reported ? "yes" : "no") << "\n"
            << "stalled probe alone: " << alone.error_type.value_or("ok") << " in " << slowest
            << " s\n"
            << "20-target cycle:     " << cycle << " s (" << (r ? "ok" : r.error()) << ")\n"
            << "ratio cycle/slowest: " << cycle / slowest << "\n"
            << "memory: idle " << idle_kb / 1024.0 << " MiB, cycle peak " << peak_kb / 1024.0
            << " MiB, above idle " << (peak_kb - idle_kb) / 1024.0 << " MiB\n";
  return 0;
}
