// The ordered pipeline of the packet tasks, and the guard that keeps their exceptions inside.
#include "wireguard/device/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/vpn_tunnel/log_capture.h"
#include "tests/wireguard_device/item.h"
#include "wireguard/device/task.h"

namespace wg::device {
namespace {

using zz::testing::LogCapture;

using testing::Item;

TEST(DeliveringPipeline, HaltWakesEveryWaiterWithNothing) {
  std::mutex m;
  std::condition_variable cv;
  bool in_work = false, leave = false;
  DeliveringPipeline<Item> pipe(
      1, 1,
      [&](Item&) {
        std::unique_lock lock(m);
        in_work = true;
        cv.notify_all();
        cv.wait(lock, [&] { return leave; });
      },
      [](Item&) {});
  ASSERT_FALSE(pipe.dispatch(pipe.acquire(), false));  // the only batch, held in its work
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return in_work; }));
  }
  std::atomic<bool> producer_woke{false}, drain_woke{false};
  std::thread producer([&] {
    EXPECT_EQ(pipe.acquire(), nullptr);  // every batch is in use: waits until the halt
    producer_woke = true;
  });
  std::thread drainer([&] {
    EXPECT_TRUE(pipe.wait_drained(std::chrono::seconds(60)));  // one in flight: until the halt
    drain_woke = true;
  });
  pipe.halt();
  producer.join();
  drainer.join();
  EXPECT_TRUE(producer_woke && drain_woke);
  EXPECT_EQ(pipe.try_acquire(), nullptr);
  {
    std::lock_guard lock(m);
    leave = true;
  }
  cv.notify_all();
}

TEST(DeliveringPipeline, AThrowingWorkerIsCaughtByItsGuardAndHaltsThePipeline) {
  LogCapture logs;
  TaskShared s{};
  s.counters = std::make_shared<TunnelCounters>();
  s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
  std::atomic<int> delivered{0};
  DeliveringPipeline<Item> pipe(
      2, 1, [](Item&) { throw 42; }, [&](Item&) { ++delivered; },
      [&](const std::function<void()>& f) { run_guarded(s, f); });
  ASSERT_FALSE(pipe.dispatch(pipe.acquire(), false));  // to the worker, whose work throws
  // The producer, waiting for the batch that never finishes, is let go by the halt.
  EXPECT_TRUE(pipe.wait_drained(std::chrono::seconds(60)));
  pipe.stop();
  EXPECT_EQ(pipe.try_acquire(), nullptr);
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_TRUE(s.counters->failed.load());
  EXPECT_TRUE(s.cancel->is_cancelled());
  EXPECT_TRUE(logs.has("tunnel task failed: unknown exception"));
}

// What the self-delivering pipeline's tests watch: each delivery in its order and on which
// thread, and a way to wait for a count of them.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> seq;
  std::vector<std::thread::id> by;
  void add(const Item& it) {
    {
      std::lock_guard lock(mutex);
      seq.push_back(it.seq);
      by.push_back(std::this_thread::get_id());
    }
    cv.notify_all();
  }
  // True once `n` were delivered, false after a generous deadline.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seq.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seq.size();
  }
};

// Holds a worker inside a batch's work until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false, entered = false;
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(DeliveringPipeline, DeliversInDispatchOrderInlineOrFromTheWorkers) {
  for (size_t workers : {0u, 1u, 3u}) {
    std::atomic<int> worked{0};
    Deliveries got;
    DeliveringPipeline<Item> pipe(
        5, workers,
        [&](Item& it) {
          std::this_thread::sleep_for(std::chrono::microseconds(it.delay_us));
          it.result = it.seq * 2;
          ++worked;
        },
        [&](Item& it) {
          EXPECT_EQ(it.result, it.seq * 2);  // its work finished before its delivery
          got.add(it);
        });
    const auto producer = std::this_thread::get_id();
    constexpr int kItems = 300;
    std::minstd_rand rng(11);
    std::vector<bool> ran_here(kItems);
    for (int i = 0; i < kItems; ++i) {
      // Every tenth goes in with the pipeline empty and may run here; the rest go to the workers
      // (or, random, may run here but find earlier batches in flight).
      const bool empty_first = i % 10 == 0;
      if (empty_first) {
        ASSERT_TRUE(pipe.wait_drained(std::chrono::seconds(20))) << workers;
      }
      Item* it = pipe.acquire();
      ASSERT_NE(it, nullptr);
      it->seq = i;
      it->delay_us = static_cast<int>(rng() % 200);
      const bool here = empty_first || (rng() % 4 == 0);
      ran_here[i] = pipe.dispatch(it, here);
      if (empty_first || workers == 0) {
        EXPECT_TRUE(ran_here[i]) << workers << " " << i;  // nothing in flight: no hand-off
      } else if (!here) {
        EXPECT_FALSE(ran_here[i]) << workers << " " << i;
      }
      if (ran_here[i]) {  // delivered already
        EXPECT_GE(got.count(), static_cast<size_t>(i + 1));
      }
    }
    ASSERT_TRUE(got.wait_for(kItems)) << workers;
    pipe.stop();
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.seq.size(), static_cast<size_t>(kItems)) << workers;
    size_t on_workers = 0;
    for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(got.seq[i], i) << workers;
      if (ran_here[i]) {
        EXPECT_EQ(got.by[i], producer) << workers << " " << i;
      }
      if (got.by[i] != producer) ++on_workers;
    }
    EXPECT_EQ(worked.load(), kItems);
    if (workers == 0) {
      EXPECT_EQ(on_workers, 0u);
    } else {
      EXPECT_GT(on_workers, 0u) << workers;  // both roads were taken
    }
  }
}

