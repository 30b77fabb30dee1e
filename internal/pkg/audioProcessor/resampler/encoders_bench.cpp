// Per 20 ms frame: every encoder and every rate conversion of the system, each beside the bare
// library calls it wraps, so the wrapper's overhead reads as a ratio within one run.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus.h>
#include <speex/speex_resampler.h>
extern "C" {
#include <cmath>  // before spandsp, whose headers redefine math functions
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

#include "internal/pkg/audioProcessor/g711/g711_encoder.h"
#include "internal/pkg/audioProcessor/g711/tables.h"
#include "internal/pkg/audioProcessor/g722/g722_encoder.h"
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/audioProcessor/resampler/resampler.h"
#include "internal/pkg/audioProcessor/resampler/sample_format.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"

namespace audioProcessor {
namespace {

// Samples per 20 ms frame at 48 kHz; also the output capacity of RawDown.
constexpr std::size_t kFrame = 960;
// The speex quality given to every wrapper and raw resampler here, so both sides convert alike.
constexpr int kQuality = 10;

// 50 frames of a tone with some noise-like content, cycled through.
const std::vector<std::vector<float>>& Frames(double rate = 48000) {
  // One cache per rate; any rate other than 48000 or 8000 lands in frames16, so only 48000, 8000
  // and 16000 are passed.
  static std::vector<std::vector<float>> frames48, frames8, frames16;
  auto& frames = rate == 48000 ? frames48 : rate == 8000 ? frames8 : frames16;
  if (frames.empty()) {
    // rate / 50 samples make 20 ms: 960 at 48 kHz, 160 at 8 kHz, 320 at 16 kHz.
    const auto n = static_cast<std::size_t>(rate / 50);
    for (std::size_t f = 0; f < 50; ++f) {
      auto x = testutil::Tone(440, rate, n, 0.4, f * n);
      auto y = testutil::Tone(1770, rate, n, 0.2, f * n);
      // Amplitudes 0.4 and 0.2 sum to a peak of at most 0.6, so no frame clips before conversion.
      for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
      frames.push_back(std::move(x));
    }
  }
  return frames;
}

// The same 1500-byte buffer and frame cycle serve every wrapper, so only the encoder differs
// between runs.
void RunEncoder(benchmark::State& state, Encoder& enc) {
  const auto& frames = Frames();
  std::vector<std::uint8_t> buf(1500);
  std::size_t f = 0;
  for (auto _ : state) {
    auto n = enc.EncodeFloat32(frames[f++ % frames.size()], buf);
    benchmark::DoNotOptimize(n);
  }
}

void BM_Opus_Wrapper(benchmark::State& state) {
  auto enc = opus::NewOpusEncoder(32000).value();
  RunEncoder(state, *enc);
}

// Repeats NewOpusEncoder's eight settings in the same order, with return codes ignored, so both
// runs code with the same configuration.
void BM_Opus_Raw(benchmark::State& state) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(25));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  const auto& frames = Frames();
  std::vector<std::uint8_t> buf(1500);
  std::size_t f = 0;
  for (auto _ : state) {
    const auto& x = frames[f++ % frames.size()];
    // kFrame and 1500 are passed directly, the lengths the wrapper takes from the spans.
    benchmark::DoNotOptimize(opus_encode_float(enc, x.data(), kFrame, buf.data(), 1500));
  }
  opus_encoder_destroy(enc);
}

// The bare 48 -> 8 kHz conversion every narrow-band encoder starts with.
struct RawDown {
  SpeexResamplerState* st;
  std::array<float, kFrame> out;
  RawDown() : st(speex_resampler_init(1, 48000, 8000, kQuality, nullptr)) {}
  ~RawDown() { speex_resampler_destroy(st); }
  spx_uint32_t Run(const std::vector<float>& x) {
    // Both lengths start at 960; a 960-sample block gives about 160 samples at 8 kHz, far below
    // the 960 out holds.
    spx_uint32_t inLen = kFrame, outLen = kFrame;
    speex_resampler_process_float(st, 0, x.data(), &inLen, out.data(), &outLen);
    return outLen;
  }
};

void BM_G722_Wrapper(benchmark::State& state) {
  auto enc = g722::NewG722Encoder(48000, 8000, 1, kQuality).value();
  RunEncoder(state, *enc);
}

void BM_G722_Raw(benchmark::State& state) {
  RawDown down;
  g722_encode_state_t* g = g722_encode_init(nullptr, 8000, G722_SAMPLE_RATE_8000);
  const auto& frames = Frames();
  std::array<std::int16_t, 160> pcm;
  std::array<std::uint8_t, 160> buf;
  std::size_t f = 0;
  for (auto _ : state) {
    const spx_uint32_t n = down.Run(frames[f++ % frames.size()]);
    // Only the n samples the resampler produced are converted and coded; pcm and buf are sized for
    // the 160 samples a 20 ms block gives at 8 kHz.
    for (spx_uint32_t i = 0; i < n; ++i) pcm[i] = resampler::FloatToInt16(down.out[i]);
    benchmark::DoNotOptimize(g722_encode(g, buf.data(), pcm.data(), static_cast<int>(n)));
  }
  g722_encode_free(g);
}

void BM_G711_Wrapper(benchmark::State& state) {
  auto enc = g711::NewEncoder(static_cast<std::uint8_t>(state.range(0)), 48000, 8000, 1, kQuality)
                 .value();
  RunEncoder(state, *enc);
}

void BM_G711_Raw(benchmark::State& state) {
  RawDown down;
  // Argument 0 selects mu-law and any other value, 8 here, selects A-law.
  const bool ulaw = state.range(0) == 0;
  const auto& frames = Frames();
  std::array<std::uint8_t, 160> buf;
  std::size_t f = 0;
  for (auto _ : state) {
    const spx_uint32_t n = down.Run(frames[f++ % frames.size()]);
    for (spx_uint32_t i = 0; i < n; ++i) {
      const std::int16_t s = resampler::FloatToInt16(down.out[i]);
      buf[i] = ulaw ? g711::UlawOf(s) : g711::AlawOf(s);
    }
    // The whole array is marked as used so the table lookups are not optimized away.
    benchmark::DoNotOptimize(buf);
  }
}

// Rate conversions: arguments are input rate and output rate.
void BM_Resample_Wrapper(benchmark::State& state) {
  // Rates come from the benchmark arguments, for example in=8000 and out=48000.
  const double in = static_cast<double>(state.range(0)), out = static_cast<double>(state.range(1));
  auto r = resampler::NewResampler(1, kQuality, in, out).value();
  const auto& frames = Frames(in);
  std::size_t f = 0;
  for (auto _ : state) {
    auto o = r->ChangeRateFloat32(frames[f++ % frames.size()]);
    benchmark::DoNotOptimize(o);
  }
}

void BM_Resample_Raw(benchmark::State& state) {
  const auto in = static_cast<spx_uint32_t>(state.range(0));
  const auto out = static_cast<spx_uint32_t>(state.range(1));
  SpeexResamplerState* st = speex_resampler_init(1, in, out, kQuality, nullptr);
  const auto& frames = Frames(in);
  // Room is the frame size times 1 + out / in in integer division, the factor Resampler uses: 960
  // * 1 = 960 for 48 -> 8 kHz, 160 * 7 = 1120 for 8 -> 48 kHz, 320 * 4 = 1280 for 16 -> 48 kHz.
  std::vector<float> buf(frames[0].size() * (1 + out / in));
  std::size_t f = 0;
  for (auto _ : state) {
    const auto& x = frames[f++ % frames.size()];
    // Both lengths are reset each iteration because the call overwrites them with what it consumed
    // and produced.
    spx_uint32_t inLen = static_cast<spx_uint32_t>(x.size());
    spx_uint32_t outLen = static_cast<spx_uint32_t>(buf.size());
    speex_resampler_process_float(st, 0, x.data(), &inLen, buf.data(), &outLen);
    benchmark::DoNotOptimize(outLen);
  }
  speex_resampler_destroy(st);
}

BENCHMARK(BM_Opus_Wrapper);
BENCHMARK(BM_Opus_Raw);
BENCHMARK(BM_G722_Wrapper);
BENCHMARK(BM_G722_Raw);
// Arguments 0 and 8 run the mu-law and A-law variants of both G.711 benchmarks.
BENCHMARK(BM_G711_Wrapper)->ArgName("pt")->Arg(0)->Arg(8);
BENCHMARK(BM_G711_Raw)->ArgName("pt")->Arg(0)->Arg(8);
// These three input rates are exactly the ones Frames keeps a cache for.
BENCHMARK(BM_Resample_Wrapper)->ArgNames({"in", "out"})->Args({48000, 8000})->Args({8000, 48000})->Args({16000, 48000});
BENCHMARK(BM_Resample_Raw)->ArgNames({"in", "out"})->Args({48000, 8000})->Args({8000, 48000})->Args({16000, 48000});

}  // namespace
}  // namespace audioProcessor

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
