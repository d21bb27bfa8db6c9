#pragma once
// The node's asynchronous run time: one asio::io_context run by a pool of threads, plus a
// separate blocking pool for name lookups and elevated scripts.
//
//   base::runtime::Runtime rt;                       // worker pool + 32-thread blocking pool
//   rt.spawn(run_scheduler(state), "scheduler");    // detached; an exception is logged
//   auto h = rt.spawn_with_handle(probe(target));  // JoinHandle<ZiredResult>
//   base::Result<ZiredResult> r = co_await h.join();  // error: join error text
//   auto addrs = co_await rt.spawn_blocking(std::move(fn));   // Result<R>; see the pitfall
//   int v = rt.block_on(compute());                  // from a plain thread only
//
// Every task runs on its own strand: a task never runs on two threads at once, different
// tasks run in parallel. Never hold a std::mutex across co_await: use Mutex / RwLock
// (base/runtime/sync.h). Cancellation of loops: CancellationToken (base/runtime/cancellation.h).
//
// g++ 12 pitfall: a temporary lambda with by-value captures (or a brace-initialised aggregate
// with non-trivial members) created inside a co_await expression is destroyed twice (ASan
// reports a double free). Name it first and move it in:
//   auto fn = [resolver, host] { return resolver->lookup(host, 443); };
//   auto r = co_await rt.spawn_blocking(std::move(fn));
//
// Shutting down with tasks still suspended is safe: waits on Asio objects and on our own
// locks, tokens and fake clocks alike are dropped with the io_context.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime/waiter.h"

namespace base::runtime {

using asio::awaitable;

// The text of a join error, as callers put it into their messages ("Task join error: {}").
std::string panic_text(std::uint64_t task_id, const std::exception_ptr& e);
std::string cancelled_text(std::uint64_t task_id);
std::uint64_t next_task_id();

namespace detail {
void log_task_failure(const std::string& name, const std::string& what);
// True when e is the operation_aborted error a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);

template <class T>
struct JoinState {
  std::mutex m;
  std::uint64_t next_waiter_id = 0;
  std::uint64_t id = 0;
  std::string name;
  std::optional<Result<T>> result;
  std::unique_ptr<Waiter> waiter;
  std::uint64_t waiter_id = 0;
  bool handle_alive = true;  // a JoinHandle may still collect the result
  bool joined = false;
  bool aborted = false;
  asio::cancellation_signal abort_signal;
  asio::any_io_executor strand;

  void finish(Result<T> r) {
    std::unique_ptr<Waiter> w;
    bool log_it = false;
    std::string text;
    {
      std::lock_guard lk(m);
      if (!r.ok() && !handle_alive) {
        log_it = true;
        text = r.error();
      }
      result.emplace(std::move(r));
      w = std::move(waiter);
    }
    if (w) w->complete({});
    if (log_it) log_task_failure(name, text);
  }
  void cancel_waiter(std::uint64_t wid) {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lk(m);
      if (waiter && waiter_id == wid) w = std::move(waiter);
    }
    if (w) w->complete(asio::error::operation_aborted);
  }
};

// The blocking calls running now, so that a shutdown can wait for them with a bound and no
// call starts once it has begun.
struct BlockingGate {
  std::mutex m;
  std::condition_variable idle;
  std::size_t running = 0;
  bool closed = false;
  // False once closed: the call is not run.
  bool enter() {
    std::lock_guard lk(m);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lk(m);
    if (--running == 0) idle.notify_all();
  }
  // Closes the gate; true when no call was running within the bound.
  bool close_and_wait(std::chrono::milliseconds bound) {
    std::unique_lock lk(m);
    closed = true;
    auto none_running = [this] { return running == 0; };
    if (bound == std::chrono::milliseconds::max()) {
      idle.wait(lk, none_running);
      return true;
    }
    return idle.wait_for(lk, bound, none_running);
  }
};

template <class T>
awaitable<void> run_into(awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// The handle of a task started with Runtime::spawn_with_handle. Dropping it detaches the
// task (its failure is then logged). join() may be awaited once.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  // The task's value, or its join error: "task N panicked with message \"...\"" when it threw,
  // "task N was cancelled" when it was aborted.
  awaitable<Result<T>> join() {
    auto st = st_;
    auto wait = detail::suspend_on(
        st, [](auto& s) { return s.result.has_value(); },
        [](auto& s, std::uint64_t id, std::unique_ptr<detail::Waiter> w) {
          s.waiter = std::move(w);
          s.waiter_id = id;
        });
    co_await std::move(wait);
    std::unique_lock lk(st->m);
    st->joined = true;
    Result<T> r = std::move(*st->result);
    lk.unlock();
    co_return r;
  }

  // Asks the task to stop: its current or next cancellable wait throws operation_aborted.
  void abort() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (st_->result) return;
      st_->aborted = true;
    }
    asio::post(st_->strand, [st = st_] { st->abort_signal.emit(asio::cancellation_type::all); });
  }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->result.has_value();
  }
  std::uint64_t id() const { return st_ ? st_->id : 0; }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    std::string text;
    {
      std::lock_guard lk(st_->m);
      st_->handle_alive = false;
      if (st_->result && !st_->joined && !st_->result->ok()) text = st_->result->error();
    }
    // A failure nobody collected is not dropped silently.
    if (!text.empty()) detail::log_task_failure(st_->name, text);
    st_.reset();
  }
  std::shared_ptr<detail::JoinState<T>> st_;
};

