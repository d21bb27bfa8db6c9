// The receive path's stages after the socket: the pipeline whose workers deliver, the flow table
// that keeps each flow to one lane, and the writing lanes.
#include "wireguard/device/receive_lanes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/wireguard_device/item.h"
#include "wireguard/device/packet_device.h"

namespace wg::device {
namespace {

using namespace std::chrono_literals;

using testing::Item;

std::vector<std::unique_ptr<Item>> items(size_t n) {
  std::vector<std::unique_ptr<Item>> v;
  for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<Item>());
  return v;
}

TEST(DeliveringPipeline, DeliversInSubmitOrderOneAtATimeWhoeverDoesTheWork) {
  for (size_t workers : {0u, 1u, 3u}) {
    constexpr int kItems = 400;
    std::atomic<int> delivering{0};
    std::atomic<int> overlaps{0};
    std::vector<int> seen;  // only the deliverer touches it, one at a time
    std::promise<void> all;
    ReceivePipeline<Item>* self = nullptr;
    ReceivePipeline<Item> pipe(
        items(6), workers,
        [](Item& it) {
          std::this_thread::sleep_for(std::chrono::microseconds(it.delay_us));
          it.result = it.seq * 2;
        },
        [&](Item& it) {
          if (delivering.fetch_add(1) != 0) ++overlaps;
          EXPECT_EQ(it.result, it.seq * 2);  // its work was done before it was delivered
          seen.push_back(it.seq);
          const bool last = seen.size() == kItems;
          delivering.fetch_sub(1);
          self->release(&it);
          if (last) all.set_value();
        });
    self = &pipe;
    std::minstd_rand rng(11);
    for (int i = 0; i < kItems; ++i) {
      Item* it = pipe.acquire();
      ASSERT_NE(it, nullptr);
      it->seq = i;
      it->delay_us = static_cast<int>(rng() % 200);
      // Small batches are done by the producer itself, between ones the workers do.
      if (rng() % 3 == 0)
        pipe.work_here(it);
      else
        pipe.dispatch(it, false);
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready) << workers;
    pipe.stop();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kItems)) << workers;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i) << workers;
    EXPECT_EQ(overlaps.load(), 0) << "two threads delivered at once, workers " << workers;
  }
}

TEST(DeliveringPipeline, HaltWakesTheProducerAndStopJoinsTheWorkersWhileLoaded) {
  ReceivePipeline<Item>* self = nullptr;
  std::atomic<int> delivered{0};
  ReceivePipeline<Item> pipe(
      items(4), 2, [](Item& it) { std::this_thread::sleep_for(std::chrono::microseconds(it.seq)); },
      [&](Item& it) {
        ++delivered;
        self->release(&it);
      });
  self = &pipe;
  auto producer = std::async(std::launch::async, [&] {
    int i = 0;
    while (Item* it = pipe.acquire()) {
      it->seq = i++ % 50;
      pipe.dispatch(it, false);
    }
  });
  // Loaded: batches have gone round the pipeline many times.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (delivered.load() < 200 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(delivered.load(), 200);
  pipe.halt();
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready) << "the producer kept waiting";
  pipe.stop();
  const int after = delivered.load();
  EXPECT_EQ(pipe.acquire(), nullptr);
  EXPECT_EQ(delivered.load(), after) << "delivered after the stop";
}

TEST(DeliveringPipeline, ASmallBatchIsDoneHereOnlyWhenNothingElseIsInFlight) {
  std::promise<void> open_first;
  std::shared_future<void> first_may_finish = open_first.get_future().share();
  std::mutex m;
  std::vector<std::pair<int, std::thread::id>> delivered;
  std::map<int, std::thread::id> worked_by;
  std::promise<void> both;
  ReceivePipeline<Item>* self = nullptr;
  ReceivePipeline<Item> pipe(
      items(4), 2,
      [&](Item& it) {
        if (it.seq == 1) first_may_finish.wait();  // held until the test lets it go
        it.result = it.seq;
        std::lock_guard lock(m);
        worked_by[it.seq] = std::this_thread::get_id();
      },
      [&](Item& it) {
        size_t n = 0;
        {
          std::lock_guard lock(m);
          delivered.emplace_back(it.seq, std::this_thread::get_id());
          n = delivered.size();
        }
        self->release(&it);
        if (n == 3) both.set_value();
      });
  self = &pipe;
  const auto here = std::this_thread::get_id();

  // Nothing in flight: the producer does it and has delivered it when the call returns.
  Item* a = pipe.acquire();
  a->seq = 0;
  pipe.dispatch(a, true);
  {
    std::lock_guard lock(m);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, 0);
    EXPECT_EQ(delivered[0].second, here);
  }
  // One batch held in a worker: the small one goes to the workers too and waits its turn.
  Item* b = pipe.acquire();
  b->seq = 1;
  pipe.dispatch(b, false);
  Item* c = pipe.acquire();
  c->seq = 2;
  pipe.dispatch(c, true);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(delivered.size(), 1u) << "delivered before the batch ahead of it";
  }
  open_first.set_value();
  ASSERT_EQ(both.get_future().wait_for(20s), std::future_status::ready);
  pipe.stop();
  std::lock_guard lock(m);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[1].first, 1);
  EXPECT_EQ(delivered[2].first, 2);
  EXPECT_EQ(worked_by[0], here);
  EXPECT_NE(worked_by[2], here) << "opened here while another batch was in flight";
  EXPECT_NE(delivered[2].second, here) << "the producer was kept delivering others' batches";
}

