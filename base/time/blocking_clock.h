#pragma once
// Time for code on plain threads that may block (no Asio), beside Clock (time.h) for the run
// time's coroutines. Tests substitute a virtual one so that long waits cost no real time.
//
//   base::time::BlockingClock& clock = base::time::system_blocking_clock();
//   const auto deadline = clock.now_mono() + std::chrono::seconds(25);
//   while (clock.now_mono() < deadline) clock.sleep(std::chrono::milliseconds(100));
#include <chrono>
#include <thread>

#include "base/time/rfc3339.h"

namespace base::time {

class BlockingClock {
 public:
  virtual ~BlockingClock() = default;
  virtual MonoTime now_mono() = 0;
  // Blocks the calling thread for d.
  virtual void sleep(Duration d) = 0;
};

class SystemBlockingClock final : public BlockingClock {
 public:
  MonoTime now_mono() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

inline BlockingClock& system_blocking_clock() {
  static SystemBlockingClock c;
  return c;
}

}  // namespace base::time
