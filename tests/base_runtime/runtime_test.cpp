#include "base/runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <stdexcept>

#include "base/runtime/cancellation.h"
#include "base/time/time.h"

namespace {

using base::runtime::Runtime;
using namespace std::chrono_literals;

asio::awaitable<int> add(int a, int b) { co_return a + b; }
asio::awaitable<int> boom() {
  throw std::runtime_error("boom \"x\"");
  co_return 0;
}
asio::awaitable<base::Result<std::string>> result_task(bool ok) {
  if (ok) co_return std::string("fine");
  co_return base::err("bad");
}

TEST(Runtime, BlockOnGivesValueAndRethrows) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(rt.block_on(add(2, 3)), 5);
  EXPECT_THROW(rt.block_on(boom()), std::runtime_error);
  auto r = rt.block_on(result_task(false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad");
}

asio::awaitable<void> join_both(Runtime& rt, std::string* ok_text, std::string* err_text) {
  auto good = rt.spawn_with_handle(result_task(true));
  auto bad = rt.spawn_with_handle(boom());
  auto g = co_await good.join();
  auto b = co_await bad.join();
  if (g.ok() && g->ok()) *ok_text = **g;
  if (!b.ok()) *err_text = b.error();
}

TEST(Runtime, JoinGivesValueOrPanicText) {
  Runtime rt({.worker_threads = 3});
  std::string ok_text, err_text;
  rt.block_on(join_both(rt, &ok_text, &err_text));
  EXPECT_EQ(ok_text, "fine");
  EXPECT_TRUE(err_text.find(" panicked with message \"boom \\\"x\\\"\"") != std::string::npos)
      << err_text;
  EXPECT_EQ(err_text.rfind("task ", 0), 0u) << err_text;
}

asio::awaitable<void> park_forever(base::runtime::CancellationToken never) {
  co_await never.cancelled();
}

asio::awaitable<std::string> abort_parked(Runtime& rt) {
  base::runtime::CancellationToken never;
  auto h = rt.spawn_with_handle(park_forever(never));
  h.abort();
  auto r = co_await h.join();
  co_return r.ok() ? std::string("finished") : r.error();
}

TEST(Runtime, AbortEndsAParkedTaskAsCancelled) {
  Runtime rt({.worker_threads = 2});
  auto text = rt.block_on(abort_parked(rt));
  EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}

asio::awaitable<std::pair<int, std::string>> blocking_work(Runtime& rt) {
  auto a = co_await rt.spawn_blocking([] { return 7; });
  auto b = co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("lookup died"); });
  co_return std::pair{a.ok() ? *a : -1, b.ok() ? std::string() : b.error()};
}

TEST(Runtime, SpawnBlockingGivesValueOrJoinError) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto [v, e] = rt.block_on(blocking_work(rt));
  EXPECT_EQ(v, 7);
  EXPECT_NE(e.find("panicked with message \"lookup died\""), std::string::npos) << e;
}

}  // namespace
