/*
 * Exercises the coroutine runtime end to end: driving a task from a plain thread, joining and
 * aborting spawned tasks, handing blocking calls to a separate pool, cancelling through tokens and
 * shutting down within a time limit. Small coroutines beside the tests supply the outcomes; the
 * test bodies run them with block_on and check what they returned or recorded. Coroutines that
 * borrow a gate or a counter by pointer are joined before it goes out of scope. Failures of
 * spawned tasks come back as text in a Result, and the checks match only its start and end,
 * leaving open what stands between "task " and the outcome.
 */
#include "base/runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/log/log.h"
#include "base/runtime/cancellation.h"
#include "tests/base_log/capture_sink.h"

namespace {

using base::runtime::CancellationToken;
using base::runtime::Runtime;
using namespace std::chrono_literals;

asio::awaitable<int> add(int a, int b) {
  co_return a + b;
}
asio::awaitable<int> boom(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but it makes this function a coroutine, so the throw happens when the task runs
  // and not at the call that creates it.
  co_return 0;
}
asio::awaitable<void> boom_void(std::string what) {
  throw std::runtime_error(what);
  co_return;
}
// Reports failure as a value instead of throwing. Joining it therefore gives two layers: the outer
// Result tells whether the task ran to its end, the inner one what it answered.
asio::awaitable<base::Result<std::string>> result_task(bool ok) {
  if (ok) co_return std::string("fine");
  co_return base::err("bad");
}

TEST(Runtime, BlockOnGivesValueAndRethrows) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(rt.block_on(add(2, 3)), 5);
  // block_on hands the exception to its caller, whereas join turns the same failure into error
  // text.
  EXPECT_THROW(rt.block_on(boom("x")), std::runtime_error);
  auto r = rt.block_on(result_task(false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad");
}

struct Joined {
  std::string ok_text, err_text, void_err;
  bool void_ok = false;
};

asio::awaitable<void> pass() {
  co_return;
}

// All four tasks start before the first join, so some may be finished by the time they are joined;
// a join must deliver the outcome either way.
asio::awaitable<Joined> join_all(Runtime& rt) {
  auto good = rt.spawn_with_handle(result_task(true));
  auto bad = rt.spawn_with_handle(boom("boom \"x\"\n"));
  auto v_ok = rt.spawn_with_handle(pass());
  auto v_bad = rt.spawn_with_handle(boom_void("gone"));
  Joined j;
  auto g = co_await good.join();
  auto b = co_await bad.join();
  auto vo = co_await v_ok.join();
  auto vb = co_await v_bad.join();
  // Both layers have to be ok before the text, two dereferences down, may be read.
  if (g.ok() && g->ok()) j.ok_text = **g;
  if (!b.ok()) j.err_text = b.error();
  j.void_ok = vo.ok();
  if (!vb.ok()) j.void_err = vb.error();
  co_return j;
}

TEST(Runtime, JoinGivesValueOrPanicText) {
  Runtime rt({.worker_threads = 3});
  auto j = rt.block_on(join_all(rt));
  EXPECT_EQ(j.ok_text, "fine");
  // The join error carries the exception's text in its debug form.
  EXPECT_TRUE(j.err_text.starts_with("task ")) << j.err_text;
  // Each quote arrives as a backslash and a quote, and the line feed as a backslash and an n, so
  // the message stays on one line.
  EXPECT_TRUE(j.err_text.ends_with(" panicked with message \"boom \\\"x\\\"\\n\"")) << j.err_text;
  EXPECT_TRUE(j.void_ok);
  EXPECT_TRUE(j.void_err.ends_with(" panicked with message \"gone\"")) << j.void_err;
}

// The one caller never cancels the token, so only an abort can end this wait.
asio::awaitable<void> park(CancellationToken never) {
  co_await never.cancelled();
}

asio::awaitable<std::string> abort_parked(Runtime& rt) {
  CancellationToken never;
  auto h = rt.spawn_with_handle(park(never));
  // The task may not have reached its wait yet, since it runs on a worker. The join has to report
  // a cancellation in both cases.
  h.abort();
  auto r = co_await h.join();
  co_return r.ok() ? std::string("finished") : r.error();
}

TEST(Runtime, AbortEndsAParkedTaskAsCancelled) {
  Runtime rt({.worker_threads = 2});
  auto text = rt.block_on(abort_parked(rt));
  EXPECT_TRUE(text.starts_with("task ") && text.ends_with(" was cancelled")) << text;
}

struct BlockingSeen {
  int value = 0;
  std::string error;
  std::thread::id ran_on, resumed_on;
};

asio::awaitable<BlockingSeen> blocking_work(Runtime& rt, std::set<std::thread::id>* workers) {
  BlockingSeen s;
  // The lambda writes into this coroutine's frame from a pool thread. The frame stays suspended
  // until the call has ended, so s is still there for the write.
  auto a = co_await rt.spawn_blocking([&s] {
    s.ran_on = std::this_thread::get_id();
    return 7;
  });
  s.resumed_on = std::this_thread::get_id();
  // The exception must not come out of co_await; it arrives as the error of b, in the same wording
  // as for a failed task.
  auto b = co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("lookup died"); });
  auto c = co_await rt.spawn_blocking([] {});
  // -1 stands for a failure of the first or the third call, so the test's check for 7 covers the
  // void call too.
  s.value = a.ok() && c.ok() ? *a : -1;
  s.error = b.ok() ? std::string() : b.error();
  (void)workers;
  co_return s;
}

