// Whole ticks of one hub, driven by hand, against the codec work the same tick contains done
// alone with the same wrappers (jitter buffer pulls with their decodes, the denoiser when on,
// one all-mix encode and the speakers' own encodes). Both run alternately in one process, so
// the overhead reads as a ratio that holds on a busy machine. CPU time is the process's, so
// the pool's workers count.
//
// Listeners have the microphone off and no track; speakers have it on and a main track fed
// with pre-encoded Opus packets. All users speak Opus and sit on two byte-counting links.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/mixhall/codec_work.h"
#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "pkg/neteq/neteq.h"
#include "pkg/rnnoise/rnnoise.h"
#include "pkg/udpconnectors/remote_writers.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace mixhall {
namespace {

using benchkit::CodecWork;
using benchkit::Feed;

constexpr int kWarmUpTicks = 100;  // the jitter buffers reach steady output, the pools fill
constexpr int kMeasuredTicks = 200;
constexpr int kLinks = 2;

std::int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
std::int64_t ProcessCpuNs() { return CpuNs(CLOCK_PROCESS_CPUTIME_ID); }
std::int64_t ThreadCpuNs() { return CpuNs(CLOCK_THREAD_CPUTIME_ID); }

configs::Config BenchConfig(bool denoise) {
  configs::Config c = testkit::TestConfig();
  c.IsUseRnnoise = denoise;
  return c;
}

// A link that builds every chunk it is given into a reused buffer and counts the bytes.
class CountingLink final : public udpconnectors::UDPConnector {
 public:
  customErrors::Error AddRemoteWriter(std::uint32_t ssrc, udpconnectors::WriterPtr writer) override {
    return writers_.Add(ssrc, std::move(writer), *done_);
  }
  tools::DonePtr Done() const override { return done_; }
  customErrors::Result<udpconnectors::WriterPtr> GetRemoteWriter(std::uint32_t ssrc) const override {
    return writers_.Get(ssrc);
  }
  const std::string& InnerID() const override { return id_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  void Stop() override { done_->Close(); }
  customErrors::Error WriteData(const udpconnectors::MixedMsg& msg) override {
    std::lock_guard lock(scratchMutex_);
    msg.ForEachChunk(scratch_, [this](std::span<const std::uint8_t> chunk) {
      benchmark::DoNotOptimize(chunk.data());
      chunkBytes_.fetch_add(chunk.size(), std::memory_order_relaxed);
    });
    return {};
  }
  customErrors::Error WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override {
    rtpBytes_.fetch_add(header.MarshalSize() + payload.size(), std::memory_order_relaxed);
    return {};
  }
  std::uint64_t Bytes() const { return chunkBytes_.load() + rtpBytes_.load(); }

 private:
  tools::DonePtr done_ = tools::MakeDone();
  std::string id_ = "counting-link";
  udpconnectors::RemoteWriters writers_;
  std::mutex scratchMutex_;
  std::vector<std::uint8_t> scratch_;  // guarded by scratchMutex_
  std::atomic<std::uint64_t> chunkBytes_{0};
  std::atomic<std::uint64_t> rtpBytes_{0};
};

// One hub with its listeners, speakers and links, ticked by hand.
class HubRig {
 public:
  HubRig(int listeners, int speakers, bool denoise, std::size_t poolThreads)
      : pool_(poolThreads), timers_(tools::Timers::NewManual()) {
    cfg_ = std::make_shared<const configs::Config>(BenchConfig(denoise));
    MixHall::Options o;
    o.startLoop = false;
    o.pool = &pool_;
    o.timers = timers_.get();
    o.user.track.clock = &clock_;
    o.user.track.timers = timers_.get();
    hub_ = MixHall::NewMixhall("bench-event", "bench-hub", {}, cfg_, {}, o).value();
    for (int l = 0; l < kLinks; ++l) {
      auto link = std::make_shared<CountingLink>();
      (void)hub_->Links().AddWithReplace(LinkKey(l), [link](const udpconnectors::LinkContext&) {
        return customErrors::Result<udpconnectors::UDPConnectorPtr>(link);
      });
      links_.push_back(link);
    }
    std::uint32_t ssrc = 1;
    for (int i = 0; i < listeners; ++i) Attach("listener-" + std::to_string(i), ssrc++, false, i % kLinks);
    for (int i = 0; i < speakers; ++i) {
      UserPtr user = Attach("speaker-" + std::to_string(i), ssrc++, true, i % kLinks);
      ::proto::AddTrackReq req;
      req.set_speakerid(user->ID());
      req.set_ssrctrack(100000 + i);
      req.set_ismaintrack(true);
      tracks_.push_back(user->AddTrackWithReplace(req).value());
      feeds_.emplace_back(*cfg_, 100000 + i, i * 7);
    }
  }

