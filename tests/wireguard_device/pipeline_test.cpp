// The ordered pipeline of the packet tasks, and the guard that keeps their exceptions inside.
#include "wireguard/device/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "tests/vpn_tunnel/log_capture.h"
#include "tests/wireguard_device/item.h"
#include "wireguard/device/task.h"

namespace wg::device {
namespace {

using zz::testing::LogCapture;

using testing::Item;

TEST(OrderedPipeline, HandsBatchesBackInSubmitOrderWhateverOrderTheWorkersFinish) {
  for (size_t workers : {0u, 1u, 3u}) {
    std::atomic<int> worked{0};
    OrderedPipeline<Item> pipe(5, workers, [&](Item& it) {
      std::this_thread::sleep_for(std::chrono::microseconds(it.delay_us));
      it.result = it.seq * 2;
      ++worked;
    });
    constexpr int kItems = 300;
    std::vector<int> seen;
    std::thread consumer([&] {
      while (Item* it = pipe.next()) {
        EXPECT_EQ(it->result, it->seq * 2);  // its work finished before it came back
        seen.push_back(it->seq);
        pipe.release(it);
        if (seen.size() == kItems) break;
      }
    });
    std::minstd_rand rng(7);
    for (int i = 0; i < kItems; ++i) {
      Item* it = pipe.acquire();
      ASSERT_NE(it, nullptr);
      it->seq = i;
      it->delay_us = static_cast<int>(rng() % 300);
      pipe.submit(it);
    }
    consumer.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kItems)) << workers;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i) << workers;
    EXPECT_EQ(worked.load(), kItems);
  }
}

TEST(OrderedPipeline, HaltWakesEveryWaiterWithNothing) {
  OrderedPipeline<Item> pipe(1, 2, [](Item&) {});
  Item* only = pipe.acquire();
  ASSERT_NE(only, nullptr);
  std::atomic<bool> producer_woke{false}, consumer_woke{false};
  std::thread producer([&] {
    EXPECT_EQ(pipe.acquire(), nullptr);  // every batch is in use: waits until the halt
    producer_woke = true;
  });
  std::thread consumer([&] {
    EXPECT_EQ(pipe.next(), nullptr);  // nothing submitted: waits until the halt
    consumer_woke = true;
  });
  pipe.halt();
  producer.join();
  consumer.join();
  EXPECT_TRUE(producer_woke && consumer_woke);
  EXPECT_EQ(pipe.try_acquire(), nullptr);
}

TEST(OrderedPipeline, AThrowingWorkerIsCaughtByItsGuardAndHaltsThePipeline) {
  LogCapture logs;
  TaskShared s{};
  s.counters = std::make_shared<TunnelCounters>();
  s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
  OrderedPipeline<Item> pipe(
      2, 1, [](Item&) { throw 42; }, [&](const std::function<void()>& f) { run_guarded(s, f); });
  pipe.submit(pipe.acquire());
  // The consumer, waiting for the batch that never finishes, is let go.
  EXPECT_EQ(pipe.next(), nullptr);
  pipe.stop();
  EXPECT_TRUE(s.counters->failed.load());
  EXPECT_TRUE(s.cancel->is_cancelled());
  EXPECT_TRUE(logs.has("tunnel task failed: unknown exception"));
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
