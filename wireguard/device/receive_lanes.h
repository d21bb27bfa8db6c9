#pragma once
// The receive path's stages after the socket: the pipeline it uses (a DeliveringPipeline, in which
// whoever opens the oldest batch in flight also delivers it); the flow table that keeps each inner
// flow to one writing lane; and the writing lanes, one a device queue.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "wireguard/device/flow_queue.h"
#include "wireguard/device/pipeline.h"
#include "wireguard/device/queue_writers.h"
#include "wireguard/device/task.h"

namespace wg::device {

// The receive path's pipeline (pipeline.h): no consumer thread, whoever opens the oldest batch in
// flight delivers it. A delivered batch stays out until it is written and given back (release: by
// the deliverer, or by the writing lanes once all have written), and a sleeping worker is woken
// for each batch handed to the workers.
template <class Batch>
using ReceivePipeline = DeliveringPipeline<Batch, Release::kByOwner, Wake::kEachBatch>;

// Which writing lane each inner flow goes to. A flow keeps its lane while any packet sent there
// through its entry is still unwritten, so that its packets keep their order; a new flow (or an
// entry whose packets are all written and that a new flow now takes) goes to the lane with the
// least recent traffic, so that a few flows spread over the lanes instead of meeting by their
// hash. Used by one thread at a time (the deliverer); the lanes report what they have written.
class FlowLanes {
 public:
  static constexpr size_t kEntries = 1024;
  explicit FlowLanes(size_t lanes) : recent_(lanes, 0), sent_(lanes, 0), entries_(kEntries) {}

  size_t lanes() const { return recent_.size(); }

  // The lane for `packet`; `written(lane)` is how many jobs that lane has finished, counted as
  // `sent` counts them (one a batch the lane got a share of).
  template <class Written>
  size_t route(std::span<const uint8_t> packet, Written written) {
    if (recent_.size() <= 1) return 0;
    const auto hash = static_cast<uint32_t>(flow_queue(packet, size_t{1} << 32));
    Entry& e = entries_[hash % kEntries];
    const bool drained = e.used && written(e.lane) >= e.job;
    if (!e.used || (e.hash != hash && drained)) {
      e.used = true;
      e.hash = hash;
      e.lane = least_loaded();
      recent_[e.lane] += kNewFlowWeight;  // two new flows of one batch go apart
    }
    e.job = sent_[e.lane] + 1;  // the job this batch makes for the lane
    ++recent_[e.lane];
    return e.lane;
  }
  // After a batch: the lanes that got a share have one job more; old traffic weighs less.
  void batch_done(std::span<const uint8_t> got_share) {
    for (size_t l = 0; l < recent_.size(); ++l) {
      if (l < got_share.size() && got_share[l]) ++sent_[l];
      recent_[l] -= recent_[l] / 8;
    }
  }

 private:
  static constexpr uint64_t kNewFlowWeight = 64;
  struct Entry {
    bool used = false;
    uint32_t hash = 0;
    size_t lane = 0;
    uint64_t job = 0;  // the lane's job holding this entry's last packet
  };
  size_t least_loaded() const {
    return static_cast<size_t>(std::min_element(recent_.begin(), recent_.end()) - recent_.begin());
  }
  std::vector<uint64_t> recent_;
  std::vector<uint64_t> sent_;
  std::vector<Entry> entries_;
};

// A writing lane a device queue. Each batch's packets are shared out among the lanes (by
// FlowLanes) and every lane writes its shares in the order the batches came. A lane with nothing
// queued and nothing being written takes a small share, or the batch's only share while every
// other lane is idle (one flow at work), from the deliverer's own thread without waking its
// thread; anything else is queued to the lane's thread, so that several busy flows are written
// side by side. When every lane is done with a batch, `done` gets it.
// `Batch` holds `shares` (a list of packets a lane) and `writers_left` (an atomic count).
template <class Batch>
class WriteLanes {
 public:
  static constexpr size_t kInlineShare = 8;

