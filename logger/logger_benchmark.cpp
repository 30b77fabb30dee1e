// Cost of one line through the encoder into a sink that drops it.
#include <benchmark/benchmark.h>

#include "logger/logger.h"

namespace {

logger::Sugared Discarding(bool disableStacktrace) {
  logger::Config cfg;
  cfg.NodeID = "3f2b8c1e-1111-4222-8333-444455556666";
  cfg.ServiceName = "mixhall";
  cfg.ServiceVersion = "1.0.0";
  cfg.DisableStacktrace = disableStacktrace;
  logger::Options opts;
  opts.sink = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
  return logger::NewLogger(cfg, std::move(opts))->ZapLogger().Named("mixhall").With({{"event_id", "ev-1"}});
}

void BM_InfoLine(benchmark::State& state) {
  auto log = Discarding(true);
  int i = 0;
  for (auto _ : state) log.Info("write rtp", {{"speaker_id", "s-42"}, {"n", ++i}});
}
BENCHMARK(BM_InfoLine);

void BM_InfofLine(benchmark::State& state) {
  auto log = Discarding(true);
  int i = 0;
  for (auto _ : state) log.Infof("tick {} late by {}", ++i, 3);
}
BENCHMARK(BM_InfofLine);

void BM_ErrorLineWithStack(benchmark::State& state) {
  auto log = Discarding(false);
  for (auto _ : state) log.Error("encode failed", {{"codec", 0}});
}
BENCHMARK(BM_ErrorLineWithStack);

void BM_FilteredDebug(benchmark::State& state) {
  auto log = Discarding(true);
  for (auto _ : state) log.Debug("dropped", {{"k", 1}});
}
BENCHMARK(BM_FilteredDebug);

}  // namespace

BENCHMARK_MAIN();
