#pragma once
// An ordered pipeline of packet batches: one producer fills batches and submits them in order,
// worker threads do each batch's cryptography, several batches at once and in any order, and one
// consumer gets them back exactly in the order they were submitted. Batches are made up front and
// reused; the producer waits while every batch is in flight. Without workers the consumer does
// the work itself as it takes each batch.
//
// Made with `kDelivering` and a `deliver` step, the pipeline has no consumer: the producer hands
// each batch over with dispatch(), and whichever thread finishes the oldest batch in flight
// delivers it and every finished one after it, in order, one thread at a time (a batch is free
// again once delivered). A batch dispatched while nothing is in flight may be worked and
// delivered by the producer itself, with no hand-off at all; a sleeping worker is woken only when
// more batches wait than the workers awake will take.
#include <chrono>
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

// Selects the self-delivering pipeline.
struct Delivering {};
inline constexpr Delivering kDelivering{};

template <class Batch>
class OrderedPipeline {
 public:
  using Work = std::function<void(Batch&)>;
  using Deliver = std::function<void(Batch&)>;
  using Guard = std::function<void(const std::function<void()>&)>;
  // `guard` runs each worker's body (it catches what the body throws, so nothing thrown there
  // ends the process); the default runs it as it is.
  OrderedPipeline(size_t depth, size_t workers, Work work, Guard guard = {})
      : OrderedPipeline(depth, workers, std::move(work), Deliver{}, std::move(guard)) {}
  // The self-delivering pipeline: batches go in with dispatch() and come out through `deliver`
  // (next() is not used).
  OrderedPipeline(Delivering, size_t depth, size_t workers, Work work, Deliver deliver,
                  Guard guard = {})
      : OrderedPipeline(depth, workers, std::move(work), std::move(deliver), std::move(guard)) {}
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

  // Self-delivering pipeline: hands the filled batch on. With nothing earlier in flight and
  // `here` set (or with no workers at all), its work and its delivery run on the calling thread
  // before this returns; otherwise it waits for a worker, and a sleeping one is woken only when
  // more batches wait than the workers awake will take. True when it ran here. Once stopped, the
  // batch is dropped.
  bool dispatch(Batch* b, bool here) {
    Slot* s = slot_of(b);
    std::unique_lock lock(mutex_);
    if (stopped_) {
      free_.push_back(s);
      return false;
    }
    s->done = false;
    order_.push_back(s);
    if ((here || workers_.empty()) && order_.size() == 1 && !delivering_) {
      // Nothing earlier can be sent before it, and no batch after it can come in while the
      // producer is busy here: it is the head and stays so until delivered.
      delivering_ = true;
      lock.unlock();
      try {
        work_(s->batch);
        lock.lock();
        s->done = true;
        deliver_heads(lock);
      } catch (...) {
        halt();
        throw;
      }
      return true;
    }
    work_queue_.push_back(s);
    if (call_worker()) {
      lock.unlock();
      work_cv_.notify_one();
    }
    return false;
  }

  // Self-delivering pipeline: waits at most `timeout` until nothing is in flight (every batch
  // dispatched was delivered) or the pipeline has stopped; false if the time ran out.
  template <class Rep, class Period>
  bool wait_drained(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return free_cv_.wait_for(lock, timeout,
                             [&] { return stopped_ || (order_.empty() && !delivering_); });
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

  OrderedPipeline(size_t depth, size_t workers, Work work, Deliver deliver, Guard guard)
      : work_(std::move(work)), deliver_(std::move(deliver)) {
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

  // With the lock held: whether a sleeping worker is to be woken (and if so counts it awake), that
  // is when more batches wait than the workers awake will take; one delivering takes none.
  bool call_worker() {
    const size_t busy = delivering_ ? 1 : 0;
    if (idle_ == 0 || work_queue_.size() + busy <= workers_.size() - idle_) return false;
    --idle_;
    ++wakes_;
    return true;
  }

  // A handful of batches: a search costs less than any bookkeeping.
  Slot* slot_of(Batch* b) const {
    for (const auto& s : slots_)
      if (&s->batch == b) return s.get();
    std::abort();
  }

  // With the delivering role taken (`delivering_`) and the lock held: delivers the finished
  // batches at the head in order, then gives the role up. The lock is let go around each
  // delivery, so that workers finish and the producer dispatches meanwhile.
  void deliver_heads(std::unique_lock<std::mutex>& lock) {
    bool freed = false;
    while (!stopped_ && !order_.empty() && order_.front()->done) {
      Slot* s = order_.front();
      lock.unlock();
      deliver_(s->batch);
      lock.lock();
      order_.pop_front();
      free_.push_back(s);
      freed = true;
    }
    delivering_ = false;
    if (freed) free_cv_.notify_all();  // the producer, or one waiting for the pipeline to drain
  }

  void work_loop() {
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (deliver_) {
          // Woken by dispatch (which counted this worker awake again) or by the halt.
          while (!stopped_ && work_queue_.empty()) {
            ++idle_;
            work_cv_.wait(lock, [&] { return stopped_ || wakes_ > 0; });
            if (stopped_) break;
            --wakes_;
          }
        } else {
          work_cv_.wait(lock, [&] { return stopped_ || !work_queue_.empty(); });
        }
        if (stopped_) return;
        s = work_queue_.front();
        work_queue_.pop_front();
      }
      work_(s->batch);
      bool head = false;
      {
        std::unique_lock lock(mutex_);
        s->done = true;
        head = !order_.empty() && order_.front() == s;
        if (deliver_) {
          // Whoever finishes the head delivers, unless another thread is delivering already; that
          // one sees this batch done before it gives the role up.
          if (head && !delivering_) {
            delivering_ = true;
            if (call_worker()) work_cv_.notify_one();  // the waiting batches go on meanwhile
            deliver_heads(lock);
          }
          continue;
        }
      }
      if (head) done_cv_.notify_one();
    }
  }

  Work work_;
  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable free_cv_, work_cv_, done_cv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Slot*> order_, work_queue_;
  bool stopped_ = false;
  // Self-delivering pipeline: a thread is delivering; workers asleep and not yet called on;
  // calls on sleeping workers not yet taken up.
  bool delivering_ = false;
  size_t idle_ = 0, wakes_ = 0;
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