asio::awaitable<std::thread::id> where() {
  co_return std::this_thread::get_id();
}

TEST(Runtime, SpawnBlockingRunsOnTheBlockingPoolAndResumesOnTheRuntime) {
  // With a single worker there is just one thread id to compare: where() reports it, and the
  // coroutine must be back on it after the blocking call.
  Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  auto worker = rt.block_on(where());
  auto s = rt.block_on(blocking_work(rt, nullptr));
  EXPECT_EQ(s.value, 7);
  EXPECT_NE(s.ran_on, worker);
  EXPECT_EQ(s.resumed_on, worker);
  EXPECT_TRUE(s.error.ends_with(" panicked with message \"lookup died\"")) << s.error;
}

// Counts the calls now inside and the highest count so far, both guarded by m.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, peak = 0;
};

asio::awaitable<void> hold_a_thread(Runtime& rt, Gate* g) {
  auto r = co_await rt.spawn_blocking([g] {
    std::unique_lock lk(g->m);
    // The wait below tests peak and not inside, because inside drops as soon as the first call
    // leaves: a thread waking late would see 19 and sit out its ten seconds.
    g->peak = std::max(g->peak, ++g->inside);
    g->cv.notify_all();
    // Every lookup holds its thread until all twenty are inside at once.
    g->cv.wait_for(lk, 10s, [g] { return g->peak >= 20; });
    --g->inside;
  });
  (void)r;
}

TEST(Runtime, BlockingPoolHoldsTwentyLookupsAtOnce) {
  // Default options on purpose: the default pool itself has to offer twenty threads, or peak stays
  // below 20.
  Runtime rt;
  Gate gate;
  std::vector<base::runtime::JoinHandle<void>> hs;
  for (int i = 0; i < 20; ++i) hs.push_back(rt.spawn_with_handle(hold_a_thread(rt, &gate)));
  // The vector comes in as a parameter and not as a capture, because parameters are kept in the
  // coroutine's frame while captures live in the lambda object.
  auto all = [](std::vector<base::runtime::JoinHandle<void>>* hs) -> asio::awaitable<int> {
    int ok = 0;
    for (auto& h : *hs) ok += (co_await h.join()).ok();
    co_return ok;
  };
  EXPECT_EQ(rt.block_on(all(&hs)), 20);
  EXPECT_EQ(gate.peak, 20);
}

TEST(Runtime, DetachedFailureIsLogged) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  // Installed before the runtime exists and removed after its scope has closed, so both failures
  // are logged while the sink is in place.
  base::log::set_sink(sink);
  {
    Runtime rt({.worker_threads = 2});
    rt.spawn(boom_void("detached went wrong"), "cleanup");
    EXPECT_TRUE(sink->wait_for("detached went wrong"));
    // A failed task whose handle was dropped unjoined is not silent either.
    { auto h = rt.spawn_with_handle(boom("nobody joined me")); }
    EXPECT_TRUE(sink->wait_for("nobody joined me"));
  }
  base::log::set_sink(nullptr);
  bool named = false;
  for (auto& l : sink->lines())
    named |= l.find("Background task \"cleanup\" failed: task ") != std::string::npos;
  EXPECT_TRUE(named);
}

// Each round waits for a one-hour timer or the token, whichever comes first; index 1 is the
// token's side. A result of one wake-up in one round shows that the cancel ended the wait and that
// the loop then left.
asio::awaitable<int> token_loop(CancellationToken token, std::atomic<int>* rounds,
                                std::atomic<bool>* waiting) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  int woke = 0;
  while (!token.is_cancelled()) {
    asio::steady_timer t(ex, 1h);
    // Set before the wait begins, so the cancel may fall in between. The token must then complete
    // the wait at once, or the loop would sit out the hour.
    waiting->store(true);
    auto r = co_await (t.async_wait(asio::use_awaitable) || token.cancelled());
    if (r.index() == 1) ++woke;
    ++*rounds;
  }
  co_return woke;
}

