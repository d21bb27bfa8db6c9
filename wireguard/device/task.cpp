/*
 * Turns an exception escaping a thread's body into a logged error, a failure flag and a
 * cancellation.
 */
#include "wireguard/device/task.h"

#include <exception>
#include <string_view>

#include "wireguard/device/logging.h"

namespace wg::device {

void run_guarded(const TaskShared& s, const std::function<void()>& body) {
  auto fail = [&](std::string_view what) {
    base::log::get(kTunnelTarget)->error("tunnel task failed: {}", what);
    // Stored before the cancel, so that a thread woken by it can already see the failure.
    if (s.counters) s.counters->failed.store(true);
    if (s.cancel) s.cancel->cancel();
  };
  try {
    body();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

}  // namespace wg::device
