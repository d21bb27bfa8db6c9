#include "base/runtime/runtime.h"

#include <algorithm>

#include "base/log/log.h"

namespace base::runtime {

namespace {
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

std::uint64_t next_task_id() { return ++g_task_ids; }

std::string panic_text(std::uint64_t task_id, const std::exception_ptr& e) {
  return "task " + std::to_string(task_id) + " panicked with message " +
         base::log::debug(what_of(e));
}

std::string cancelled_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

namespace detail {
void log_task_failure(const std::string& what) {
  base::log::get("base::runtime")->error("Background task failed: {}", what);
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
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(shut_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
  });
}

void Runtime::spawn(awaitable<void> task, std::string name) {
  std::uint64_t id = next_task_id();
  asio::co_spawn(asio::make_strand(io_), std::move(task),
                 [id, name = std::move(name)](std::exception_ptr e) {
                   if (e) detail::log_task_failure(name + ": " + panic_text(id, e));
                 });
}

}  // namespace base::runtime
