// Per-call overhead of ParallelFor on trivial items, against the same items run in a loop.
#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/tools/worker_pool.h"

namespace {

void BM_SerialLoop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<int> out(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int>(i);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_ParallelFor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto& pool = tools::WorkerPool::Default();
  std::vector<int> out(n);
  for (auto _ : state) {
    pool.ParallelFor(n, [&](std::size_t i) { out[i] = static_cast<int>(i); });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_SerialLoop)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ParallelFor)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
// As the mixing ticks use it: several hubs fan out at the same time.
BENCHMARK(BM_ParallelFor)->Arg(10)->Arg(100)->Arg(1000)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
