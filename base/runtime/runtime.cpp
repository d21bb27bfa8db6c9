/*
 * Runs coroutines on a pool of threads over one io_context and tracks suspended waiters in a
 * process-wide registry. A Waiter enters the registry when constructed and leaves it when claimed,
 * destroyed or abandoned, and whichever side claims it first resumes it. Shutdown relies on this:
 * once the worker threads are joined, waiters still tied to the context are fired into its stopped
 * queue, to be destroyed along with it.
 */
#include "base/runtime/runtime.h"

#include <algorithm>
#include <unordered_set>

#include "base/log/log.h"

namespace base::runtime {

namespace {
// Shared by all Runtimes and pre-incremented, so the first id is 1 and 0 is left for an empty
// JoinHandle.
std::atomic<std::uint64_t> g_task_ids{0};

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

std::uint64_t next_task_id() {
  return ++g_task_ids;
}

std::string panic_text(std::uint64_t task_id, const std::exception_ptr& e) {
  return "task " + std::to_string(task_id) + " panicked with message " +
         base::log::debug(what_of(e));
}

std::string cancelled_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

namespace detail {

namespace {
struct WaiterRegistry {
  std::mutex m;
  std::unordered_set<Waiter*> live;
};
WaiterRegistry& registry() {
  static WaiterRegistry* r = new WaiterRegistry();  // outlives every static lock or token
  return *r;
}
}  // namespace

Waiter::Waiter(asio::execution_context* context) : context_(context) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.live.insert(this);
}

Waiter::~Waiter() {
  // A claimed waiter has already left the registry, so nobody else can reach it.
  if (claimed_.load(std::memory_order_acquire)) return;
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.live.erase(this);
}

// Callers such as Mutex::State::release hold their own mutex here, so the lock order is primitive
// first, registry second; code holding the registry's mutex must not take a primitive's.
bool Waiter::claim() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  // Relaxed is enough because claimed_ is written only under the mutex held here.
  if (claimed_.load(std::memory_order_relaxed)) return false;
  claimed_.store(true, std::memory_order_release);
  r.live.erase(this);
  return true;
}

bool Waiter::claimable() const {
  return !claimed_.load(std::memory_order_acquire);
}

void Waiter::complete(std::error_code ec) {
  if (claim()) fire(ec);
}

void abandon_waiters(asio::execution_context& context) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  // Firing under the registry's lock keeps the owner of a waiter from destroying it meanwhile;
  // with the context stopped, fire only queues the handler.
  for (auto it = r.live.begin(); it != r.live.end();) {
    Waiter* w = *it;
    if (w->context_ != &context) {
      ++it;
      continue;
    }
    // Marked claimed only once fired: until then its owner's claim() or destructor waits here.
    w->fire(asio::error::operation_aborted);
    w->claimed_.store(true, std::memory_order_release);
    it = r.live.erase(it);
  }
}

void log_task_failure(const std::string& name, const std::string& what) {
  auto lg = base::log::get("base::runtime");
  if (name.empty())
    lg->error("Background task failed: {}", what);
  else
    lg->error("Background task {} failed: {}", base::log::debug(name), what);
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(), work_(asio::make_work_guard(io_)), blocking_(std::max(1u, options.blocking_threads)) {
  unsigned n = options.worker_threads;
  // hardware_concurrency() may return 0 when the count is unknown; the floor turns 0 or 1 into 2,
  // while an explicit worker_threads of 1 is kept.
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  // work_ already exists at this point, so run() does not return merely because no task is queued
  // yet.
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  blocking_.join();  // calls a bounded shutdown left running
}

void Runtime::shutdown() {
  (void)shutdown(std::chrono::milliseconds::max());
}

bool Runtime::shutdown(std::chrono::milliseconds blocking_grace) {
  bool idle = true;
  std::call_once(shut_, [&] {
    work_.reset();
    // Makes run() return even with work outstanding; otherwise the joins below could wait on tasks
    // that never end.
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    idle = gate_->close_and_wait(blocking_grace);
    if (idle) blocking_.join();
    // Must follow the joins: with no thread left in run(), the handlers posted here stay queued
    // instead of resuming coroutines.
    detail::abandon_waiters(io_);
  });
  return idle;
}

void Runtime::spawn(awaitable<void> task, std::string name) {
  std::uint64_t id = next_task_id();
  asio::co_spawn(asio::make_strand(io_), std::move(task),
                 [id, name = std::move(name)](std::exception_ptr e) {
                   if (e) detail::log_task_failure(name, panic_text(id, e));
                 });
}

}  // namespace base::runtime