  WriteLanes(const TaskShared& s, std::function<void(Batch*)> done, std::function<void()> on_fail)
      : done_(std::move(done)) {
    for (const auto& q : s.queues) lanes_.push_back(std::make_unique<Lane>(s, q));
    for (size_t i = 0; i < lanes_.size(); ++i)
      lanes_[i]->thread = std::thread([this, s, i, on_fail] {
        run_guarded(s, [&] { loop(i); });
        on_fail();  // a lane that ended early leaves nobody waiting for it
      });
  }
  ~WriteLanes() { stop(); }
  WriteLanes(const WriteLanes&) = delete;
  WriteLanes& operator=(const WriteLanes&) = delete;

  size_t size() const { return lanes_.size(); }
  // How many jobs lane `l` has finished.
  uint64_t written(size_t l) const { return lanes_[l]->written.load(std::memory_order_acquire); }

  // Writes or queues each lane's share of `b` (b->shares, one list a lane).
  void dispatch(Batch* b) {
    size_t busy = 0;
    for (const auto& share : b->shares) busy += share.empty() ? 0 : 1;
    // One count held here until every share is on its way, so that a lane that finishes early
    // cannot give the batch back while it is still being shared out.
    b->writers_left.store(busy + 1, std::memory_order_relaxed);
    for (size_t q = 0; q < lanes_.size(); ++q) {
      if (b->shares[q].empty()) continue;
      Lane& l = *lanes_[q];
      std::unique_lock lock(l.mutex);
      const bool alone = busy == 1 && others_idle(q);  // one flow (or lane) at work just now
      if (l.jobs.empty() && !l.writing && (alone || b->shares[q].size() <= kInlineShare)) {
        l.pending.fetch_add(1, std::memory_order_relaxed);
        write_share(l, lock, b->shares[q]);
        const bool wake = !l.jobs.empty() && l.sleeping;
        lock.unlock();
        if (wake) l.cv.notify_one();
        one_done(b);
        continue;
      }
      l.jobs.push_back(b);
      l.pending.fetch_add(1, std::memory_order_relaxed);
      const bool wake = l.sleeping;
      lock.unlock();
      if (wake) l.cv.notify_one();
    }
    one_done(b);
  }

  // Ends and joins every lane's thread; what is queued is dropped.
  void stop() {
    for (auto& l : lanes_) {
      {
        std::lock_guard lock(l->mutex);
        l->stopped = true;
      }
      l->cv.notify_one();
    }
    for (auto& l : lanes_)
      if (l->thread.joinable()) l->thread.join();
  }

 private:
  struct Lane {
    Lane(const TaskShared& s, std::shared_ptr<PacketDevice> device)
        : writer(s, std::move(device)) {}
    QueueWriter writer;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Batch*> jobs;
    bool writing = false;   // a share is being written, by the lane's thread or the deliverer
    bool sleeping = false;  // the lane's thread waits for a job
    bool stopped = false;
    std::atomic<uint64_t> written{0};
    // Shares queued or being written; read without the lock, only to choose where to write.
    std::atomic<size_t> pending{0};
    std::thread thread;
  };

  bool others_idle(size_t q) const {
    for (size_t k = 0; k < lanes_.size(); ++k)
      if (k != q && lanes_[k]->pending.load(std::memory_order_relaxed) != 0) return false;
    return true;
  }

  // With the lane's lock held and the share counted in `pending`: writes it with the lock let go,
  // then counts it written.
  template <class Share>
  void write_share(Lane& l, std::unique_lock<std::mutex>& lock, const Share& share) {
    l.writing = true;
    lock.unlock();
    l.writer.write(share);
    lock.lock();
    l.writing = false;
    l.pending.fetch_sub(1, std::memory_order_relaxed);
    l.written.fetch_add(1, std::memory_order_release);
  }

  void one_done(Batch* b) {
    if (b->writers_left.fetch_sub(1, std::memory_order_acq_rel) == 1) done_(b);
  }

  void loop(size_t q) {
    Lane& l = *lanes_[q];
    std::unique_lock lock(l.mutex);
    for (;;) {
      while (!l.stopped && (l.jobs.empty() || l.writing)) {
        l.sleeping = true;
        l.cv.wait(lock);
        l.sleeping = false;
      }
      if (l.stopped) return;
      Batch* b = l.jobs.front();
      l.jobs.pop_front();
      write_share(l, lock, b->shares[q]);
      lock.unlock();
      one_done(b);
      lock.lock();
    }
  }

  std::function<void(Batch*)> done_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace wg::device
