#pragma once
// Building block of the run time's suspending primitives (locks, cancellation tokens, fake
// sleeps): a coroutine parks a Waiter in a queue guarded by the primitive's own std::mutex,
// and whoever releases the primitive completes it. Completion always posts to the waiter's
// executor, so no resumption runs under the primitive's mutex. Cancellation through the
// coroutine's cancellation slot (awaitable operators, JoinHandle::abort) removes the waiter.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace base::runtime::detail {

class Waiter {
 public:
  virtual ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // Resumes the suspended coroutine on its own executor; later calls do nothing.
  void complete(std::error_code ec);
  // For handing over ownership (a lock): claim() under the primitive's mutex says whether this
  // waiter can still take it (false once abandoned at shutdown); resume_claimed() after.
  bool claim();
  bool claimable() const;
  void resume_claimed(std::error_code ec) { fire(ec); }

 protected:
  explicit Waiter(asio::execution_context* context);
  virtual void fire(std::error_code ec) = 0;

 private:
  friend void abandon_waiters(asio::execution_context& context);
  asio::execution_context* context_;
  // Set under the registry's mutex, which a waiter leaves when it is claimed.
  std::atomic<bool> claimed_{false};
};

// Called by the Runtime once its threads have stopped: every waiter whose coroutine belongs
// to `context` is handed back to that context's queue (completed with operation_aborted),
// so the coroutine frames are destroyed with the io_context, and never later by a lock or
// token that outlives it.
void abandon_waiters(asio::execution_context& context);

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h)
      : Waiter(&asio::query(asio::get_associated_executor(h), asio::execution::context)),
        h_(std::move(h)) {}

 private:
  void fire(std::error_code ec) override {
    auto ex = asio::get_associated_executor(h_);
    auto slot = asio::get_associated_cancellation_slot(h_);
    asio::post(ex, [h = std::move(h_), slot, ec]() mutable {
      // Cleared here, on the waiter's own executor, where the slot may be touched.
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }
  Handler h_;
};

// State must provide: `std::mutex m`, and `void cancel_waiter(std::uint64_t id)` which takes
// `m`, removes the waiter if it is still queued and completes it with operation_aborted.
template <class State>
struct CancelWaiter {
  std::weak_ptr<State> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type) {
    if (auto s = state.lock()) s->cancel_waiter(id);
  }
};

// Suspends the calling coroutine. `try_now(state)` runs under state->m and returns true when
// the wait is already satisfied (the coroutine then resumes at once); otherwise
// `enqueue(state, id, std::unique_ptr<Waiter>)` stores the waiter, still under state->m.
template <class State, class TryNow, class Enqueue>
asio::awaitable<void> suspend_on(std::shared_ptr<State> state, TryNow try_now, Enqueue enqueue) {
  // Named locals, not temporaries inside the co_await expression: g++ 12 mishandles those.
  auto init = [state, &try_now, &enqueue](auto handler) mutable {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(state->m);
    if (try_now(*state)) {
      lk.unlock();
      HandlerWaiter<H>(std::move(handler)).complete({});
      return;
    }
    std::uint64_t id = ++state->next_waiter_id;
    if (slot.is_connected()) slot.template emplace<CancelWaiter<State>>(state, id);
    enqueue(*state, id, std::unique_ptr<Waiter>(new HandlerWaiter<H>(std::move(handler))));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
  co_await std::move(op);
}

// The waiter queued under `id` (entries with `id` and `w`), taken out of `queue`; null when it
// is no longer there. Called under the primitive's mutex.
template <class Queue>
std::unique_ptr<Waiter> take_waiter(Queue& queue, std::uint64_t id) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->id != id) continue;
    auto w = std::move(it->w);
    queue.erase(it);
    return w;
  }
  return nullptr;
}

}  // namespace base::runtime::detail