// An IPv4 TCP packet from port `port`.
std::vector<uint8_t> tcp_packet(uint16_t port) {
  std::vector<uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  p[20] = static_cast<uint8_t>(port >> 8);
  p[21] = static_cast<uint8_t>(port);
  p[23] = 80;
  return p;
}

uint32_t hash_of(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(flow_queue(p, size_t{1} << 32));
}

TEST(FlowLanes, AFewNewFlowsGoToDifferentLanesAndEachKeepsItsLane) {
  FlowLanes flows(4);
  uint64_t none = 0;
  auto nothing_written = [&](size_t) { return none; };
  std::set<size_t> used;
  std::map<uint16_t, size_t> lane_of;
  // Four flows that the flow hash alone might put together: here each gets a lane of its own.
  for (uint16_t port : {5000, 5001, 5002, 5003}) {
    const size_t l = flows.route(tcp_packet(port), nothing_written);
    ASSERT_LT(l, 4u);
    used.insert(l);
    lane_of[port] = l;
  }
  EXPECT_EQ(used.size(), 4u);
  // Batch after batch, whatever the lanes' load, each flow stays where it is.
  for (int batch = 0; batch < 50; ++batch) {
    std::vector<uint8_t> got(4, 0);
    for (int k = 0; k < 10; ++k)
      for (uint16_t port : {5000, 5000, 5000, 5001, 5002, 5003}) {
        const size_t l = flows.route(tcp_packet(port), nothing_written);
        EXPECT_EQ(l, lane_of[port]) << port;
        got[l] = 1;
      }
    flows.batch_done(got);
  }
}

TEST(FlowLanes, AnEntryChangesLaneOnlyOnceEverythingSentThroughItIsWritten) {
  // Two flows that share an entry of the table.
  const auto first = tcp_packet(4000);
  std::vector<uint8_t> second;
  for (uint16_t port = 4001; port < 60000 && second.empty(); ++port) {
    auto p = tcp_packet(port);
    if (hash_of(p) != hash_of(first) &&
        hash_of(p) % FlowLanes::kEntries == hash_of(first) % FlowLanes::kEntries)
      second = p;
  }
  ASSERT_FALSE(second.empty());

  FlowLanes flows(4);
  std::vector<uint64_t> written(4, 0);
  auto lanes_written = [&](size_t l) { return written[l]; };
  const size_t a = flows.route(first, lanes_written);
  std::vector<uint8_t> got(4, 0);
  got[a] = 1;
  flows.batch_done(got);  // the lane has one job, not yet written
  // Load the other lanes so that a move would be worth it.
  for (uint16_t port : {7000, 7001, 7002}) {
    const size_t l = flows.route(tcp_packet(port), lanes_written);
    std::vector<uint8_t> g(4, 0);
    g[l] = 1;
    flows.batch_done(g);
  }
  // The first flow's packet is not written yet: the second flow, on the same entry, must follow
  // it to its lane (else the entry could move with the first flow's packets still queued).
  EXPECT_EQ(flows.route(second, lanes_written), a);
  std::fill(got.begin(), got.end(), 0);
  got[a] = 1;
  flows.batch_done(got);
  // And so must the first flow itself.
  EXPECT_EQ(flows.route(first, lanes_written), a);
  flows.batch_done(got);
  // Once every job of that lane is written the entry may go to another flow's best lane; the
  // flow that now holds it keeps that lane while its packets are not written.
  written[a] = 100;
  const size_t moved = flows.route(second, lanes_written);
  std::fill(got.begin(), got.end(), 0);
  got[moved] = 1;
  flows.batch_done(got);
  written[a] = 0;  // nothing more is written anywhere
  for (size_t l = 0; l < 4; ++l) written[l] = 0;
  EXPECT_EQ(flows.route(first, lanes_written), moved);
  EXPECT_EQ(flows.route(second, lanes_written), moved);
}

