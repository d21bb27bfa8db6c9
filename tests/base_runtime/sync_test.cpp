#include "base/runtime/sync.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/cancellation.h"
#include "base/runtime/locked.h"
#include "base/runtime/runtime.h"

namespace {

using base::runtime::JoinHandle;
using base::runtime::Mutex;
using base::runtime::Runtime;
using base::runtime::RwLock;
using namespace std::chrono_literals;

asio::awaitable<void> hop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The read-modify-write spans a suspension, so only the lock keeps the count exact (and TSan
// sees a race on `counter` if it does not).
asio::awaitable<void> bump(Mutex& m, long* counter, int n) {
  for (int i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    long v = *counter;
    co_await hop();
    *counter = v + 1;
  }
}

asio::awaitable<void> bump_rw(RwLock& l, long* counter, long* reads_seen_odd, int n) {
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      auto g = co_await l.write();
      ++*counter;  // odd while the writer is inside
      co_await hop();
      ++*counter;
    } else {
      auto g = co_await l.read();
      if (*counter % 2 != 0) ++*reads_seen_odd;
      co_await hop();
    }
  }
}

template <class T>
asio::awaitable<int> join_all(std::vector<JoinHandle<T>>* hs) {
  int ok = 0;
  for (auto& h : *hs) {
    auto r = co_await h.join();
    ok += r.ok();
  }
  co_return ok;
}

TEST(Mutex, ContendedIncrementsAreNotLost) {
  Runtime rt({.worker_threads = 4});
  Mutex m;
  long counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) hs.push_back(rt.spawn_with_handle(bump(m, &counter, 300)));
  EXPECT_EQ(rt.block_on(join_all(&hs)), 8);
  EXPECT_EQ(counter, 8 * 300);
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_TRUE(m.try_lock());
}

TEST(RwLock, ContendedReadersNeverSeeAHalfWrite) {
  Runtime rt({.worker_threads = 4});
  RwLock l;
  long counter = 0, odd = 0;
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) hs.push_back(rt.spawn_with_handle(bump_rw(l, &counter, &odd, 300)));
  EXPECT_EQ(rt.block_on(join_all(&hs)), 8);
  EXPECT_EQ(counter, 8 * 2 * 100);
  EXPECT_EQ(odd, 0);
  EXPECT_TRUE(l.try_write());
}

TEST(Mutex, TryLockAndGuardMoves) {
  Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  Mutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(m.try_lock());
  moved.unlock();
  moved.unlock();  // a second release is a no-op, not a double unlock
  EXPECT_TRUE(m.try_lock());
}

// Order of events, appended from several threads.
struct Log {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return events;
  }
};

asio::awaitable<void> writer(RwLock& l, Log* log) {
  auto g = co_await l.write();
  log->add("writer in");
  co_await hop();
  log->add("writer out");
}

asio::awaitable<void> reader(RwLock& l, Log* log, std::string name) {
  auto g = co_await l.read();
  log->add(name + " in");
}

template <class Pred>
bool eventually(Pred p) {
  // Waiting on another thread's progress where no event is exposed, with a deadline generous
  // enough for a loaded machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(100us);
  }
  return p();
}

TEST(RwLock, WaitingWriterGoesBeforeLaterReaders) {
  Runtime rt({.worker_threads = 3});
  RwLock l;
  Log log;
  auto first = l.try_read();
  ASSERT_TRUE(first);
  auto w = rt.spawn_with_handle(writer(l, &log));
  ASSERT_TRUE(eventually([&] { return l.waiting() == 1; }));
  // Readers are still inside, yet a newcomer may not join them past the waiting writer.
  EXPECT_FALSE(l.try_read());
  auto r = rt.spawn_with_handle(reader(l, &log, "late reader"));
  ASSERT_TRUE(eventually([&] { return l.waiting() == 2; }));
  EXPECT_TRUE(log.get().empty());
  // Released on this plain thread, not on the run time.
  first->unlock();
  EXPECT_TRUE(rt.block_on(w.join()).ok());
  EXPECT_TRUE(rt.block_on(r.join()).ok());
  EXPECT_EQ(log.get(), (std::vector<std::string>{"writer in", "writer out", "late reader in"}));
}

TEST(RwLock, ReadersQueuedBehindAWriterAreAdmittedTogether) {
  Runtime rt({.worker_threads = 3});
  RwLock l;
  Log log;
  auto w = l.try_write();
  ASSERT_TRUE(w);
  auto r1 = rt.spawn_with_handle(reader(l, &log, "r1"));
  auto r2 = rt.spawn_with_handle(reader(l, &log, "r2"));
  ASSERT_TRUE(eventually([&] { return l.waiting() == 2; }));
  w->unlock();
  EXPECT_TRUE(rt.block_on(r1.join()).ok());
  EXPECT_TRUE(rt.block_on(r2.join()).ok());
  EXPECT_EQ(log.get().size(), 2u);
}

asio::awaitable<void> hold_read(RwLock& l, Log* log, base::runtime::CancellationToken until) {
  auto g = co_await l.read();
  log->add("held");
  co_await until.cancelled();
}

TEST(RwLock, AbortedWriterLetsTheReadersBehindItIn) {
  Runtime rt({.worker_threads = 3});
  RwLock l;
  Log log;
  auto first = l.try_read();
  ASSERT_TRUE(first);
  auto w = rt.spawn_with_handle(writer(l, &log));
  ASSERT_TRUE(eventually([&] { return l.waiting() == 1; }));
  base::runtime::CancellationToken done;
  auto r = rt.spawn_with_handle(hold_read(l, &log, done));
  ASSERT_TRUE(eventually([&] { return l.waiting() == 2; }));
  w.abort();
  auto wr = rt.block_on(w.join());
  ASSERT_FALSE(wr.ok());
  EXPECT_TRUE(wr.error().ends_with(" was cancelled")) << wr.error();
  // The reader gets in while the first reader still holds the lock.
  ASSERT_TRUE(eventually([&] { return log.get().size() == 1; }));
  EXPECT_EQ(l.waiting(), 0u);
  done.cancel();
  EXPECT_TRUE(rt.block_on(r.join()).ok());
  first->unlock();
  EXPECT_TRUE(l.try_write());
}

