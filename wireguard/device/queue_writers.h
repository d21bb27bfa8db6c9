#pragma once
// The receive path's writes to the device: one writer a queue, and with several queues a
// writing thread each, the packets of a batch shared out among them by flow.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "wireguard/device/flow_queue.h"
#include "wireguard/device/pipeline.h"
#include "wireguard/device/task.h"
#include "wireguard/offload.h"

namespace wg::device {

// Writes decrypted packets to one queue of the device, in order. Consecutive segments of one
// TCP flow go as one super-packet where the device takes them; each still counts as the one IP
// packet it is, whether or not the write went through.
class QueueWriter {
 public:
  QueueWriter(const TaskShared& s, std::shared_ptr<PacketDevice> device)
      : counters_(s.counters), device_(std::move(device)), merge_(device_->tcp_offload()) {}

  void write(std::span<const std::span<const uint8_t>> packets);

 private:
  std::shared_ptr<TunnelCounters> counters_;
  std::shared_ptr<PacketDevice> device_;
  bool merge_;
  std::vector<wg::offload::Frame> frames_;
  std::vector<uint8_t> arena_;
};

// A writing thread per device queue. Each batch's packets are shared out by flow, and every
// queue writes its share in the order the batches came, so that one flow's packets keep their
// order while several flows are written (and taken in by the kernel) on several cores. The last
// queue done with a batch gives it back to the pipeline.
// `Batch` holds `shares` (a list of packets a queue) and `writers_left` (an atomic count).
template <class Batch>
class QueueWriters {
 public:
  QueueWriters(const TaskShared& s, OrderedPipeline<Batch>& pipe) : pipe_(pipe) {
    for (const auto& q : s.queues) lanes_.push_back(std::make_unique<Lane>(s, q));
    for (size_t i = 0; i < lanes_.size(); ++i)
      lanes_[i]->thread = std::thread([this, s, i] {
        run_guarded(s, [&] { loop(i); });
        pipe_.halt();  // a lane that ended early leaves nobody waiting for it
      });
  }
  ~QueueWriters() {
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
  QueueWriters(const QueueWriters&) = delete;
  QueueWriters& operator=(const QueueWriters&) = delete;

  size_t size() const { return lanes_.size(); }

  void dispatch(Batch* b, std::span<const std::span<const uint8_t>> packets) {
    const size_t n = lanes_.size();
    b->shares.resize(n);
    for (auto& share : b->shares) share.clear();
    for (const auto& p : packets) b->shares[flow_queue(p, n)].push_back(p);
    size_t busy = 0;
    for (const auto& share : b->shares) busy += share.empty() ? 0 : 1;
    if (busy == 0) {
      pipe_.release(b);
      return;
    }
    b->writers_left.store(busy, std::memory_order_relaxed);
    for (size_t q = 0; q < n; ++q) {
      if (b->shares[q].empty()) continue;
      Lane& l = *lanes_[q];
      {
        std::lock_guard lock(l.mutex);
        l.jobs.push_back(b);
      }
      l.cv.notify_one();
    }
  }

 private:
  struct Lane {
    Lane(const TaskShared& s, std::shared_ptr<PacketDevice> device)
        : writer(s, std::move(device)) {}
    QueueWriter writer;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Batch*> jobs;
    bool stopped = false;
    std::thread thread;
  };

  void loop(size_t q) {
    Lane& l = *lanes_[q];
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(l.mutex);
        l.cv.wait(lock, [&] { return l.stopped || !l.jobs.empty(); });
        if (l.stopped) return;
        b = l.jobs.front();
        l.jobs.pop_front();
      }
      l.writer.write(b->shares[q]);
      if (b->writers_left.fetch_sub(1, std::memory_order_acq_rel) == 1) pipe_.release(b);
    }
  }

  OrderedPipeline<Batch>& pipe_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace wg::device
