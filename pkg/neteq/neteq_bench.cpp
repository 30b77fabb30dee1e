// Per 20 ms frame: one insert and one 20 ms pull, through the binding and through the bare
// library in the same run, so the binding's overhead reads as a ratio. allocs_per_frame counts
// heap allocations on the path: the two columns must match (the binding adds none).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/neteq/neteq.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "pkg/neteq/decoder_setup.h"
#include "pkg/neteq/neteq.h"
#include "pkg/neteq/test_codecs.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/clock.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace {

using neteq::testkit::AllCodecs;
using neteq::testkit::CodecCase;

// Frames stepped before timing and before the allocation count is read, so start-up work is kept
// out of both.
constexpr int kWarmUpFrames = 100;

// One second of the tone, replayed with running sequence numbers and timestamps.
std::vector<std::vector<uint8_t>> EncodeSecond(const CodecCase& c) {
  auto enc = neteq::testkit::MakeToneEncoder(c, 400, 0.5);
  std::vector<std::vector<uint8_t>> out;
  // 50 packets, which Step reuses in a cycle by frame % 50 while its own counters keep sequence
  // numbers and timestamps rising.
  for (int i = 0; i < 50; ++i) {
    auto p = enc->Next();
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

// One stream through the binding.
class BindingPath {
 public:
  explicit BindingPath(const CodecCase& c) : c_(c), packets_(EncodeSecond(c)) {
    // &clock_ makes the buffer follow the manual clock, which Step moves 20 ms per frame. clock_
    // is declared before n_, so it is destroyed after n_ and outlives the NetEq, as InitNetEQ
    // requires.
    n_ = std::move(neteq::InitNetEQ(neteq::testkit::ConfigFor(c, false), &clock_)).value();
    h_.payloadType = c.payloadType;
    h_.ssrc = 1;
  }
  bool Step() {
    const auto& p = packets_[frame_ % packets_.size()];
    // The sequence number wraps at 65536 through the cast. The timestamp is frame times tsStep:
    // with a tsStep of 960, frame 3 carries 2880.
    h_.sequenceNumber = static_cast<uint16_t>(frame_);
    h_.timestamp = static_cast<uint32_t>(frame_ * c_.tsStep);
    auto err = n_->InsertPacket(h_, p);
    auto a = n_->GetAudio20ms(out_);
    benchmark::DoNotOptimize(out_.data());
    clock_.AdvanceMs(20);
    ++frame_;
    // A step is good only when the insert gave no error and the 20 ms pull gave a value.
    return !err && a.ok();
  }

 private:
  CodecCase c_;
  std::vector<std::vector<uint8_t>> packets_;
  neteq::ManualClock clock_;
  std::unique_ptr<neteq::NetEq> n_;
  std::array<int16_t, neteq::NetEq::kAudio20msRoom> out_{};
  neteq::RtpHeader h_;
  uint64_t frame_ = 0;
};

// The same stream through the bare library calls.
class LibraryPath {
 public:
  explicit LibraryPath(const CodecCase& c)
      : c_(c), packets_(EncodeSecond(c)), clock_(int64_t{1'000'000'000}) {
    const auto in = neteq::testkit::ConfigFor(c, false);
    webrtc::NetEq::Config cfg;
    cfg.sample_rate_hz = in.inClockRate;
    cfg.max_packets_in_buffer = static_cast<size_t>(in.maxPacketsInBuffer);
    cfg.max_delay_ms = in.maxDelayMs;
    cfg.enable_fast_accelerate = in.enableFastAccelerate;
    cfg.enable_muted_state = in.enableMutedState;
    // Uses the same decoder factory and format that the binding registers, so both paths decode
    // through the same setup.
    n_ = webrtc::DefaultNetEqFactory().CreateNetEq(cfg, neteq::native::DecoderFactory(), &clock_);
    const auto format = neteq::native::FormatFor(c.codec, c.inClockRate);
    ok_ = format && n_->RegisterPayloadType(c.payloadType, *format);
    n_->DisableNack();
    h_.payloadType = c.payloadType;
    h_.ssrc = 1;
  }
  bool ok() const { return ok_; }
  bool Step() {
    const auto& p = packets_[frame_ % packets_.size()];
    h_.sequenceNumber = static_cast<uint16_t>(frame_);
    h_.timestamp = static_cast<uint32_t>(frame_ * c_.tsStep);
    int r = n_->InsertPacket(h_, rtc::ArrayView<const uint8_t>(p.data(), p.size()));
    // Two 10 ms GetAudio calls match the two pieces of GetAudio20ms. Because r is OR-ed, any
    // nonzero code from the insert or either pull fails the step.
    r |= n_->GetAudio(&audio_, &muted_);
    r |= n_->GetAudio(&audio_, &muted_);
    benchmark::DoNotOptimize(audio_.data());
    clock_.AdvanceTimeMilliseconds(20);
    ++frame_;
    return r == 0;
  }

 private:
  CodecCase c_;
  std::vector<std::vector<uint8_t>> packets_;
  webrtc::SimulatedClock clock_;
  std::unique_ptr<webrtc::NetEq> n_;
  bool ok_ = false;
  webrtc::AudioFrame audio_;
  webrtc::RTPHeader h_;
  bool muted_ = false;
  uint64_t frame_ = 0;
};

template <class Path>
void BM_Path(benchmark::State& state) {
  // The index comes from Arg(i) in main, one registration per codec.
  const CodecCase& c = AllCodecs()[static_cast<size_t>(state.range(0))];
  auto path = std::make_unique<Path>(c);
  for (int i = 0; i < kWarmUpFrames; ++i) path->Step();
  // Read after the warm-up, so only allocations made in timed steps are counted.
  const uint64_t allocs0 = mem::AllocationsSoFar();
  for (auto _ : state) {
    if (!path->Step()) state.SkipWithError("insert or pull failed");
  }
  // Allocations per timed frame: for example, 2000 allocations over 1000 iterations give 2.
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(mem::AllocationsSoFar() - allocs0) / static_cast<double>(state.iterations()));
  state.SetLabel(c.name);
}

// Both paths alternate frame by frame, each timed on its own, so machine noise hits both
// alike and binding_over_library holds as a ratio.
void BM_Paired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const CodecCase& c = AllCodecs()[static_cast<size_t>(state.range(0))];
  auto lib = std::make_unique<LibraryPath>(c);
  auto bind = std::make_unique<BindingPath>(c);
  // Warmed in turn, so both paths have the same number of frames behind them before timing starts.
  for (int i = 0; i < kWarmUpFrames; ++i) {
    lib->Step();
    bind->Step();
  }
  Clock::duration libTime{};
  Clock::duration bindTime{};
  for (auto _ : state) {
    // In each iteration the library step is timed first and the binding step right after, between
    // consecutive now() readings.
    const auto t0 = Clock::now();
    const bool a = lib->Step();
    const auto t1 = Clock::now();
    const bool b = bind->Step();
    const auto t2 = Clock::now();
    libTime += t1 - t0;
    bindTime += t2 - t1;
    if (!a || !b) state.SkipWithError("insert or pull failed");
  }
  const double n = static_cast<double>(state.iterations());
  // Mean nanoseconds per frame for each path.
  const double libNs = std::chrono::duration<double, std::nano>(libTime).count() / n;
  const double bindNs = std::chrono::duration<double, std::nano>(bindTime).count() / n;
  state.counters["library_ns"] = libNs;
  state.counters["binding_ns"] = bindNs;
  // For example, 10 000 ns for the library and 10 500 ns for the binding give 1.05. A library time
  // of zero reports 0 instead of dividing by it.
  state.counters["binding_over_library"] = libNs > 0 ? bindNs / libNs : 0;
  state.SetLabel(c.name);
}

}  // namespace

int main(int argc, char** argv) {
  // Turns off the library's logging, so no log writes fall inside the timed steps.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  // Library and binding of one codec run back to back, so both see the same machine state.
  for (int i = 0; i < static_cast<int>(AllCodecs().size()); ++i) {
    const std::string name = AllCodecs()[static_cast<size_t>(i)].name;
    benchmark::RegisterBenchmark(("library/" + name).c_str(), BM_Path<LibraryPath>)->Arg(i);
    benchmark::RegisterBenchmark(("binding/" + name).c_str(), BM_Path<BindingPath>)->Arg(i);
    benchmark::RegisterBenchmark(("paired/" + name).c_str(), BM_Paired)->Arg(i);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
