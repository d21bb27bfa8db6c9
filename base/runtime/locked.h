#pragma once
// A value behind an asynchronous read-write lock: tasks that wait yield instead of blocking.
//
//   base::runtime::Locked<Totals> s;
//   { auto r = co_await s.read();  use(r->probed); }
//   { auto w = co_await s.write(); w->probed += 1; }
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/runtime/sync.h"

namespace base::runtime {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class Guard, class V>
  class Access {
   public:
    Access(Guard g, V* v) : guard_(std::move(g)), value_(v) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    Guard guard_;
    V* value_;
  };
  using ReadAccess = Access<RwLock::ReadGuard, const T>;
  using WriteAccess = Access<RwLock::WriteGuard, T>;

  asio::awaitable<ReadAccess> read() const {
    auto g = co_await lock_.read();
    co_return ReadAccess(std::move(g), &value_);
  }
  asio::awaitable<WriteAccess> write() {
    auto g = co_await lock_.write();
    writes_.fetch_add(1, std::memory_order_relaxed);
    co_return WriteAccess(std::move(g), &value_);
  }
  // The write side when nobody holds the lock now, for code that cannot wait (a destructor).
  std::optional<WriteAccess> try_write() {
    auto g = lock_.try_write();
    if (!g) return std::nullopt;
    writes_.fetch_add(1, std::memory_order_relaxed);
    return WriteAccess(std::move(*g), &value_);
  }
  // How many times the write side has been taken: read under the read lock, two readings that
  // differ tell a reader that the value may have changed between them, however it looks now.
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

 private:
  mutable RwLock lock_;
  std::atomic<std::uint64_t> writes_{0};
  T value_{};
};

}  // namespace base::runtime
