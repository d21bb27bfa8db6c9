#pragma once
// The ordered pipeline of packet batches: one producer fills batches and hands them over in order,
// worker threads do each batch's cryptography, several batches at once and in any order, and the
// batches come out exactly in the order they went in. Batches are made up front and reused; the
// producer waits while every batch is in flight.
//
// There is no consumer. Whichever thread finishes the oldest batch in flight delivers it and every
// finished one after it, in order, one thread at a time, so that a batch changes threads once on
// its way (producer to worker) instead of twice. A small batch handed over while nothing is in
// flight is worked and delivered by the producer itself, with no hand-off at all; the producer may
// also work any batch itself in its place in the order (work_here).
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

// When a delivered batch is free again.
enum class Release {
  kOnDelivery,  // as soon as `deliver` returns
  kByOwner,     // when whoever `deliver` handed it to gives it back (release), at once or later
};
// When a sleeping worker is woken for a batch handed to the workers.
enum class Wake {
  kWhenNeeded,  // only when more batches wait than the workers awake will take
  kEachBatch,   // for each one, while any worker sleeps
};

template <class Batch, Release kRelease = Release::kOnDelivery, Wake kWake = Wake::kWhenNeeded>
class DeliveringPipeline {
 public:
  using Work = std::function<void(Batch&)>;
  using Guard = std::function<void(const std::function<void()>&)>;

  // `depth` batches made here. `guard` runs each worker's body (it catches what the body throws,
  // so nothing thrown there ends the process); the default runs it as it is. A worker that ended
  // early halts the pipeline, so that nobody waits for it.
  DeliveringPipeline(size_t depth, size_t workers, Work work, Work deliver, Guard guard = {})
      : DeliveringPipeline(made(depth), workers, std::move(work), std::move(deliver),
                           std::move(guard)) {}
  // The batches given, made by the owner.
  DeliveringPipeline(std::vector<std::unique_ptr<Batch>> batches, size_t workers, Work work,
                     Work deliver, Guard guard = {})
      : work_(std::move(work)), deliver_(std::move(deliver)) {
    for (auto& b : batches) {
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->batch = std::move(b);
      free_.push_back(slots_.back().get());
    }
    for (size_t i = 0; i < workers; ++i)
      workers_.emplace_back([this, guard] {
        if (guard)
          guard([this] { work_loop(); });
        else
          work_loop();
        halt();
      });
  }
  ~DeliveringPipeline() { stop(); }
  DeliveringPipeline(const DeliveringPipeline&) = delete;
  DeliveringPipeline& operator=(const DeliveringPipeline&) = delete;

  size_t workers() const { return workers_.size(); }

