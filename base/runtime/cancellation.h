#pragma once
// A cancellation token for long-running loops; copies share one state.
//
//   base::runtime::CancellationToken token;
//   while (!token.is_cancelled()) { ... }
//   using namespace asio::experimental::awaitable_operators;
//   auto r = co_await (socket.async_receive(buf, asio::use_awaitable) || token.cancelled());
//   token.cancel();   // from anywhere, any number of times
//
// cancelled() completes when the token is cancelled (at once if it already is) and itself
// honours the awaiting coroutine's cancellation slot, so it works inside awaitable operators.
// A child token is cancelled with its parent, and may be cancelled on its own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime/waiter.h"

namespace base::runtime {

class CancellationToken {
  struct State;

 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  asio::awaitable<void> cancelled() const;
  CancellationToken child() const;

 private:
  struct State {
    std::mutex m;
    std::uint64_t next_waiter_id = 0;
    bool cancelled = false;
    struct Entry {
      std::uint64_t id;
      std::unique_ptr<detail::Waiter> w;
    };
    std::vector<Entry> waiters;
    std::vector<std::weak_ptr<State>> children;
    void cancel();
    void cancel_waiter(std::uint64_t id);
  };
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base::runtime
