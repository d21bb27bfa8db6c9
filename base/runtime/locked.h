#pragma once
// A value behind an asynchronous read-write lock: tasks that wait yield instead of blocking.
//
//   base::runtime::Locked<Totals> s;
//   { auto r = co_await s.read();  use(r->probed); }
//   { auto w = co_await s.write(); w->probed += 1; }
#include <asio/awaitable.hpp>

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
    co_return WriteAccess(std::move(g), &value_);
  }
  // The write side when nobody holds the lock now, for code that cannot wait (a destructor).
  std::optional<WriteAccess> try_write() {
    auto g = lock_.try_write();
    if (!g) return std::nullopt;
    return WriteAccess(std::move(*g), &value_);
  }

 private:
  mutable RwLock lock_;
  T value_{};
};

}  // namespace base::runtime