  // A free batch, or null once stopped.
  Batch* acquire() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    Slot* s = free_.back();
    free_.pop_back();
    return s->batch.get();
  }
  // A free batch if one is there now, else null.
  Batch* try_acquire() {
    std::lock_guard lock(mutex_);
    if (stopped_ || free_.empty()) return nullptr;
    Slot* s = free_.back();
    free_.pop_back();
    return s->batch.get();
  }

  // Hands the filled batch on. A `small` one with nothing in flight (nothing waiting, nothing
  // being delivered), and any one without workers, is worked and delivered on the calling thread
  // before this returns: it is the head and, with one producer, stays so until delivered, so the
  // caller delivers it alone. Otherwise it waits for a worker (woken as `kWake` says). True when
  // it ran here. Once stopped, the batch is dropped.
  bool dispatch(Batch* b, bool small) {
    Slot* s = slot_of(b);
    std::unique_lock lock(mutex_);
    if (stopped_) {
      free_.push_back(s);
      return false;
    }
    const bool here = workers_.empty() || (small && order_.empty() && !delivering_);
    s->done = false;
    order_.push_back(s);
    if (here) {
      lock.unlock();
      run_here(s);
      return true;
    }
    work_queue_.push_back(s);
    if (call_worker()) {
      lock.unlock();
      work_cv_.notify_one();
    }
    return false;
  }

  // The caller does the batch's work, in its place in the order, and delivers what is then due
  // (unless another thread is delivering: that one finds it). Once stopped, the batch is dropped.
  void work_here(Batch* b) {
    Slot* s = slot_of(b);
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        free_.push_back(s);
        return;
      }
      s->done = false;
      order_.push_back(s);
    }
    run_here(s);
  }

  // Waits at most `timeout` until nothing is in flight (every batch handed over was delivered) or
  // the pipeline has stopped; false if the time ran out.
  template <class Rep, class Period>
  bool wait_drained(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return drained_cv_.wait_for(lock, timeout,
                                [&] { return stopped_ || (order_.empty() && !delivering_); });
  }

  // Gives a batch back: one delivered, with Release::kByOwner, or one acquired and not handed on.
  void release(Batch* b) {
    Slot* s = slot_of(b);
    {
      std::lock_guard lock(mutex_);
      free_.push_back(s);
    }
    free_cv_.notify_one();
  }

  // Wakes every waiter with null; batches in flight are dropped and nothing more is delivered.
  // Any thread may call it.
  void halt() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    free_cv_.notify_all();
    work_cv_.notify_all();
    drained_cv_.notify_all();
  }
  // Halts and joins the workers: for the owner only.
  void stop() {
    halt();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  struct Slot {
    std::unique_ptr<Batch> batch;
    bool done = false;
  };

  static std::vector<std::unique_ptr<Batch>> made(size_t depth) {
    std::vector<std::unique_ptr<Batch>> batches;
    for (size_t i = 0; i < depth; ++i) batches.push_back(std::make_unique<Batch>());
    return batches;
  }

  // A handful of batches: a search costs less than any bookkeeping.
  Slot* slot_of(Batch* b) const {
    for (const auto& s : slots_)
      if (s->batch.get() == b) return s.get();
    std::abort();
  }

  // With the lock held: whether a sleeping worker is to be woken for the batches waiting (and if
  // so counts it awake). With Wake::kWhenNeeded only when more wait than the workers awake will
  // take, one delivering taking none.
  bool call_worker() {
    if (idle_ == 0 || work_queue_.empty()) return false;
    if constexpr (kWake == Wake::kWhenNeeded) {
      const size_t busy = delivering_ ? 1 : 0;
      if (work_queue_.size() + busy <= workers_.size() - idle_) return false;
    }
    --idle_;
    ++wakes_;
    return true;
  }

  // The batch's work and what is then due to be delivered, on the calling thread; what either
  // throws halts the pipeline and goes on to the caller.
  void run_here(Slot* s) {
    try {
      work_(*s->batch);
      finished(s);
    } catch (...) {
      halt();
      throw;
    }
  }

  // Marks the batch's work done. The thread that finishes the oldest batch in flight takes the
  // delivering role, unless another thread has it (that one sees this batch done before it gives
  // the role up); a later batch is delivered by whoever finishes the ones before it.
  void finished(Slot* s) {
    std::unique_lock lock(mutex_);
    s->done = true;
    if (delivering_ || order_.empty() || order_.front() != s) return;
    delivering_ = true;
    if (call_worker()) work_cv_.notify_one();  // the waiting batches go on meanwhile
    deliver_heads(lock);
  }

  // With the delivering role taken and the lock held: delivers the finished batches at the head
  // in order, then gives the role up. The lock is let go around each delivery, so that workers
  // finish and the producer hands batches on meanwhile.
  void deliver_heads(std::unique_lock<std::mutex>& lock) {
    bool freed = false;
    while (!stopped_ && !order_.empty() && order_.front()->done) {
      Slot* head = order_.front();
      order_.pop_front();
      lock.unlock();
      deliver_(*head->batch);
      lock.lock();
      if constexpr (kRelease == Release::kOnDelivery) {
        free_.push_back(head);
        freed = true;
      }
    }
    delivering_ = false;
    if (freed) free_cv_.notify_all();
    if (order_.empty()) drained_cv_.notify_all();
  }

  void work_loop() {
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock lock(mutex_);
        // Woken by a hand-off (which counted this worker awake again) or by the halt.
        while (!stopped_ && work_queue_.empty()) {
          ++idle_;
          work_cv_.wait(lock, [&] { return stopped_ || wakes_ > 0; });
          if (stopped_) break;
          --wakes_;
        }
        if (stopped_) return;
        s = work_queue_.front();
        work_queue_.pop_front();
      }
      work_(*s->batch);
      finished(s);
    }
  }

  Work work_, deliver_;
  std::mutex mutex_;
  std::condition_variable free_cv_, work_cv_, drained_cv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Slot*> order_, work_queue_;
  bool stopped_ = false;
  // A thread is delivering; workers asleep and not yet called on; calls on sleeping workers not
  // yet taken up.
  bool delivering_ = false;
  size_t idle_ = 0, wakes_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace wg::device
