#pragma once
// An ordered pipeline of packet batches: one producer fills batches and submits them in order,
// worker threads do each batch's cryptography, several batches at once and in any order, and one
// consumer gets them back exactly in the order they were submitted. Batches are made up front and
// reused; the producer waits while every batch is in flight. Without workers the consumer does
// the work itself as it takes each batch.
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wg::device {

template <class Batch>
class OrderedPipeline {
 public:
  using Work = std::function<void(Batch&)>;
  // `guard` runs each worker's body (it catches what the body throws, so nothing thrown there
  // ends the process); the default runs it as it is.
  OrderedPipeline(size_t depth, size_t workers, Work work,
                  std::function<void(const std::function<void()>&)> guard = {})
      : work_(std::move(work)) {
    for (size_t i = 0; i < depth; ++i) {
      slots_.push_back(std::make_unique<Slot>());
      free_.push_back(slots_.back().get());
    }
    for (size_t i = 0; i < workers; ++i)
      workers_.emplace_back([this, guard] {
        if (guard)
          guard([this] { work_loop(); });
        else
          work_loop();
        halt();  // a worker that ended early (it threw) leaves nobody waiting for it
      });
  }
  ~OrderedPipeline() { stop(); }
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  size_t workers() const { return workers_.size(); }

  // A free batch, or null once stopped.
  Batch* acquire() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    Slot* s = free_.back();
    free_.pop_back();
    return &s->batch;
  }
  // A free batch if one is there now, else null.
  Batch* try_acquire() {
    std::lock_guard lock(mutex_);
    if (stopped_ || free_.empty()) return nullptr;
    Slot* s = free_.back();
    free_.pop_back();
    return &s->batch;
  }

  void submit(Batch* b) {
    Slot* s = slot_of(b);
    {
      std::lock_guard lock(mutex_);
      s->done = false;
      order_.push_back(s);
      if (!workers_.empty()) work_queue_.push_back(s);
    }
    if (workers_.empty()) {
      done_cv_.notify_one();
    } else {
      work_cv_.notify_one();
    }
  }

  // The oldest submitted batch once its work is done, or null once stopped.
  Batch* next() {
    std::unique_lock lock(mutex_);
    if (workers_.empty()) {
      done_cv_.wait(lock, [&] { return stopped_ || !order_.empty(); });
      if (stopped_) return nullptr;
      Slot* s = order_.front();
      order_.pop_front();
      lock.unlock();
      work_(s->batch);
      return &s->batch;
    }
    done_cv_.wait(lock, [&] { return stopped_ || (!order_.empty() && order_.front()->done); });
    if (stopped_) return nullptr;
    Slot* s = order_.front();
    order_.pop_front();
    return &s->batch;
  }

  void release(Batch* b) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(slot_of(b));
    }
    free_cv_.notify_one();
  }

  // Wakes every waiter with null; batches in flight are dropped. Any thread may call it.
  void halt() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    free_cv_.notify_all();
    work_cv_.notify_all();
    done_cv_.notify_all();
  }
  // Halts and joins the workers: for the owner only.
  void stop() {
    halt();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  struct Slot {
    Batch batch;
    bool done = false;
  };
  // A handful of batches: a search costs less than any bookkeeping.
  Slot* slot_of(Batch* b) const {
    for (const auto& s : slots_)
      if (&s->batch == b) return s.get();
    std::abort();
  }

  void work_loop() {
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_cv_.wait(lock, [&] { return stopped_ || !work_queue_.empty(); });
        if (stopped_) return;
        s = work_queue_.front();
        work_queue_.pop_front();
      }
      work_(s->batch);
      bool head = false;
      {
        std::lock_guard lock(mutex_);
        s->done = true;
        head = !order_.empty() && order_.front() == s;
      }
      if (head) done_cv_.notify_one();
    }
  }

  Work work_;
  std::mutex mutex_;
  std::condition_variable free_cv_, work_cv_, done_cv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Slot*> order_, work_queue_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

// Stops the pipeline and joins its consumer thread on every way out of the task.
template <class Pipeline>
struct ConsumerThread {
  Pipeline& pipeline;
  std::thread thread;
  ~ConsumerThread() {
    pipeline.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace wg::device