TEST(DeliveringPipeline, ABatchThatMayRunHereWaitsBehindOneInFlight) {
  Gate gate;
  Deliveries got;
  DeliveringPipeline<Item> pipe(
      3, 2,
      [&](Item& it) {
        if (it.seq == 0) gate.pass();
      },
      [&](Item& it) { got.add(it); });
  Item* first = pipe.acquire();
  first->seq = 0;
  EXPECT_FALSE(pipe.dispatch(first, false));
  ASSERT_TRUE(gate.wait_entered());
  Item* second = pipe.acquire();
  second->seq = 1;
  // The first is still in a worker's hands: the second may not overtake it.
  EXPECT_FALSE(pipe.dispatch(second, true));
  EXPECT_EQ(got.count(), 0u);
  gate.release();
  ASSERT_TRUE(got.wait_for(2));
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.seq, (std::vector<int>{0, 1}));
  // Both were delivered by a worker, the second after the first was done with.
  EXPECT_NE(got.by[1], std::this_thread::get_id());
}

TEST(DeliveringPipeline, StopWhileInFlightDropsTheRestAndEndsEveryThread) {
  Gate gate;
  Deliveries got;
  auto pipe = std::make_unique<DeliveringPipeline<Item>>(
      4, 2, [&](Item&) { gate.pass(); }, [&](Item& it) { got.add(it); });
  for (int i = 0; i < 3; ++i) {
    Item* it = pipe->acquire();
    ASSERT_NE(it, nullptr);
    it->seq = i;
    EXPECT_FALSE(pipe->dispatch(it, i == 0 ? false : true));
  }
  ASSERT_TRUE(gate.wait_entered());
  std::atomic<bool> producer_woke{false};
  Item* last = pipe->acquire();  // the fourth and last free batch
  ASSERT_NE(last, nullptr);
  std::thread producer([&] {
    EXPECT_EQ(pipe->acquire(), nullptr);  // every batch in use: waits until the halt
    producer_woke = true;
  });
  pipe->halt();
  producer.join();
  EXPECT_TRUE(producer_woke);
  gate.release();
  pipe->stop();                              // joins the workers, which were inside a batch's work
  EXPECT_EQ(got.count(), 0u);                // nothing in flight is delivered after the halt
  EXPECT_FALSE(pipe->dispatch(last, true));  // dropped: neither worked nor delivered
  EXPECT_EQ(got.count(), 0u);
  EXPECT_EQ(pipe->try_acquire(), nullptr);
  pipe.reset();
}

TEST(DeliveringPipeline, WhatADeliveryThrowsHaltsThePipelineOnEitherRoad) {
  {
    // Here: it reaches the producer.
    DeliveringPipeline<Item> pipe(
        2, 1, [](Item&) {}, [](Item&) { throw 5; });
    Item* it = pipe.acquire();
    EXPECT_THROW(pipe.dispatch(it, true), int);
    EXPECT_EQ(pipe.acquire(), nullptr);
  }
  {
    // On a worker: its guard catches it.
    LogCapture logs;
    TaskShared s{};
    s.counters = std::make_shared<TunnelCounters>();
    s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
    DeliveringPipeline<Item> pipe(
        2, 1, [](Item&) {}, [](Item&) { throw 6; },
        [&](const std::function<void()>& f) { run_guarded(s, f); });
    EXPECT_FALSE(pipe.dispatch(pipe.acquire(), false));
    Item* other = pipe.acquire();
    if (other) {  // waits for the halt
      EXPECT_EQ(pipe.acquire(), nullptr);
    }
    pipe.stop();
    EXPECT_TRUE(s.counters->failed.load());
    EXPECT_TRUE(s.cancel->is_cancelled());
    EXPECT_TRUE(logs.has("tunnel task failed: unknown exception"));
  }
}

TEST(RunGuarded, StdAndOtherExceptionsAreLoggedAndMarkTheTunnelFailed) {
  struct Case {
    std::function<void()> body;
    const char* line;
    bool failed;
  } cases[] = {
      {[] { throw std::runtime_error("device gone"); }, "tunnel task failed: device gone", true},
      {[] { throw 7; }, "tunnel task failed: unknown exception", true},
      {[] {}, nullptr, false},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    TaskShared s{};
    s.counters = std::make_shared<TunnelCounters>();
    s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
    run_guarded(s, c.body);
    EXPECT_EQ(s.counters->failed.load(), c.failed);
    EXPECT_EQ(s.cancel->is_cancelled(), c.failed);
    if (c.line) {
      EXPECT_TRUE(logs.has(c.line)) << logs.text();
    }
  }
}

}  // namespace
}  // namespace wg::device
