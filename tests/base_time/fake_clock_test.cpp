/*
 * Checks sleeping coroutines on a fake clock that moves only when the test tells it to, and
 * briefly on the system clock. A test spawns sleepers, waits until the clock knows of them,
 * advances it and then checks the marks they left and the sleeps still pending. The wait is needed
 * because tasks run on worker threads: an advance that came first would be over before the sleep
 * began, and the sleeper would stay behind.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "base/time/time.h"

namespace {

using namespace std::chrono_literals;
using base::runtime::Runtime;
using base::time::FakeClock;

// Written by tasks on worker threads and read by the test thread, hence the mutex; get returns a
// copy that can be compared after the lock is released.
struct Marks {
  std::mutex m;
  std::vector<std::string> v;
  void add(std::string s) {
    std::lock_guard lk(m);
    v.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return v;
  }
};

// The shape of the measurement scheduler: a first wait, a second, then a fixed interval.
asio::awaitable<void> schedule(FakeClock& clock, Marks* marks, int turns) {
  auto start = clock.now_mono();
  // Each mark carries the virtual seconds since the start, so the expected list checks the order
  // and the time of every wake-up.
  auto mark = [&](const char* what) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now_mono() - start).count();
    marks->add(std::string(what) + "@" + std::to_string(s));
  };
  co_await clock.sleep(5s);
  mark("first");
  co_await clock.sleep(10s);
  mark("second");
  for (int i = 0; i < turns; ++i) {
    co_await clock.sleep(900s);
    mark("turn");
  }
}

TEST(FakeClock, ASchedulerRunsInVirtualTime) {
  Runtime rt({.worker_threads = 2});
  FakeClock clock;
  Marks marks;
  auto h = rt.spawn_with_handle(schedule(clock, &marks, 2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // pending gives the time left and not the length asked for: after 4 s the same sleep shows 1 s.
  EXPECT_EQ(clock.pending(), std::vector<base::time::Duration>{5s});
  clock.advance(4s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.pending(), std::vector<base::time::Duration>{1s});
  clock.advance(1s);
  // The next sleep exists only once the task has resumed on a worker. It counts from virtual
  // second 5, so its mark is 5 + 10 = 15.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.pending(), std::vector<base::time::Duration>{10s});
  clock.advance(10s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(900s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The last turn, so no new sleeper follows and the test joins the task instead. The turns end at
  // 15 + 900 = 915 and 915 + 900 = 1815.
  clock.advance(900s);
  EXPECT_TRUE(rt.block_on(h.join()).ok());
  EXPECT_EQ(marks.get(),
            (std::vector<std::string>{"first@5", "second@15", "turn@915", "turn@1815"}));
}

asio::awaitable<void> sleep_and_mark(FakeClock& clock, base::time::Duration d, Marks* marks,
                                     std::string name) {
  co_await clock.sleep(d);
  marks->add(name);
}

TEST(FakeClock, OneAdvanceWakesSleepersInDeadlineOrder) {
  Runtime rt({.worker_threads = 1});  // one thread: resumptions run in the order they were woken
  FakeClock clock;
  Marks marks;
  // Spawned out of deadline order, so waking in order of spawning would fail the check.
  auto a = rt.spawn_with_handle(sleep_and_mark(clock, 3s, &marks, "3s"));
  auto b = rt.spawn_with_handle(sleep_and_mark(clock, 1s, &marks, "1s"));
  auto c = rt.spawn_with_handle(sleep_and_mark(clock, 2s, &marks, "2s"));
  auto d = rt.spawn_with_handle(sleep_and_mark(clock, 60s, &marks, "60s"));
  ASSERT_TRUE(clock.wait_for_sleepers(4));
  auto utc0 = clock.now_utc();
  // A single step passes three deadlines at once and leaves the fourth sleeper 60 - 5 = 55 s.
  clock.advance(5s);
  EXPECT_TRUE(rt.block_on(a.join()).ok());
  EXPECT_TRUE(rt.block_on(b.join()).ok());
  EXPECT_TRUE(rt.block_on(c.join()).ok());
  EXPECT_EQ(marks.get(), (std::vector<std::string>{"1s", "2s", "3s"}));
  EXPECT_EQ(clock.now_utc() - utc0, 5s);
  EXPECT_EQ(clock.pending(), std::vector<base::time::Duration>{55s});
  d.abort();
  auto r = rt.block_on(d.join());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(clock.sleepers(), 0u);  // an aborted sleep leaves no sleeper behind
}

asio::awaitable<int> race(FakeClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // Both sides register with the clock, hence the wait for two sleepers. When the first wins, the
  // other is cancelled and must take its entry with it.
  auto r = co_await (clock.sleep(5s) || clock.sleep(60s));
  co_return static_cast<int>(r.index());
}

TEST(FakeClock, SleepsWorkInsideAwaitableOperators) {
  Runtime rt({.worker_threads = 2});
  FakeClock clock;
  auto h = rt.spawn_with_handle(race(clock));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(5s);
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Nobody advances the clock here, so a sleep that did register would hang block_on.
asio::awaitable<void> no_wait(FakeClock& clock) {
  co_await clock.sleep(0s);
  co_await clock.sleep(-1s);
}

TEST(FakeClock, ZeroAndNegativeSleepsCompleteAtOnce) {
  Runtime rt({.worker_threads = 1});
  FakeClock clock;
  rt.block_on(no_wait(clock));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, WallClockJumpsLeaveSleepersAlone) {
  Runtime rt({.worker_threads = 1});
  FakeClock clock;
  Marks marks;
  auto h = rt.spawn_with_handle(sleep_and_mark(clock, 10s, &marks, "woke"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto mono = clock.now_mono();
  // Deadlines follow the monotonic clock, so a day's jump in UTC neither wakes the sleeper nor
  // changes the 10 s it still needs.
  clock.set_utc(clock.now_utc() + std::chrono::hours(24));
  EXPECT_EQ(clock.now_mono(), mono);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(10s);
  EXPECT_TRUE(rt.block_on(h.join()).ok());
  EXPECT_EQ(marks.get(), std::vector<std::string>{"woke"});
}

asio::awaitable<base::time::Duration> real_sleep() {
  auto c = base::time::system_clock();
  auto t0 = c->now_mono();
  co_await c->sleep(2ms);
  co_return c->now_mono() - t0;
}

TEST(SystemClock, SleepsAtLeastTheGivenTime) {
  Runtime rt({.worker_threads = 1});
  // Only a lower bound, since a real timer may fire late.
  EXPECT_GE(rt.block_on(real_sleep()), 2ms);
  auto utc = base::time::system_clock()->now_utc();
  EXPECT_GT(base::time::unix_seconds(utc), 1700000000);
}

}  // namespace