  // What the links would deliver in 20 ms, then the tick.
  void Tick() {
    for (std::size_t i = 0; i < tracks_.size(); ++i) (void)tracks_[i]->WriteRTP(feeds_[i].Next());
    clock_.AdvanceMs(20);
    hub_->ProcessAudioTick();
  }

  std::uint64_t BytesSent() const {
    std::uint64_t n = 0;
    for (const auto& l : links_) n += l->Bytes();
    return n;
  }

 private:
  static std::string LinkKey(int i) { return "sfu-" + std::to_string(i); }

  UserPtr Attach(const std::string& id, std::uint32_t ssrc, bool mic, int link) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid(id);
    req.set_userid("user-" + id);
    req.set_sfuid(LinkKey(link));
    req.set_audiocodec(::proto::OPUS);
    req.set_mixedtrackssrc(ssrc);
    req.set_micstate(mic);
    return hub_->AddUserWithReplace(req).value();
  }

  tools::WorkerPool pool_;
  std::unique_ptr<tools::Timers> timers_;
  neteq::ManualClock clock_;
  std::shared_ptr<const configs::Config> cfg_;
  std::shared_ptr<MixHall> hub_;
  std::vector<std::shared_ptr<CountingLink>> links_;
  std::vector<TrackPtr> tracks_;
  std::vector<Feed> feeds_;
};

double PerTickUs(std::int64_t ns, benchmark::IterationCount n) {
  return static_cast<double>(ns) / 1000.0 / static_cast<double>(n);
}

// Per-tick figures, kept whole so a burst of load from elsewhere can be told apart: the
// median of per-tick ratios holds where the ratio of sums drifts.
class Samples {
 public:
  explicit Samples(benchmark::IterationCount n) { values_.reserve(static_cast<std::size_t>(n)); }
  void Add(double v) { values_.push_back(v); }
  double Median() {
    if (values_.empty()) return 0;
    auto mid = values_.begin() + static_cast<std::ptrdiff_t>(values_.size() / 2);
    std::nth_element(values_.begin(), mid, values_.end());
    return *mid;
  }

 private:
  std::vector<double> values_;
};

// Args: listeners, speakers, denoise, pool workers. The benchmark's own CPU time is the hub's
// tick (process CPU, so the workers count); the codec work of the same tick is measured alone
// in between, outside the benchmark's timer: on this thread (codec_us, the floor) and spread
// over a pool of the same size (codec_parallel_us, what parallel work costs on this machine).
void BM_TickVsCodecWork(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  const int speakers = static_cast<int>(state.range(1));
  const bool denoise = state.range(2) != 0;
  const auto workers = static_cast<std::size_t>(state.range(3));
  HubRig hub(listeners, speakers, denoise, workers);
  CodecWork codec(BenchConfig(denoise), speakers);
  CodecWork parallelCodec(BenchConfig(denoise), speakers);
  tools::WorkerPool codecPool(workers);
  parallelCodec.SetPool(&codecPool);
  for (int i = 0; i < kWarmUpTicks; ++i) {
    hub.Tick();
    codec.Tick();
    parallelCodec.Tick();
  }
  std::int64_t tickProcess = 0, tickThread = 0, codecProcess = 0, parallelProcess = 0;
  Samples ratios(state.max_iterations), parallelRatios(state.max_iterations);
  const std::uint64_t allocs0 = mem::AllocationsSoFar();
  std::uint64_t codecAllocs = 0, libraryAllocs = 0;
  const std::uint64_t bytes0 = hub.BytesSent();
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t a0 = mem::AllocationsSoFar();
    const std::int64_t c0 = ProcessCpuNs();
    codec.Tick();
    const std::int64_t c1 = ProcessCpuNs();
    const std::uint64_t a1 = mem::AllocationsSoFar();
    parallelCodec.Tick();
    const std::int64_t c2 = ProcessCpuNs();
    libraryAllocs += a1 - a0;
    codecAllocs += mem::AllocationsSoFar() - a0;
    state.ResumeTiming();
    const std::int64_t p0 = ProcessCpuNs(), t0 = ThreadCpuNs();
    hub.Tick();
    const std::int64_t t1 = ThreadCpuNs(), p1 = ProcessCpuNs();
    tickThread += t1 - t0;
    tickProcess += p1 - p0;
    codecProcess += c1 - c0;
    parallelProcess += c2 - c1;
    ratios.Add(static_cast<double>(p1 - p0) / static_cast<double>(std::max<std::int64_t>(1, c1 - c0)));
    parallelRatios.Add(static_cast<double>(p1 - p0) / static_cast<double>(std::max<std::int64_t>(1, c2 - c1)));
  }
  const auto n = state.iterations();
  state.counters["tick_us"] = PerTickUs(tickProcess, n);
  state.counters["tick_caller_us"] = PerTickUs(tickThread, n);
  state.counters["codec_us"] = PerTickUs(codecProcess, n);
  state.counters["codec_parallel_us"] = PerTickUs(parallelProcess, n);
  state.counters["tick_over_codec"] = ratios.Median();
  state.counters["tick_over_codec_parallel"] = parallelRatios.Median();
  // The jitter buffers allocate on their own; what the hub adds is the difference.
  state.counters["allocs_per_tick"] =
      static_cast<double>(mem::AllocationsSoFar() - allocs0 - codecAllocs) / static_cast<double>(n);
  state.counters["codec_allocs_per_tick"] = static_cast<double>(libraryAllocs) / static_cast<double>(n);
  state.counters["bytes_per_tick"] = static_cast<double>(hub.BytesSent() - bytes0) / static_cast<double>(n);
}