TEST(CancellationToken, StopsALoopWaitingOnSomethingElse) {
  Runtime rt({.worker_threads = 2});
  CancellationToken parent;
  auto child = parent.child();
  std::atomic<int> rounds{0};
  std::atomic<bool> waiting{false};
  auto h = rt.spawn_with_handle(token_loop(child, &rounds, &waiting));
  while (!waiting.load()) std::this_thread::yield();
  parent.cancel();
  parent.cancel();  // idempotent
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_TRUE(child.is_cancelled());
  // A child made from a cancelled token starts cancelled; cancelling a child spares the parent.
  EXPECT_TRUE(parent.child().is_cancelled());
  CancellationToken p2;
  auto c2 = p2.child();
  c2.cancel();
  EXPECT_FALSE(p2.is_cancelled());
}

}  // namespace

namespace {

// The weak pointer lets the test see whether anything still holds the int once the coroutine is
// done. The first call returns 41 plus the 100 characters of its text.
asio::awaitable<long> owning_lambdas(Runtime& rt, std::weak_ptr<int>* seen) {
  auto shared = std::make_shared<int>(41);
  *seen = shared;
  // Named first: g++ 12 mishandles capturing lambda temporaries inside co_await.
  auto first = [s = shared, text = std::string(100, 'x')] {
    return *s + static_cast<int>(text.size());
  };
  auto a = co_await rt.spawn_blocking(std::move(first));
  auto second = [s = std::move(shared)] { return s.use_count(); };
  // A count of 1 needs the first function, with its copy of the pointer, to be destroyed before
  // this one runs. The moves have already emptied shared and second.
  auto b = co_await rt.spawn_blocking(std::move(second));
  co_return (a.ok() ? *a : 0) + (b.ok() ? *b : 0);
}

TEST(Runtime, SpawnBlockingOwnsItsFunction) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  std::weak_ptr<int> seen;
  // 141 from the first call, 1 from the second: the moved-in pointer is the only owner.
  EXPECT_EQ(rt.block_on(owning_lambdas(rt, &seen)), 142);
  EXPECT_TRUE(seen.expired());
}

}  // namespace

namespace {

// Blocking calls that hang until let go, as name lookups do in a network that never answers.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  // Only ever goes up, so at the end it tells how many calls were started at all.
  int inside = 0;
  bool open = false;
  void hang() {
    std::unique_lock lk(m);
    ++inside;
    // One condition variable serves both the count and the flag, so waking a single thread might
    // pick another hanging call and leave wait_inside asleep.
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  // False when fewer than n calls got in within the time limit.
  bool wait_inside(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 30s, [&] { return inside >= n; });
  }
  void let_go() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

// The frame and the lambda each hold a share of the latch, so it lives as long as a pool thread
// hangs in it.
asio::awaitable<void> hang_on(Runtime& rt, std::shared_ptr<Latch> latch) {
  auto fn = [latch] { latch->hang(); };
  (void)co_await rt.spawn_blocking(std::move(fn));
}

}  // namespace

TEST(Runtime, BoundedShutdownLeavesHangingBlockingCallsBehind) {
  auto latch = std::make_shared<Latch>();
  {
    // Three calls hang on the three threads; two more wait in the queue.
    Runtime rt({.worker_threads = 2, .blocking_threads = 3});
    for (int i = 0; i < 5; ++i) rt.spawn(hang_on(rt, latch));
    ASSERT_TRUE(latch->wait_inside(3));
    // Runs on a thread of its own so that this one can limit the wait: shutdown is given 200 ms,
    // and up to 30 s are allowed for it to return.
    auto stopped = std::async(std::launch::async, [&] { return rt.shutdown(200ms); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "shutdown waited for the calls";
    EXPECT_FALSE(stopped.get());  // they were still running
    latch->let_go();              // the destructor waits for the three
  }
  // Read without the mutex, as the calls that change it ended before the runtime was gone.
  EXPECT_EQ(latch->inside, 3);  // the queued ones never started
}

TEST(Runtime, BoundedShutdownOfAnIdlePoolIsComplete) {
  Runtime rt;
  auto fn = [] { return 7; };
  auto r = rt.block_on(rt.spawn_blocking(std::move(fn)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(rt.shutdown(1s));
  EXPECT_TRUE(rt.shutdown(1s));  // once only: the second call finds it done
}
