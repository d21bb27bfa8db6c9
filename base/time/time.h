#pragma once
// Clocks and RFC 3339 text.
//
//   std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
//   auto t = clock->now_utc();                      // wall time (UTC)
//   auto m = clock->now_mono();                     // for intervals and cooldowns
//   co_await clock->sleep(std::chrono::seconds(5)); // cancellable like any asio wait
//   base::time::format_rfc3339(t)                   // "2026-03-01T12:00:00.500+00:00":
//                                                   // "+00:00", fraction of 3/6/9 digits only
//                                                   // when not zero
//   base::time::parse_rfc3339("2026-03-01T12:00:00Z")  // accepts Z and offsets, gives UTC
//
// Tests use FakeClock: time stands still until the test calls advance(d), which wakes every
// sleeper whose deadline has passed, in deadline order. wait_for_sleepers(n) lets a test
// wait until the code under test has gone to sleep, so no real time passes in a test.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time/rfc3339.h"

namespace base::time {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now_utc() const = 0;
  virtual MonoTime now_mono() const = 0;
  // Completes after d on this clock; a cancelled wait throws operation_aborted.
  virtual asio::awaitable<void> sleep(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now_utc() const override;
  MonoTime now_mono() const override;
  asio::awaitable<void> sleep(Duration d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

class FakeClock final : public Clock {
 public:
  // Starts at the given wall time; the monotonic reading starts at an arbitrary fixed point.
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1767225600)));
  SystemTime now_utc() const override;
  MonoTime now_mono() const override;
  asio::awaitable<void> sleep(Duration d) override;

  // Moves both clocks forward by d, passing through each sleeper's deadline in turn and
  // waking it there (deadline order, ties in arrival order). The woken tasks run on their own
  // executors; advance does not wait for them. A sleep started by a woken task before advance
  // has finished counts from the deadline that woke it.
  void advance(Duration d);
  // Sets the wall clock only (a jump of the system time); sleepers are not affected.
  void set_utc(SystemTime t);
  // Number of sleeps currently waiting.
  std::size_t sleepers() const;
  // Blocks this (plain) thread until at least n sleeps are waiting, or the real time-out
  // passes; returns whether they are.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Deadlines (monotonic, relative to now) of the waiting sleeps, soonest first.
  std::vector<Duration> pending() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base::time