TEST(FlowLanes, OneLaneTakesEverything) {
  FlowLanes flows(1);
  for (uint16_t port = 1; port < 100; ++port)
    EXPECT_EQ(flows.route(tcp_packet(port), [](size_t) { return uint64_t{0}; }), 0u);
}

struct LaneBatch {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<std::span<const uint8_t>>> shares;
  std::atomic<size_t> writers_left{0};
};

TEST(WriteLanes, EveryLaneWritesItsSharesInBatchOrderAndEachBatchComesBackOnce) {
  constexpr size_t kLanes = 3, kBatches = 300;
  TaskShared s;
  s.counters = std::make_shared<TunnelCounters>();
  s.cancel = std::make_shared<base::runtime::ThreadCancellation>();
  std::vector<int> host;
  for (size_t q = 0; q < kLanes; ++q) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    s.queues.push_back(std::make_shared<SocketPacketDevice>(sv[0]));
    host.push_back(sv[1]);
  }
  std::vector<LaneBatch> batches(kBatches);
  std::vector<std::atomic<int>> returned(kBatches);
  std::atomic<size_t> back{0};
  std::atomic<bool> failed{false};
  WriteLanes<LaneBatch> lanes(
      s,
      [&](LaneBatch* b) {
        ++returned[static_cast<size_t>(b - batches.data())];
        ++back;
      },
      [&] { failed = true; });
  ASSERT_EQ(lanes.size(), kLanes);

  // Each lane's host side reads what it was given, in order, while the batches go out.
  std::vector<std::vector<uint32_t>> read(kLanes);
  size_t expected_total = 0;
  std::minstd_rand rng(5);
  for (size_t i = 0; i < kBatches; ++i) {
    LaneBatch& b = batches[i];
    b.shares.resize(kLanes);
    // Some batches small (written inline by an idle lane), some large (queued), some one lane.
    const size_t n = rng() % 3 == 0 ? 1 + rng() % 4 : 20 + rng() % 40;
    const bool one_lane = rng() % 4 == 0;
    for (size_t k = 0; k < n; ++k) b.packets.push_back(std::vector<uint8_t>(8));
    for (size_t k = 0; k < n; ++k) {
      const size_t lane = one_lane ? i % kLanes : rng() % kLanes;
      const uint32_t tag = static_cast<uint32_t>(i << 8 | k);
      std::memcpy(b.packets[k].data(), &tag, 4);
      b.packets[k][4] = static_cast<uint8_t>(lane);
      b.shares[lane].push_back(b.packets[k]);
    }
    expected_total += n;
  }
  std::thread reader([&] {
    size_t got = 0;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (got < expected_total && std::chrono::steady_clock::now() < limit) {
      pollfd p[kLanes];
      for (size_t q = 0; q < kLanes; ++q) p[q] = {host[q], POLLIN, 0};
      if (poll(p, kLanes, 100) <= 0) continue;
      for (size_t q = 0; q < kLanes; ++q) {
        uint8_t buf[16];
        const ssize_t r = recv(host[q], buf, sizeof buf, MSG_DONTWAIT);
        if (r != 8) continue;
        uint32_t tag;
        std::memcpy(&tag, buf, 4);
        EXPECT_EQ(buf[4], q) << "written to the wrong queue";
        read[q].push_back(tag);
        ++got;
      }
    }
  });
  for (auto& b : batches) lanes.dispatch(&b);
  reader.join();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (back.load() < kBatches && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(failed.load()) << "a lane ended early";
  lanes.stop();
  for (size_t i = 0; i < kBatches; ++i) EXPECT_EQ(returned[i].load(), 1) << "batch " << i;
  size_t total = 0;
  for (size_t q = 0; q < kLanes; ++q) {
    total += read[q].size();
    for (size_t k = 1; k < read[q].size(); ++k)
      ASSERT_LT(read[q][k - 1], read[q][k]) << "lane " << q << " out of order";
  }
  EXPECT_EQ(total, expected_total);
  EXPECT_EQ(s.counters->rx_packets.load(), expected_total);
  EXPECT_EQ(s.counters->rx_bytes.load(), expected_total * 8);
  for (int fd : host) close(fd);
}

}  // namespace
}  // namespace wg::device
