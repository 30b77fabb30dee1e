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
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/mixhall/codec_work.h"
#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "pkg/tools/held_pool_testkit.h"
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
  HubRig(int listeners, int speakers, bool denoise, std::size_t poolThreads,
         std::shared_ptr<const configs::Config> cfg = nullptr, MixHall::Collaborators with = {})
      : pool_(poolThreads), timers_(tools::Timers::NewManual()) {
    cfg_ = cfg ? std::move(cfg) : std::make_shared<const configs::Config>(BenchConfig(denoise));
    MixHall::Options o;
    o.startLoop = false;
    o.pool = &pool_;
    o.timers = timers_.get();
    o.user.track.clock = &clock_;
    o.user.track.timers = timers_.get();
    hub_ = MixHall::NewMixhall("bench-event", "bench-hub", {}, cfg_, std::move(with), o).value();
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

  MixHall& Hub() { return *hub_; }
  tools::WorkerPool& Pool() { return pool_; }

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

// ---- recording ----

// The recorders' peers: fake records services; a store that is never reached (the records'
// processing waits behind a latch until the rig is gone).
class RecordingRig {
 public:
  RecordingRig() : peers_(repositories::testkit::Store::kDown, {}, BenchConfig(false)) {
    configs::Config& c = peers_.Config();
    c.SpeechRecord.MaxWebmTracks = 5000;
    peers_.Connect();
  }
  MixHall::Collaborators With() {
    auto cfg = peers_.SharedConfig();
    MixHall::Collaborators with;
    with.audioRecorder = audioRecorder::AudioRecorder::NewAudioRecorder(
        "bench-event", cfg, {}, peers_.Quillet(), peers_.Kms(), peers_.Events(), peers_.Repository(),
        {.background = &background_.Pool(), .timers = timers_.get()});
    with.speechRecorder = speechRecorder::Recorder::New({}, cfg, "bench-event", peers_.Repository(), peers_.Quillet(),
                                                        {.background = &background_.Pool()});
    return with;
  }
  std::shared_ptr<const configs::Config> Config() const { return peers_.SharedConfig(); }

 private:
  repositories::testkit::RecordingPeers peers_;
  std::unique_ptr<tools::Timers> timers_ = tools::Timers::NewManual();
  tools::testkit::HeldPool background_;
};

// The speech writer's own codec work per tick: one Opus encode (48 kbit/s) per PCM frame, each
// speaker's track with its own encoder, fed the speech-like frames the speakers send, done
// alone on this thread.
std::int64_t SpeechEncodesCpuNs(int frames, int ticks) {
  std::vector<std::unique_ptr<audioProcessor::opus::OpusEncoder>> encoders;
  for (int f = 0; f < frames; ++f) encoders.push_back(audioProcessor::opus::NewOpusEncoder(48000).value());
  const std::vector<Frame> pcm = benchkit::SpeechLikeFrames();
  std::vector<std::uint8_t> buf(250);
  // Paced as the speech reader works: a burst of encodes every 20 ms, caches gone cold between.
  std::int64_t cpu = 0;
  auto next = std::chrono::steady_clock::now();
  for (int t = 0; t < ticks; ++t) {
    std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
    const std::int64_t t0 = ThreadCpuNs();
    for (int f = 0; f < frames; ++f)
      benchmark::DoNotOptimize(encoders[static_cast<std::size_t>(f)]->EncodeFloat32(
          pcm[static_cast<std::size_t>((t + f * 7) % benchkit::kPacketCount)], buf));
    cpu += ThreadCpuNs() - t0;
  }
  return cpu;
}

struct PhaseCost {
  double cpuUs = 0;   // process CPU per tick, the recorders' threads included
  double wallUs = 0;  // the mixing loop's wall time per tick
};

// ticks warm ticks of a hub with idle recorders, or with a mix record and a speech record
// running. The records start before and stop after the measured ticks: what a record costs
// once (its files' headers, 5000 WebM track entries, the closing) is not a tick's.
PhaseCost Phase(HubRig& hub, bool record, int ticks) {
  if (record) {
    (void)hub.Hub().StartAudioRecord({"bench", {}, false, "org", false});
    (void)hub.Hub().StartSpeechRecord("bench", "convert");
  }
  for (int i = 0; i < 20; ++i) hub.Tick();
  const std::int64_t p0 = ProcessCpuNs();
  std::int64_t wall = 0;
  // Paced at 20 ms as the mixing loop is: the recorders' threads work between the ticks.
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < ticks; ++i) {
    std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
    const auto w0 = std::chrono::steady_clock::now();
    hub.Tick();
    wall += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w0).count();
  }
  // The last tick's frames are written by the recorders' threads within the period.
  std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
  const PhaseCost cost{PerTickUs(ProcessCpuNs() - p0, ticks), PerTickUs(wall, ticks)};
  if (record) {
    (void)hub.Hub().StopSpeechRecord();
    (void)hub.Hub().StopAudioRecord();
  }
  return cost;
}

