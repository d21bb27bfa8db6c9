// The node as the program holds it: Quit ends promptly whatever name lookups are stuck.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "src/api/pending.h"
#include "src/api/submit.h"
#include "src/node/node.h"
#include "src/vpn/manager.h"

namespace zz::node {
namespace {

using namespace std::chrono_literals;

// A resolver in a censored network: every lookup hangs until the test lets it go.
class StalledResolver final : public zired::engine::Resolver {
 public:
  zired::engine::LookupOutcome lookup(const std::string&, std::uint16_t) override {
    std::unique_lock lk(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    return {zired::engine::LookupOutcome::Kind::TimedOut, {}, "timed out"};
  }
  bool wait_entered(int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 30s, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// The machine counts as online: the lookups, not the route, are what hangs.
class Online final : public zired::engine::Network {
 public:
  std::optional<std::string> offline_reason() override { return std::nullopt; }
};

TEST(NodeQuit, EndsWithinTheBoundWhileLookupsHang) {
  auto st = state::AppState::create();
  ASSERT_TRUE(st);
  auto runtime = std::make_shared<base::runtime::Runtime>();
  auto resolver = std::make_shared<StalledResolver>();
  std::vector<std::string> urls;  // the targets view them
  for (int i = 0; i < 20; ++i) urls.push_back("https://site-" + std::to_string(i) + ".test/");
  std::vector<zired::ZiredTarget> targets;
  for (const auto& u : urls) targets.push_back({"blocked.test", u, "news"});
  auto env = std::make_shared<zired::engine::EngineEnv>();
  env->runtime = runtime.get();
  env->clock = base::time::system_clock();
  env->resolver = resolver;
  env->network = std::make_shared<Online>();
  env->submitter = std::make_shared<api::Submitter>(
      st->client, "http://127.0.0.1:9", std::make_shared<api::MemoryPendingStore>(), env->clock);
  env->batch_source = [&] {
    std::vector<const zired::ZiredTarget*> b;
    for (auto& t : targets) b.push_back(&t);
    return b;
  };
  const config::NodeConfig cfg{"node-abcdef12", "tok_0123456789abcdef",      "IR",
                               "Tehran",        "2026-01-01T00:00:00+00:00", "1.14.1"};
  st->vpn = std::make_shared<vpn::VpnManager>(vpn::VpnEnv::system(*runtime, "http://127.0.0.1:9"));
  Node node(*st, runtime, env);
  runtime->spawn(
      [](std::shared_ptr<const zired::engine::EngineEnv> env, config::NodeConfig cfg,
         base::http::Client client, zired::engine::ZiredStateHandle zs) -> asio::awaitable<void> {
        (void)co_await zired::engine::run_zired_cycle(env, std::move(cfg), std::move(client),
                                                      std::move(zs));
      }(env, cfg, st->client, st->zired_state),
      "cycle");
  ASSERT_TRUE(resolver->wait_entered(20));

  auto quitting = std::async(std::launch::async, [&] { node.stop(); });
  // The bound Quit must keep: the grace for blocking calls and a wide margin beyond it.
  const bool ended = quitting.wait_for(Node::kQuitGrace + 2s) == std::future_status::ready;
  resolver->release();  // the run time's destructor still waits for the lookups
  quitting.get();
  EXPECT_TRUE(ended) << "Quit waited for the stalled name lookups";
}

}  // namespace
}  // namespace zz::node
