#pragma once
// Locks that suspend the coroutine instead of the thread.
//
//   base::runtime::RwLock lock;
//   { auto g = co_await lock.read(); ... }          // shared
//   { auto g = co_await lock.write(); ... }         // exclusive
//   base::runtime::Mutex m;
//   auto g = co_await m.lock(); ... g.unlock();     // or let it go out of scope
//
// Guards are movable and may be released on any thread. Waiters are served in arrival order:
// once a writer waits, later readers queue behind it, so a writer is never starved; the
// readers at the head of the queue are admitted together. A wait cancelled through the
// coroutine's cancellation slot (abort, awaitable operators) leaves the queue without
// acquiring. The lock object may be destroyed before its guards.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime/waiter.h"

namespace base::runtime {

namespace detail {

// A held lock: movable, released once (by unlock() or at destruction) through the lock's
// State::*Release, on whatever thread drops it. Empty when default-made or moved from.
template <class State, void (State::*Release)()>
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Hold(Hold&& o) noexcept : s_(std::move(o.s_)) {}
  Hold& operator=(Hold&& o) noexcept {
    if (this != &o) {
      unlock();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Hold() { unlock(); }
  void unlock() {
    if (auto s = std::move(s_)) ((*s).*Release)();
  }
  bool owns_lock() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace detail

class Mutex {
  struct State {
    std::mutex m;
    std::uint64_t next_waiter_id = 0;
    bool locked = false;
    struct Entry {
      std::uint64_t id;
      std::unique_ptr<detail::Waiter> w;
    };
    std::deque<Entry> queue;
    void release();
    void cancel_waiter(std::uint64_t id);
  };

 public:
  using Guard = detail::Hold<State, &State::release>;

  Mutex();
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // Coroutines queued for the lock right now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

class RwLock {
  struct State {
    std::mutex m;
    std::uint64_t next_waiter_id = 0;
    unsigned readers = 0;
    bool writer = false;
    struct Entry {
      std::uint64_t id;
      bool write;
      std::unique_ptr<detail::Waiter> w;
    };
    std::deque<Entry> queue;
    void release_read();
    void release_write();
    void cancel_waiter(std::uint64_t id);
    // Under m: admits whoever may go now; returns the waiters to complete after unlocking.
    std::vector<std::unique_ptr<detail::Waiter>> admit();
  };

 public:
  using ReadGuard = detail::Hold<State, &State::release_read>;
  using WriteGuard = detail::Hold<State, &State::release_write>;

  RwLock();
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Coroutines queued for the lock right now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base::runtime
