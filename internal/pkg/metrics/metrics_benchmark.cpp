// Cost of the updates on the tick, track and served-call paths: through the series their
// owners keep, against a label lookup in the library's family per update.
#include <benchmark/benchmark.h>

#include "internal/pkg/metrics/metrics.h"

namespace {

// A track's one-second jitter observation on its kept series.
void BM_KeptJitterObserve(benchmark::State& state) {
  static auto jitter = metrics::JitterSeries("track-0123456789", "event-0123456789", "user-0123456789");
  for (auto _ : state) jitter.Get().Observe(60);
}
BENCHMARK(BM_KeptJitterObserve)->Threads(1)->Threads(4);

// The same observation with the family's lookup each time: what keeping the series saves.
void BM_LookupJitterObserve(benchmark::State& state) {
  const auto labels = metrics::LabelsOf(
      {{"track_id", "track-0123456789"}, {"event_id", "event-0123456789"}, {"user_id", "user-0123456789"}});
  for (auto _ : state) metrics::JitterDelayMs().Add(labels, metrics::JitterBuckets()).Observe(60);
}
BENCHMARK(BM_LookupJitterObserve)->Threads(1)->Threads(4);

// A served call's duration.
void BM_RequestTimeObserve(benchmark::State& state) {
  static metrics::RequestTime t("BenchCall");
  double v = 0;
  for (auto _ : state) {
    t.Observe(v);
    v = v > 12000 ? 0 : v + 7;
  }
}
BENCHMARK(BM_RequestTimeObserve)->Threads(1)->Threads(4);

// A speaker joining and leaving an event among a thousand events' series.
void BM_KeptGaugeAmongManySeries(benchmark::State& state) {
  static auto* hubs = [] {
    auto* v = new std::vector<std::unique_ptr<metrics::EventSeries>>();
    for (int i = 0; i < 1000; ++i) {
      v->push_back(std::make_unique<metrics::EventSeries>("bench-event-" + std::to_string(i), "org"));
      v->back()->IncUserInEvent();
    }
    return v;
  }();
  metrics::EventSeries& hub = *(*hubs)[500];
  for (auto _ : state) {
    hub.IncUserInEvent();
    hub.DecUserInEvent();
  }
}
BENCHMARK(BM_KeptGaugeAmongManySeries);

// The hub's one-second latency observation.
void BM_KeptLatencyObserve(benchmark::State& state) {
  static metrics::EventSeries hub("event-bench", "org");
  std::uint64_t v = 0;
  for (auto _ : state) {
    hub.SetAudioProcessingLatency(v);
    v = v > 60000 ? 0 : v + 777;
  }
}
BENCHMARK(BM_KeptLatencyObserve)->Threads(1)->Threads(4);

void BM_Exposition(benchmark::State& state) {
  std::vector<metrics::Series<metrics::Histogram>> tracks;
  for (int i = 0; i < state.range(0); ++i) {
    tracks.push_back(metrics::JitterSeries("track-" + std::to_string(i), "event-1", "user-" + std::to_string(i)));
    tracks.back().Get().Observe(60);
  }
  for (auto _ : state) benchmark::DoNotOptimize(metrics::ExpositionText(metrics::DefaultRegistry()));
}
BENCHMARK(BM_Exposition)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
