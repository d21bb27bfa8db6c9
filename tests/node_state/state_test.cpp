/*
 * Checks that a newly created application state is empty and not paused, that copies of it share
 * one paused flag, and that flips of that flag from several threads are not lost.
 */
#include "src/state/state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/runtime/runtime.h"

namespace zz::state {
namespace {

TEST(AppState, StartsEmptyWithReportedTrue) {
  auto app = AppState::create();
  ASSERT_TRUE(app.ok()) << app.error();
  base::runtime::Runtime rt;
  // Reading a handle has to be awaited, so the checks run in a coroutine that block_on drives to
  // its end. They are EXPECT only: the plain return inside ASSERT does not compile in a coroutine.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto z = co_await app->zired_state->read();
    EXPECT_EQ(z->total_probed, 0u);
    EXPECT_EQ(z->total_blocked, 0u);
    EXPECT_EQ(z->last_cycle_probed, 0u);
    EXPECT_EQ(z->last_cycle_blocked, 0u);
    EXPECT_EQ(z->last_cycle_errors, 0u);
    EXPECT_TRUE(z->last_reported);
    EXPECT_FALSE(z->last_cycle_at.has_value());
    EXPECT_EQ(z->cycles_completed, 0u);
    EXPECT_TRUE(z->recent_blocked.empty());
    auto c = co_await app->config->read();
    EXPECT_FALSE(c->has_value());
    auto f = co_await app->last_force_test->read();
    EXPECT_FALSE(f->has_value());
  }());
  EXPECT_FALSE(app->paused->load());
  EXPECT_EQ(app->client.options().user_agent, "ZiveveZired/1.14.1 (Desktop; Shell)");
  ASSERT_TRUE(app->client.options().timeout.has_value());
  EXPECT_EQ(*app->client.options().timeout, std::chrono::seconds(30));
}

TEST(AppState, CopiesShareTheHandles) {
  auto app = AppState::create();
  ASSERT_TRUE(app.ok());
  AppState copy = *app;
  // flip_paused returns the new value, here true.
  EXPECT_TRUE(flip_paused(*copy.paused));
  EXPECT_TRUE(app->paused->load());
}

// Flips from the tray and the page at the same moment must both apply: an even number of
// concurrent flips leaves the flag where it was.
TEST(AppState, ConcurrentFlipsAllApply) {
  std::atomic<bool> paused{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) flip_paused(paused);
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads of 10,000 flips make 40,000; a single lost one would leave 39,999 and the flag true.
  EXPECT_FALSE(paused.load());
  EXPECT_TRUE(flip_paused(paused));
  EXPECT_FALSE(flip_paused(paused));
}

}  // namespace
}  // namespace zz::state
