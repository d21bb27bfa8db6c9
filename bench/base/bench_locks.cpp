// The run time's Mutex against the usual Asio-only way of suspending on a lock: a concurrent
// channel holding one token. Same tasks, same threads, same run.
#include <benchmark/benchmark.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <vector>

#include "base/runtime/runtime.h"
#include "base/runtime/sync.h"

namespace {

using base::runtime::JoinHandle;
using base::runtime::Runtime;

constexpr int kTasks = 8;
constexpr int kRounds = 2000;

// Posting to its own executor suspends the coroutine, which gives other tasks a chance to run
// while the caller still holds the lock.
asio::awaitable<void> hop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> with_mutex(base::runtime::Mutex& m, long* counter, bool suspend_inside) {
  for (int i = 0; i < kRounds; ++i) {
    // The guard lives to the end of the pass, so the mutex stays held across the hop.
    auto g = co_await m.lock();
    // A plain long with no atomics: only the lock keeps increments from being lost, and run checks
    // the total.
    ++*counter;
    if (suspend_inside) co_await hop();
  }
}

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

asio::awaitable<void> with_channel(Channel& ch, long* counter, bool suspend_inside) {
  for (int i = 0; i < kRounds; ++i) {
    // Receiving takes the only token, so the other tasks wait until try_send below puts it back.
    co_await ch.async_receive(asio::use_awaitable);
    ++*counter;
    if (suspend_inside) co_await hop();
    ch.try_send(asio::error_code{}, 0);
  }
}

asio::awaitable<void> join_all(std::vector<JoinHandle<void>>* hs) {
  for (auto& h : *hs) {
    auto r = co_await h.join();
    (void)r;
  }
}

void run(benchmark::State& state, bool ours) {
  const bool suspend_inside = state.range(0) != 0;
  // Built outside the timed loop, so starting the threads is not measured.
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  for (auto _ : state) {
    long counter = 0;
    base::runtime::Mutex m;
    Channel ch(rt.executor(), 1);
    // Puts the token in; without it every receive would wait forever.
    ch.try_send(asio::error_code{}, 0);
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < kTasks; ++t)
      hs.push_back(ours ? rt.spawn_with_handle(with_mutex(m, &counter, suspend_inside))
                        : rt.spawn_with_handle(with_channel(ch, &counter, suspend_inside)));
    // The tasks refer to this pass's locals, so all must finish before the pass ends.
    rt.block_on(join_all(&hs));
    if (counter != long(kTasks) * kRounds) state.SkipWithError("lost increments");
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kRounds);
}

void BM_RuntimeMutex(benchmark::State& s) {
  run(s, true);
}
void BM_ChannelToken(benchmark::State& s) {
  run(s, false);
}

// The argument sets suspend_inside. Real time is used because the work runs on the runtime's
// threads, not on the measuring one.
BENCHMARK(BM_RuntimeMutex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelToken)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