// A mix record and a speech record of M talking speakers (the three loudest in PCM): what they
// add to a tick against their own codec work (the speech writer's encodes, done alone), and
// what they add to the mixing loop's wall time. Rounds of the same hub without and with
// recording alternate, ticked at the real 20 ms period (4 s per phase); the medians of the
// rounds are reported.
void BM_TickWithRecording(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  const int speakers = static_cast<int>(state.range(1));
  RecordingRig rig;
  HubRig hub(listeners, speakers, false, 2, rig.Config(), rig.With());
  for (int i = 0; i < kWarmUpTicks; ++i) hub.Tick();
  const int pcmFrames = std::min(speakers, rig.Config()->SpeechRecord.MaxParallelSpeakers);
  Samples offCpu(16), onCpu(16), offWall(16), onWall(16), added(16), codecCpu(16);
  for (auto _ : state) {
    const PhaseCost off = Phase(hub, false, kMeasuredTicks);
    const PhaseCost on = Phase(hub, true, kMeasuredTicks);
    const double codec = PerTickUs(SpeechEncodesCpuNs(pcmFrames, kMeasuredTicks), kMeasuredTicks);
    offCpu.Add(off.cpuUs);
    onCpu.Add(on.cpuUs);
    offWall.Add(off.wallUs);
    onWall.Add(on.wallUs);
    codecCpu.Add(codec);
    added.Add((on.cpuUs - off.cpuUs) / codec);
  }
  const double offW = offWall.Median(), onW = onWall.Median();
  state.counters["tick_off_us"] = offCpu.Median();
  state.counters["tick_on_us"] = onCpu.Median();
  state.counters["speech_encodes_us"] = codecCpu.Median();
  state.counters["added_over_encodes"] = added.Median();
  state.counters["wall_off_us"] = offW;
  state.counters["wall_on_us"] = onW;
  state.counters["wall_growth_pct"] = (onW - offW) / offW * 100;
}

// Allocations of the tick itself with recording off and on: the pool's worker is held, so the
// whole tick runs on the calling thread and its own count is the tick's.
void BM_RecordingAllocationsPerTick(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  RecordingRig rig;
  HubRig hub(listeners, 5, false, 1, rig.Config(), rig.With());
  std::promise<void> release;
  hub.Pool().Post([f = release.get_future().share()] { f.wait(); });
  for (int i = 0; i < kWarmUpTicks; ++i) hub.Tick();
  auto count = [&hub](int ticks) {
    return static_cast<double>(mem::CountThreadAllocations([&] {
             for (int i = 0; i < ticks; ++i) hub.Tick();
           })) /
           ticks;
  };
  const double off = count(300);
  (void)hub.Hub().StartAudioRecord({"bench", {}, false, "org", false});
  (void)hub.Hub().StartSpeechRecord("bench", "convert");
  for (int i = 0; i < kWarmUpTicks; ++i) hub.Tick();  // the records' frame pools fill
  const double on = count(300);
  (void)hub.Hub().StopSpeechRecord();
  (void)hub.Hub().StopAudioRecord();
  release.set_value();
  for (auto _ : state) benchmark::DoNotOptimize(on);
  state.counters["allocs_off"] = off;
  state.counters["allocs_on"] = on;
  // The all-mix and the loudest speakers' PCM; the listeners' silence markers went out once.
  state.counters["frames_per_tick"] = 1 + std::min(5, rig.Config()->SpeechRecord.MaxParallelSpeakers);
}

BENCHMARK(BM_TickWithRecording)
    ->ArgNames({"N", "M"})
    ->Args({10, 5})
    ->Args({1000, 5})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingAllocationsPerTick)->ArgName("N")->Arg(10)->Arg(1000)->Iterations(1);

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
