// The speech writer's work per tick with five talking speakers (each frame PCM: encoded on the
// reader's thread, queued in its segment, written to speech.webm) against the five encodes
// alone, in the same run; and the cost of a frame that comes already encoded (the single
// speaker's all-mix) or a silence marker.
#include <cmath>

#include <benchmark/benchmark.h>

#include "internal/pkg/speechRecorder/speech_writer.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace speechRecorder {
namespace {

using namespace std::chrono_literals;
constexpr int kSpeakers = 5;
constexpr int kDistinct = 50;

std::vector<std::vector<float>> SpeechLikeFrames() {
  std::vector<std::vector<float>> out;
  std::uint32_t noise = 12345;
  for (int s = 0; s < kSpeakers; ++s)
    for (int f = 0; f < kDistinct; ++f) {
      std::vector<float> frame(960);
      for (std::size_t i = 0; i < frame.size(); ++i) {
        const double t = static_cast<double>(f * 960 + static_cast<int>(i)) / 48000.0;
        noise = noise * 1664525u + 1013904223u;
        frame[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 60 * s) * t) +
                                      0.15 * std::sin(2 * M_PI * 1330 * t) +
                                      (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02);
      }
      out.push_back(std::move(frame));
    }
  return out;
}

struct Rig {
  explicit Rig(bool webm) {
    meta = MetaWriter::New(dir / "speech.json").value();
    writer = SpeechWriter::New({}, webm ? dir / "speech.webm" : std::filesystem::path(), 5000, 100ms, meta.get(),
                               nullptr)
                 .value();
    for (int s = 0; s < kSpeakers; ++s)
      speakers.push_back(std::make_shared<const Speaker>(Speaker{"s" + std::to_string(s), "user-" + std::to_string(s)}));
  }
  ~Rig() {
    (void)writer->Close();
    (void)meta->Close();
  }
  tools::testkit::ScopedTempDir dir{"speech-bench"};
  std::unique_ptr<MetaWriter> meta;
  std::unique_ptr<SpeechWriter> writer;
  std::vector<SpeakerPtr> speakers;
};

// Per tick: five PCM frames; every 50th tick a silence marker each, so segments end and their
// lines are written too.
void BM_SpeechWriterTickFiveSpeakers(benchmark::State& state) {
  Rig rig(true);
  const auto pcm = SpeechLikeFrames();
  Frame f;
  int tick = 0;
  for (auto _ : state) {
    for (int s = 0; s < kSpeakers; ++s) {
      f.speaker = rig.speakers[static_cast<std::size_t>(s)];
      f.recordTime = tick * 20ms;
      f.isSilent = tick % kDistinct == kDistinct - 1;
      f.encoded.clear();
      f.pcm.assign(pcm[static_cast<std::size_t>(s * kDistinct + tick % kDistinct)].begin(),
                   pcm[static_cast<std::size_t>(s * kDistinct + tick % kDistinct)].end());
      if (f.isSilent) f.pcm.clear();
      benchmark::DoNotOptimize(rig.writer->WriteFrame(f));
    }
    ++tick;
  }
}
BENCHMARK(BM_SpeechWriterTickFiveSpeakers)->Unit(benchmark::kMicrosecond);

// The same five encodes per tick alone, each speaker with its own encoder.
void BM_FiveEncodesAlone(benchmark::State& state) {
  std::vector<std::unique_ptr<audioProcessor::opus::OpusEncoder>> enc;
  for (int s = 0; s < kSpeakers; ++s) enc.push_back(audioProcessor::opus::NewOpusEncoder(48000).value());
  const auto pcm = SpeechLikeFrames();
  std::vector<std::uint8_t> buf(250);
  int tick = 0;
  for (auto _ : state) {
    for (int s = 0; s < kSpeakers; ++s)
      if (tick % kDistinct != kDistinct - 1)
        benchmark::DoNotOptimize(enc[static_cast<std::size_t>(s)]->EncodeFloat32(
            pcm[static_cast<std::size_t>(s * kDistinct + tick % kDistinct)], buf));
    ++tick;
  }
}
BENCHMARK(BM_FiveEncodesAlone)->Unit(benchmark::kMicrosecond);

// Frames that need no encode: an Opus frame (the single speaker's) and silence markers.
void BM_SpeechWriterEncodedFrame(benchmark::State& state) {
  Rig rig(true);
  Frame f;
  f.speaker = rig.speakers[0];
  int tick = 0;
  for (auto _ : state) {
    f.recordTime = tick * 20ms;
    f.isSilent = tick % kDistinct == kDistinct - 1;
    f.encoded.assign(90, 0x11);
    if (f.isSilent) f.encoded.clear();
    benchmark::DoNotOptimize(rig.writer->WriteFrame(f));
    ++tick;
  }
}
BENCHMARK(BM_SpeechWriterEncodedFrame);

void BM_SpeechWriterSilenceMarker(benchmark::State& state) {
  Rig rig(true);
  Frame f;
  f.isSilent = true;
  std::size_t k = 0;
  for (auto _ : state) {
    f.speaker = rig.speakers[k++ % kSpeakers];
    benchmark::DoNotOptimize(rig.writer->WriteFrame(f));
  }
}
BENCHMARK(BM_SpeechWriterSilenceMarker);

}  // namespace
}  // namespace speechRecorder

BENCHMARK_MAIN();