class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 0;     // 0: the number of cores, at least 2
    unsigned blocking_threads = 32;  // 20 parallel name lookups plus elevated scripts
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops both pools and joins their threads; tasks still suspended are abandoned (their
  // frames are destroyed with the io_context). Idempotent. Call it from a plain thread.
  void shutdown();
  // As shutdown(), but calls still running on the blocking pool (a name lookup cannot be
  // interrupted) are waited for at most blocking_grace, and none starts once this began.
  // False when some were still running: their threads are left to the end of the process
  // (the destructor still waits for them).
  bool shutdown(std::chrono::milliseconds blocking_grace);

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Detached task: an exception ends the task and is logged as an error, never a crash.
  // The name, if given, appears in that line.
  void spawn(awaitable<void> task, std::string name = {});

  template <class T>
  JoinHandle<T> spawn_with_handle(awaitable<T> task, std::string name = {}) {
    using U = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto st = std::make_shared<detail::JoinState<T>>();
    st->id = next_task_id();
    st->name = std::move(name);
    st->strand = asio::make_strand(io_);
    auto out = std::make_shared<std::optional<U>>();
    awaitable<void> body = [&]() {
      if constexpr (std::is_void_v<T>) {
        (void)out;
        return std::move(task);
      } else {
        return detail::run_into<T>(std::move(task), out);
      }
    }();
    asio::co_spawn(
        st->strand, std::move(body),
        asio::bind_cancellation_slot(st->abort_signal.slot(), [st, out](std::exception_ptr e) {
          if (e) {
            bool aborted;
            {
              std::lock_guard lk(st->m);
              aborted = st->aborted;
            }
            st->finish(err(aborted && detail::is_cancellation(e) ? cancelled_text(st->id)
                                                                 : panic_text(st->id, e)));
          } else if constexpr (std::is_void_v<T>) {
            st->finish(Result<void>());
          } else {
            st->finish(Result<T>(std::move(**out)));
          }
        }));
    return JoinHandle<T>(std::move(st));
  }

  // Runs fn on the blocking pool and resumes the caller on its own executor. A throwing fn
  // gives the join error text.
  template <class F>
  auto spawn_blocking(F fn) -> awaitable<Result<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    std::uint64_t id = next_task_id();
    auto init = [this, id](auto handler, F fn) {
      asio::post(blocking_, [f = std::optional<F>(std::move(fn)), id, h = std::move(handler),
                             gate = gate_]() mutable {
        std::optional<Result<R>> out;
        const bool entered = gate->enter();
        if (!entered) {
          out.emplace(err(cancelled_text(id)));
        } else {
          try {
            if constexpr (std::is_void_v<R>) {
              (*f)();
              out.emplace();
            } else {
              out.emplace((*f)());
            }
          } catch (...) {
            out.emplace(err(panic_text(id, std::current_exception())));
          }
        }
        // What fn owns is released before the caller resumes.
        f.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(
            ex, [h = std::move(h), r = std::move(*out)]() mutable { std::move(h)(std::move(r)); });
        if (entered) gate->leave();
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<R>)>(
        std::move(init), asio::use_awaitable, std::move(fn));
  }

  // Runs the task on the run time and waits for it from this plain thread (start-up, tests).
  // Rethrows the task's exception. Never call it from a thread of the run time.
  template <class T>
  T block_on(awaitable<T> task) {
    std::promise<void> done;
    auto fut = done.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(io_), std::move(task), [&done](std::exception_ptr e) {
        if (e)
          done.set_exception(e);
        else
          done.set_value();
      });
      fut.get();
    } else {
      auto out = std::make_shared<std::optional<T>>();
      asio::co_spawn(asio::make_strand(io_), detail::run_into<T>(std::move(task), out),
                     [&done](std::exception_ptr e) {
                       if (e)
                         done.set_exception(e);
                       else
                         done.set_value();
                     });
      fut.get();
      return std::move(**out);
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::shared_ptr<detail::BlockingGate> gate_ = std::make_shared<detail::BlockingGate>();
  std::vector<std::thread> threads_;
  std::once_flag shut_;
};

}  // namespace base::runtime
