/*
 * Implements a token whose copies share one State: the first cancel sets the flag, completes the
 * waiting coroutines and then cancels the child states. The mutex guards the flag, the waiters and
 * the children, while completions run after it is released.
 */
#include "base/runtime/cancellation.h"

#include <algorithm>

namespace base::runtime {

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  s_->cancel();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(s_->m);
  return s_->cancelled;
}

void CancellationToken::State::cancel() {
  std::vector<Entry> ws;
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard lk(m);
    if (cancelled) return;
    cancelled = true;
    ws.swap(waiters);
    kids.swap(children);
  }
  // Run without the lock, so a completion that calls back into this token does not deadlock.
  for (auto& e : ws) e.w->complete({});
  for (auto& k : kids)
    if (auto c = k.lock()) c->cancel();
}

void CancellationToken::State::cancel_waiter(std::uint64_t id) {
  std::unique_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(m);
    w = detail::take_waiter(waiters, id);
    if (!w) return;
  }
  w->complete(asio::error::operation_aborted);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  // The local copy keeps the State alive while the coroutine waits, even if the token is gone.
  auto s = s_;
  auto wait = detail::suspend_on(
      s, [](State& st) { return st.cancelled; },
      [](State& st, std::uint64_t id, std::unique_ptr<detail::Waiter> w) {
        st.waiters.push_back({id, std::move(w)});
      });
  co_await std::move(wait);
}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  bool now = false;
  {
    // Flag test and insertion share one lock, so a concurrent cancel either sees the child or is
    // seen here.
    std::lock_guard lk(s_->m);
    if (s_->cancelled) {
      now = true;
    } else {
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (now) c->cancel();
  return CancellationToken(c);
}

}  // namespace base::runtime