asio::awaitable<int> lock_or_time_out(Mutex& m) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
  co_return static_cast<int>(r.index());
}

TEST(Mutex, AWaitThatLosesARaceLeavesTheQueue) {
  Runtime rt({.worker_threads = 2});
  Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(rt.block_on(lock_or_time_out(m)), 1);
  EXPECT_EQ(m.waiting(), 0u);
  g->unlock();
  // Had the cancelled waiter kept its place, ownership would have gone to nobody.
  EXPECT_TRUE(m.try_lock());
}

// Guards travel to a plain thread that releases them; every handoff must wake the next
// waiter, or the tasks hang.
struct Releaser {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Mutex::Guard> mutex_guards;
  std::deque<RwLock::WriteGuard> write_guards;
  bool stop = false;
  void run() {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || !mutex_guards.empty() || !write_guards.empty(); });
      if (stop && mutex_guards.empty() && write_guards.empty()) return;
      while (!mutex_guards.empty()) {
        auto g = std::move(mutex_guards.front());
        mutex_guards.pop_front();
        lk.unlock();
        g.unlock();
        lk.lock();
      }
      while (!write_guards.empty()) {
        auto g = std::move(write_guards.front());
        write_guards.pop_front();
        lk.unlock();
        g.unlock();
        lk.lock();
      }
    }
  }
};

asio::awaitable<void> hand_off(Mutex& m, RwLock& l, Releaser* rel, int n, long* counter) {
  for (int i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    ++*counter;
    auto w = co_await l.write();
    {
      std::lock_guard lk(rel->m);
      rel->mutex_guards.push_back(std::move(g));
      rel->write_guards.push_back(std::move(w));
    }
    rel->cv.notify_one();
  }
}

TEST(Sync, GuardsReleasedOnAnotherThreadWakeTheNextWaiter) {
  Runtime rt({.worker_threads = 4});
  Mutex m;
  RwLock l;
  Releaser rel;
  std::thread releaser([&] { rel.run(); });
  long counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 6; ++t)
    hs.push_back(rt.spawn_with_handle(hand_off(m, l, &rel, 200, &counter)));
  EXPECT_EQ(rt.block_on(join_all(&hs)), 6);
  {
    std::lock_guard lk(rel.m);
    rel.stop = true;
  }
  rel.cv.notify_one();
  releaser.join();
  std::lock_guard lk(rel.m);  // the counter was last written under the Mutex on other threads
  EXPECT_EQ(counter, 6 * 200);
  EXPECT_TRUE(m.try_lock());
  EXPECT_TRUE(l.try_write());
}

TEST(Sync, GuardsOutliveTheirLock) {
  std::optional<Mutex::Guard> g;
  std::optional<RwLock::ReadGuard> r;
  {
    Mutex m;
    RwLock l;
    g = m.try_lock();
    r = l.try_read();
  }
  g->unlock();
  r->unlock();
  EXPECT_FALSE(g->owns_lock());
}

}  // namespace

namespace {

asio::awaitable<void> wait_on_everything(Mutex& m, RwLock& l, base::runtime::CancellationToken t,
                                         std::shared_ptr<int> canary, int which) {
  if (which == 0) auto g = co_await m.lock();
  if (which == 1) auto g = co_await l.write();
  if (which == 2) co_await t.cancelled();
  (void)canary;
}

TEST(Sync, ShutdownWithSuspendedTasksFreesThemWithTheRuntime) {
  // The locks and the token outlive the run time, as a shared state object may at exit.
  Mutex m;
  RwLock l;
  base::runtime::CancellationToken t;
  auto held = m.try_lock();
  auto read = l.try_read();
  std::weak_ptr<int> seen;
  {
    Runtime rt({.worker_threads = 2});
    auto canary = std::make_shared<int>(0);
    seen = canary;
    for (int which = 0; which < 3; ++which) rt.spawn(wait_on_everything(m, l, t, canary, which));
    canary.reset();
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1 && l.waiting() == 1; }));
  }
  EXPECT_TRUE(seen.expired());  // the suspended frames went with the io_context
  // Releasing afterwards touches no freed run time; the abandoned waiters are gone.
  held->unlock();
  read->unlock();
  t.cancel();
  EXPECT_TRUE(m.try_lock());
  EXPECT_EQ(l.waiting(), 0u);
}

// A reader that copies a value twice learns from the write count whether it may have changed
// in between, even when it reads the same value both times.
TEST(Locked, WritesAreCountedReadsAreNot) {
  Runtime rt({.worker_threads = 2});
  base::runtime::Locked<int> v(1);
  EXPECT_EQ(v.writes(), 0u);
  rt.block_on([&]() -> asio::awaitable<void> {
    { auto r = co_await v.read(); }
    EXPECT_EQ(v.writes(), 0u);
    {
      auto w = co_await v.write();
      *w = 2;
    }
    {
      auto w = co_await v.write();
      *w = 1;  // back as it was
    }
  }());
  EXPECT_EQ(v.writes(), 2u);
  { auto w = v.try_write(); }
  EXPECT_EQ(v.writes(), 3u);
}

}  // namespace