// The cost of one microphone-off listener: hubs of 1000 and of 10 listeners with the same
// speakers, ticked alternately; the median difference of their tick CPU over the 990.
void BM_MicOffListener(benchmark::State& state) {
  const int speakers = static_cast<int>(state.range(0));
  HubRig small(10, speakers, false, 2);
  HubRig large(1000, speakers, false, 2);
  for (int i = 0; i < kWarmUpTicks; ++i) {
    small.Tick();
    large.Tick();
  }
  std::int64_t smallNs = 0, largeNs = 0;
  Samples perListener(state.max_iterations);
  bool smallFirst = true;  // alternated, so neither hub always runs on caches the other left
  auto timed = [](HubRig& hub) {
    const std::int64_t t0 = ProcessCpuNs();
    hub.Tick();
    return ProcessCpuNs() - t0;
  };
  for (auto _ : state) {
    std::int64_t s, l;
    if (smallFirst) {
      s = timed(small);
      l = timed(large);
    } else {
      l = timed(large);
      s = timed(small);
    }
    smallFirst = !smallFirst;
    smallNs += s;
    largeNs += l;
    perListener.Add(static_cast<double>(l - s) / 1000.0 / 990.0);
  }
  const auto n = state.iterations();
  state.counters["tick_n10_us"] = PerTickUs(smallNs, n);
  state.counters["tick_n1000_us"] = PerTickUs(largeNs, n);
  state.counters["us_per_listener"] = perListener.Median();
}

// Wall time of one tick by pool size. Args: workers, listeners, speakers.
void BM_TickWall(benchmark::State& state) {
  HubRig hub(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), false,
             static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < kWarmUpTicks; ++i) hub.Tick();
  const std::int64_t p0 = ProcessCpuNs();
  for (auto _ : state) hub.Tick();
  state.counters["process_cpu_us"] = PerTickUs(ProcessCpuNs() - p0, state.iterations());
}

// Heap allocations of a warm hub per tick, at 10 and at 1000 listeners with the same speakers:
// what a listener adds must be nothing.
void BM_AllocationsPerTick(benchmark::State& state) {
  const int speakers = static_cast<int>(state.range(0));
  double perTick[2] = {};
  int k = 0;
  for (int listeners : {10, 1000}) {
    HubRig hub(listeners, speakers, false, 2);
    for (int i = 0; i < 2 * kWarmUpTicks; ++i) hub.Tick();
    const std::uint64_t a0 = mem::AllocationsSoFar();
    for (int i = 0; i < 300; ++i) hub.Tick();
    perTick[k++] = static_cast<double>(mem::AllocationsSoFar() - a0) / 300.0;
  }
  for (auto _ : state) benchmark::DoNotOptimize(perTick);
  state.counters["allocs_n10"] = perTick[0];
  state.counters["allocs_n1000"] = perTick[1];
  if (perTick[1] > perTick[0] + 0.5) state.SkipWithError("allocations per tick grow with the listeners");
}

BENCHMARK(BM_TickVsCodecWork)
    ->ArgNames({"N", "M", "denoise", "workers"})
    ->ArgsProduct({{10, 100, 1000}, {1, 5, 20}, {0}, {2}})
    ->Args({1000, 5, 1, 2})
    ->Args({1000, 20, 1, 2})
    ->Args({1000, 5, 0, 1})
    ->Iterations(kMeasuredTicks)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicOffListener)
    ->ArgName("M")
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Iterations(2 * kMeasuredTicks)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickWall)
    ->ArgNames({"workers", "N", "M"})
    ->ArgsProduct({{1, 2, 4}, {1000}, {5, 20}})
    ->Iterations(kMeasuredTicks)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocationsPerTick)->ArgName("M")->Arg(5)->Iterations(1);

}  // namespace
}  // namespace mixhall

BENCHMARK_MAIN();
