// Cost of one line through the encoder into a sink that drops it, of a line's stack trace,
// and of noting where exceptions are thrown.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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

// The first error line of a thread that never logged before, as on the served calls' threads:
// only the line itself is timed, not the thread's start.
void BM_ErrorLineOnFreshThread(benchmark::State& state) {
  auto log = Discarding(false);
  for (auto _ : state) {
    std::chrono::duration<double> took{};
    std::thread([&] {
      const auto start = std::chrono::steady_clock::now();
      log.Error("decode offer", {{"codec", 0}});
      took = std::chrono::steady_clock::now() - start;
    }).join();
    state.SetIterationTime(took.count());
  }
}
BENCHMARK(BM_ErrorLineOnFreshThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

[[gnu::noinline]] void Fail(int i) { throw std::runtime_error("failed " + std::to_string(i)); }

// A throw and its catch, the throw site's addresses noted on the way.
void BM_ThrowAndCatch(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    try {
      Fail(++i);
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowAndCatch);

// The stack of a caught exception's throw, as the panic guard logs it.
void BM_ThrownStack(benchmark::State& state) {
  for (auto _ : state) {
    const auto mark = logger::ThrowMark();
    try {
      Fail(1);
    } catch (const std::exception& e) {
      std::string stack = logger::ThrownStack(e, mark);
      benchmark::DoNotOptimize(stack.data());
    }
  }
}
BENCHMARK(BM_ThrownStack);

void BM_FilteredDebug(benchmark::State& state) {
  auto log = Discarding(true);
  for (auto _ : state) log.Debug("dropped", {{"k", 1}});
}
BENCHMARK(BM_FilteredDebug);

}  // namespace

BENCHMARK_MAIN();
