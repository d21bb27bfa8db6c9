/*
 * Supplies the time behind Clock: a real source that reads the system's clocks and waits on an
 * Asio timer, and a manual one that moves only when told. The manual clock keeps both readings and
 * its list of sleepers in one shared State behind one mutex. A sleep adds an entry through
 * suspend_on; advance or a cancellation removes it, and whichever removed it completes it after
 * releasing the mutex.
 */
#include <algorithm>

#include "base/runtime/waiter.h"
#include "base/time/time.h"

namespace base::time {

SystemTime SystemClock::now_utc() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}
MonoTime SystemClock::now_mono() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SystemClock::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

struct FakeClock::State {
  std::mutex m;
  mutable std::condition_variable cv;
  std::uint64_t next_waiter_id = 0;
  SystemTime utc;
  MonoTime mono{std::chrono::hours(1)};
  struct Entry {
    MonoTime deadline;
    std::uint64_t id;  // ties keep arrival order
    std::unique_ptr<runtime::detail::Waiter> w;
  };
  std::vector<Entry> sleepers;

  // Ends one sleep early. An id no longer in the list, such as one advance has just taken, is
  // ignored, so no waiter is completed twice.
  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<runtime::detail::Waiter> w;
    {
      std::lock_guard lk(m);
      auto it = std::find_if(sleepers.begin(), sleepers.end(),
                             [id](const Entry& e) { return e.id == id; });
      if (it == sleepers.end()) return;
      w = std::move(it->w);
      sleepers.erase(it);
    }
    cv.notify_all();
    w->complete(asio::error::operation_aborted);
  }
};

FakeClock::FakeClock(SystemTime start) : s_(std::make_shared<State>()) {
  s_->utc = start;
}

SystemTime FakeClock::now_utc() const {
  std::lock_guard lk(s_->m);
  return s_->utc;
}
MonoTime FakeClock::now_mono() const {
  std::lock_guard lk(s_->m);
  return s_->mono;
}

asio::awaitable<void> FakeClock::sleep(Duration d) {
  // The coroutine holds its own reference, so the state outlives the FakeClock while a sleep is
  // pending.
  auto s = s_;
  auto wait = runtime::detail::suspend_on(
      s, [d](State&) { return d <= Duration::zero(); },
      [d](State& st, std::uint64_t id, std::unique_ptr<runtime::detail::Waiter> w) {
        st.sleepers.push_back({st.mono + d, id, std::move(w)});
        st.cv.notify_all();
      });
  co_await std::move(wait);
}

void FakeClock::advance(Duration d) {
  std::unique_lock lk(s_->m);
  const MonoTime target = s_->mono + d;
  // The search restarts on each pass because the list can change while the lock is released. With
  // sleepers due in 2 s and 5 s, advance(3 s) stops at 2 s, wakes the first, then ends at 3 s with
  // 2 s left for the second.
  for (;;) {
    auto next = std::min_element(
        s_->sleepers.begin(), s_->sleepers.end(), [](const State::Entry& a, const State::Entry& b) {
          return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
        });
    if (next == s_->sleepers.end() || next->deadline > target) break;
    // Moved by the same step as mono instead of being assigned, so a set_utc made between passes
    // is kept.
    s_->utc += next->deadline - s_->mono;
    s_->mono = next->deadline;
    auto w = std::move(next->w);
    s_->sleepers.erase(next);
    lk.unlock();
    s_->cv.notify_all();
    w->complete({});
    lk.lock();
  }
  s_->utc += target - s_->mono;
  s_->mono = target;
}

void FakeClock::set_utc(SystemTime t) {
  std::lock_guard lk(s_->m);
  s_->utc = t;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lk(s_->m);
  return s_->sleepers.size();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->sleepers.size() >= n; });
}

std::vector<Duration> FakeClock::pending() const {
  std::lock_guard lk(s_->m);
  std::vector<Duration> out;
  for (auto& e : s_->sleepers) out.push_back(e.deadline - s_->mono);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace base::time
