/*
 * Implements a mutex and a reader-writer lock that suspend coroutines, each keeping its state in a
 * shared block that guards and waiting coroutines keep alive. An uncontended caller takes the lock
 * at once; otherwise suspend_on queues a waiter. The releasing side updates the state and claims
 * the next waiters under the state's mutex, then resumes them after unlocking. A resumed coroutine
 * therefore already owns the lock and only has to wrap it in a guard.
 */
#include "base/runtime/sync.h"

#include <algorithm>
#include <vector>

namespace base::runtime {

// ---- Mutex

Mutex::Mutex() : s_(std::make_shared<State>()) {}

void Mutex::State::release() {
  std::unique_ptr<detail::Waiter> next;
  {
    std::lock_guard lk(m);
    // Ownership passes straight to the first waiter that can still take it: nobody can slip
    // in between.
    while (!queue.empty() && !next) {
      auto w = std::move(queue.front().w);
      queue.pop_front();
      if (w->claim()) next = std::move(w);
    }
    // Stays true during a hand-over: with A and B queued, A is popped and becomes the owner while
    // try_lock() keeps failing.
    if (!next) locked = false;
  }
  // The claim was already made above, so complete() would find the waiter claimed and never resume
  // it.
  if (next) next->resume_claimed({});
}

void Mutex::State::cancel_waiter(std::uint64_t id) {
  std::unique_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(m);
    w = detail::take_waiter(queue, id);
    // Null means release() took the waiter first; the coroutine then resumes as owner and this
    // cancellation has no effect.
    if (!w) return;
  }
  w->complete(asio::error::operation_aborted);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lk(s_->m);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // Keeps the state alive across the suspension even if the Mutex object is destroyed meanwhile.
  auto s = s_;
  auto wait = detail::suspend_on(
      s,
      [](State& st) {
        // Checked again under the mutex that also covers enqueueing: a release after the failed
        // try_lock() would otherwise leave this waiter queued with nobody to wake it.
        if (st.locked) return false;
        st.locked = true;
        return true;
      },
      [](State& st, std::uint64_t id, std::unique_ptr<detail::Waiter> w) {
        st.queue.push_back({id, std::move(w)});
      });
  co_await std::move(wait);
  co_return Guard(std::move(s));
}

std::size_t Mutex::waiting() const {
  std::lock_guard lk(s_->m);
  return s_->queue.size();
}

// ---- RwLock

std::size_t RwLock::waiting() const {
  std::lock_guard lk(s_->m);
  return s_->queue.size();
}

RwLock::RwLock() : s_(std::make_shared<State>()) {}

// With R1, R2, W3, R4 queued and the lock free, R1 and R2 go together (readers = 2) and W3 stops
// the loop; W3 goes when both have released, and R4 after W3.
std::vector<std::unique_ptr<detail::Waiter>> RwLock::State::admit() {
  std::vector<std::unique_ptr<detail::Waiter>> go;
  if (writer) return go;
  for (;;) {
    // Waiters abandoned at shutdown can take nothing; they are dropped on the way.
    while (!queue.empty() && !queue.front().w->claimable()) queue.pop_front();
    if (queue.empty()) return go;
    if (queue.front().write) {
      if (readers > 0) return go;
      auto w = std::move(queue.front().w);
      queue.pop_front();
      // Can still fail after the peek, as abandon_waiters does not take m; the state is therefore
      // changed only after a successful claim.
      if (!w->claim()) continue;
      writer = true;
      go.push_back(std::move(w));
      return go;
    }
    while (!queue.empty() && !queue.front().write) {
      auto w = std::move(queue.front().w);
      queue.pop_front();
      if (!w->claim()) continue;
      ++readers;
      go.push_back(std::move(w));
    }
  }
}

void RwLock::State::release_read() {
  std::vector<std::unique_ptr<detail::Waiter>> go;
  {
    std::lock_guard lk(m);
    --readers;
    go = admit();
  }
  for (auto& w : go) w->resume_claimed({});
}

void RwLock::State::release_write() {
  std::vector<std::unique_ptr<detail::Waiter>> go;
  {
    std::lock_guard lk(m);
    writer = false;
    go = admit();
  }
  for (auto& w : go) w->resume_claimed({});
}

void RwLock::State::cancel_waiter(std::uint64_t id) {
  std::unique_ptr<detail::Waiter> w;
  std::vector<std::unique_ptr<detail::Waiter>> go;
  {
    std::lock_guard lk(m);
    w = detail::take_waiter(queue, id);
    if (!w) return;
    // A writer that gave up may have been all that held back the readers behind it.
    go = admit();
  }
  w->complete(asio::error::operation_aborted);
  for (auto& g : go) g->resume_claimed({});
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lk(s_->m);
  // A non-empty queue refuses even when only readers hold the lock, so newcomers cannot overtake a
  // waiting writer.
  if (s_->writer || !s_->queue.empty()) return std::nullopt;
  ++s_->readers;
  return ReadGuard(s_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lk(s_->m);
  if (s_->writer || s_->readers > 0 || !s_->queue.empty()) return std::nullopt;
  s_->writer = true;
  return WriteGuard(s_);
}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  auto s = s_;
  auto wait = detail::suspend_on(
      s,
      [](State& st) {
        if (st.writer || !st.queue.empty()) return false;
        ++st.readers;
        return true;
      },
      [](State& st, std::uint64_t id, std::unique_ptr<detail::Waiter> w) {
        st.queue.push_back({id, false, std::move(w)});
      });
  co_await std::move(wait);
  // This reader was already counted, by the check above or by admit(); release_read() takes off
  // exactly that one.
  co_return ReadGuard(std::move(s));
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  auto s = s_;
  auto wait = detail::suspend_on(
      s,
      [](State& st) {
        if (st.writer || st.readers > 0 || !st.queue.empty()) return false;
        st.writer = true;
        return true;
      },
      [](State& st, std::uint64_t id, std::unique_ptr<detail::Waiter> w) {
        st.queue.push_back({id, true, std::move(w)});
      });
  co_await std::move(wait);
  co_return WriteGuard(std::move(s));
}

}  // namespace base::runtime
