// Cost of the setters on the tick and packet paths, against a held handle.
#include <benchmark/benchmark.h>

#include "internal/pkg/metrics/metrics.h"

namespace {

void BM_SetterOnExistingSeries(benchmark::State& state) {
  metrics::SetAudioJitter(1, "track-0123456789", "event-0123456789", "user-0123456789");
  for (auto _ : state) {
    metrics::SetAudioJitter(60, "track-0123456789", "event-0123456789", "user-0123456789");
  }
}
BENCHMARK(BM_SetterOnExistingSeries)->Threads(1)->Threads(4);

void BM_GaugeLookupAmongManySeries(benchmark::State& state) {
  metrics::GaugeVec g("bench_gauge", "B.", {"event_id", "org_id"});
  for (int i = 0; i < 1000; ++i) g.WithLabelValues({"event-" + std::to_string(i), "org"})->Set(i);
  for (auto _ : state) g.WithLabelValues({"event-500", "org"})->Inc();
}
BENCHMARK(BM_GaugeLookupAmongManySeries);

void BM_HeldHistogramObserve(benchmark::State& state) {
  static auto h = metrics::ProcessingLatencyUs().WithLabelValues({"event-bench", "org"});
  double v = 0;
  for (auto _ : state) {
    h->Observe(v);
    v = v > 60000 ? 0 : v + 777;
  }
}
BENCHMARK(BM_HeldHistogramObserve)->Threads(1)->Threads(4);

void BM_Exposition(benchmark::State& state) {
  metrics::Registry r;
  (void)metrics::RegisterMetrics(r);
  for (int i = 0; i < state.range(0); ++i) {
    metrics::SetAudioJitter(60, "track-" + std::to_string(i), "event-1", "user-" + std::to_string(i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(r.ExpositionText());
}
BENCHMARK(BM_Exposition)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
