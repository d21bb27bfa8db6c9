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

#include "base/runtime/waiter.h"

namespace base::runtime {

class Mutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  Mutex();
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // Coroutines queued for the lock right now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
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
  std::shared_ptr<State> s_;
};

class RwLock {
  struct State;

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : s_(std::move(o.s_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : s_(std::move(o.s_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  RwLock();
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Coroutines queued for the lock right now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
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
  std::shared_ptr<State> s_;
};

}  // namespace base::runtime
