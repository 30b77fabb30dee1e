/*
 * Tests the speexdsp resampler and FloatToInt16. The three rate pairs are fed 20 ms frames, and
 * the tests check that every frame gives an exact output length, that frame-by-frame output
 * matches converting the whole signal at once, and that a tone keeps its frequency and power
 * (measured by Goertzel). Other tests cover Close, the sink form, empty and long input, rejected
 * settings, and Close racing a conversion on another thread. The last test checks that
 * float-to-int16 conversion truncates and saturates.
 */
#include "internal/pkg/audioProcessor/resampler/resampler.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/audioProcessor/resampler/sample_format.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"

namespace audioProcessor::resampler {
namespace {

// Mono at quality 10. The failure is recorded with EXPECT because gtest's ASSERT macros can only
// be used in functions that return void.
std::unique_ptr<Resampler> Make(double in, double out) {
  auto r = NewResampler(1, 10, in, out);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

struct RatePair {
  const char* name;
  double in, out;
  // A 20 ms frame holds rate / 50 samples, for example 48000 / 50 = 960 and 8000 / 50 = 160.
  std::size_t inBlock, outBlock;  // one 20 ms frame on each side
};

// One down-conversion and two up-conversions; both integer ratios, 6 and 3.
const RatePair kSystemPairs[] = {
    {"encoders_48k_to_8k", 48000, 8000, 960, 160},
    {"g711_tracks_8k_to_48k", 8000, 48000, 160, 960},
    {"g722_tracks_16k_to_48k", 16000, 48000, 320, 960},
};

TEST(Resampler, EveryFrameOfTheSystemsRatePairsHasTheExactOutputLength) {
  for (const auto& p : kSystemPairs) {
    SCOPED_TRACE(p.name);
    auto r = Make(p.in, p.out);
    // Fifty frames in a row on one resampler, so any drift in the carried filter state would show
    // up as a frame one sample short or long.
    for (std::size_t f = 0; f < 50; ++f) {
      // The start index f * inBlock continues the sine's phase, so the frames join into one
      // unbroken tone.
      auto block = testutil::Tone(440, p.in, p.inBlock, 0.5, f * p.inBlock);
      auto out = r->ChangeRateFloat32(block);
      ASSERT_TRUE(out.ok()) << out.error().Text();
      ASSERT_EQ(out->size(), p.outBlock) << "frame " << f;
    }
  }
}

// State carried across calls: frame-by-frame conversion must equal converting the same signal in
// one piece. A resampler that restarted its filter each frame would click at every border.
TEST(Resampler, FramesConvertAsOneContinuousStream) {
  constexpr std::size_t kFrames = 10;
  for (const auto& p : kSystemPairs) {
    SCOPED_TRACE(p.name);
    const auto signal = testutil::Tone(700, p.in, kFrames * p.inBlock, 0.8);
    // Two fresh resamplers start from the same state, so any difference can only come from the
    // frame borders.
    auto framed = Make(p.in, p.out);
    std::vector<float> pieces;
    for (std::size_t f = 0; f < kFrames; ++f) {
      auto out = framed->ChangeRateFloat32(
          std::span<const float>(signal).subspan(f * p.inBlock, p.inBlock));
      ASSERT_TRUE(out.ok());
      pieces.insert(pieces.end(), out->begin(), out->end());
    }
    auto oneBlock = Make(p.in, p.out);
    auto whole = oneBlock->ChangeRateFloat32(signal);
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(pieces.size(), whole->size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The tolerance allows for float rounding that differs between one long call and several
      // short ones.
      ASSERT_NEAR(pieces[i], (*whole)[i], 1e-5f) << "sample " << i;
    }

    // And the tone itself: after the filter delay, no step between samples at a frame border
    // is larger than the steepest step of the sine.
    const double maxStep = 0.8 * 2 * std::numbers::pi * 700 / p.out * 1.05;
    // Frames 0 and 1 are skipped because of the filter's start-up delay. maxStep is the sine's
    // largest slope, A * 2 * pi * f per second, taken per output sample and given 5% margin: at 8
    // kHz, 0.8 * 2 * pi * 700 / 8000 * 1.05 is about 0.46.
    for (std::size_t f = 2; f < kFrames; ++f) {
      // b is the first output sample of frame f, and b - 1 is the last sample of the frame before
      // it.
      const std::size_t b = f * p.outBlock;
      EXPECT_LE(std::abs(pieces[b] - pieces[b - 1]), maxStep) << "border of frame " << f;
    }
  }
}

TEST(Resampler, KeepsATonesFrequency) {
  for (const auto& p : kSystemPairs) {
    SCOPED_TRACE(p.name);
    auto r = Make(p.in, p.out);
    std::vector<float> out;
    for (std::size_t f = 0; f < 20; ++f) {
      auto block = testutil::Tone(1000, p.in, p.inBlock, 0.5, f * p.inBlock);
      auto o = r->ChangeRateFloat32(block);
      ASSERT_TRUE(o.ok());
      // The first two frames are dropped so the filter's start-up does not add energy away from
      // the tone.
      if (f >= 2) out.insert(out.end(), o->begin(), o->end());
    }
    const double probes[] = {500, 1500, 2000, 3000};
    // The tone must carry more than 1000 times the power of any probe frequency, that is, more
    // than 30 dB.
    EXPECT_GT(testutil::DominanceOver<float>(out, 1000, p.out, probes), 1e3);
    // A sine of amplitude 0.5 reads A * A / 4 = 0.0625 by Power's normalisation, so this checks
    // that the gain is kept.
    EXPECT_NEAR(testutil::Power<float>(out, 1000, p.out), 0.25 * 0.25, 0.01);
  }
}

TEST(Resampler, CloseIsIdempotentAndLaterConversionsFail) {
  auto r = Make(48000, 8000);
  std::vector<float> frame(960, 0.1f);
  ASSERT_TRUE(r->ChangeRateFloat32(frame).ok());
  // An Error tests false when there is no error, so both calls report success.
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(r->Close());

  auto out = r->ChangeRateFloat32(frame);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "was destroyed!");
  EXPECT_TRUE(out.error().Is(ErrDestroyed));

  bool sinkRan = false;
  // A sink that returns void makes the call return an Error, which here must be the conversion's
  // own error.
  auto err = r->ChangeRateFloat32(frame, [&](std::span<const float>) { sinkRan = true; });
  EXPECT_TRUE(err.Is(ErrDestroyed));
  EXPECT_FALSE(sinkRan);
}

TEST(Resampler, SinkSeesTheSameSamplesAsTheView) {
  // Two resamplers, because the filter state carries over: feeding one resampler twice would give
  // different output.
  auto a = Make(8000, 48000);
  auto b = Make(8000, 48000);
  for (std::size_t f = 0; f < 3; ++f) {
    auto block = testutil::Tone(300, 8000, 160, 0.5, f * 160);
    auto view = a->ChangeRateFloat32(block);
    ASSERT_TRUE(view.ok());
    std::vector<float> sunk;
    ASSERT_FALSE(b->ChangeRateFloat32(block, [&](std::span<const float> s) {
      sunk.assign(s.begin(), s.end());
    }));
    ASSERT_EQ(std::vector<float>(view->begin(), view->end()), sunk);
  }
}

// The sink's own outcome comes back as it is; a failed conversion comes back in its place and
// the sink never runs.
TEST(Resampler, SinkForwardsItsResultOrTheConversionError) {
  const auto sinkErr = customErrors::Error::New("sink refused");
  std::vector<float> frame(960, 0.2f);
  auto r = Make(48000, 8000);

  customErrors::Result<std::size_t> counted =
      r->ChangeRateFloat32(frame, [](std::span<const float> s) -> customErrors::Result<std::size_t> {
        return s.size();
      });
  ASSERT_TRUE(counted.ok()) << counted.error().Text();
  EXPECT_EQ(*counted, 160u);

  customErrors::Error refused =
      r->ChangeRateFloat32(frame, [&](std::span<const float>) { return sinkErr; });
  EXPECT_TRUE(refused.Is(sinkErr));
  customErrors::Result<std::size_t> refusedValue =
      r->ChangeRateFloat32(frame, [&](std::span<const float>) -> customErrors::Result<std::size_t> {
        return sinkErr;
      });
  ASSERT_FALSE(refusedValue.ok());
  EXPECT_TRUE(refusedValue.error().Is(sinkErr));

  // After Close, neither sink form may run; both return ErrDestroyed instead.
  ASSERT_FALSE(r->Close());
  int runs = 0;
  customErrors::Result<std::size_t> closed =
      r->ChangeRateFloat32(frame, [&](std::span<const float> s) -> customErrors::Result<std::size_t> {
        ++runs;
        return s.size();
      });
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrDestroyed));
  customErrors::Error closedErr = r->ChangeRateFloat32(frame, [&](std::span<const float>) {
    ++runs;
    return customErrors::Error{};
  });
  EXPECT_TRUE(closedErr.Is(ErrDestroyed));
  EXPECT_EQ(runs, 0);
}

TEST(Resampler, EmptyInputGivesEmptyOutputAndLeavesTheStreamIntact) {
  auto withGap = Make(48000, 8000);
  auto plain = Make(48000, 8000);
  auto frame = testutil::Tone(440, 48000, 960, 0.5);
  // An empty block must give an empty view. The exact comparison below shows that it leaves the
  // filter state as if the call never happened.
  auto empty = withGap->ChangeRateFloat32({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto x = withGap->ChangeRateFloat32(frame);
  auto y = plain->ChangeRateFloat32(frame);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(std::vector<float>(x->begin(), x->end()), std::vector<float>(y->begin(), y->end()));
}

TEST(Resampler, LongerBlocksThanAFrameStillConvertWhole) {
  auto r = Make(48000, 8000);
  std::vector<float> block(4 * 960, 0.25f);
  // 3840 input samples / 6 = 640 outputs in one call.
  auto out = r->ChangeRateFloat32(block);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 640u);
}

TEST(Resampler, RejectsSettingsItCannotServe) {
  struct Case {
    const char* name;
    int channels, quality;
    double in, out;
  };
  // Each case must fail in NewResampler; none may leave the check for a later conversion.
  const Case cases[] = {
      {"zero input rate", 1, 10, 0, 8000},
      {"rate truncating to zero", 1, 10, 0.5, 8000},
      {"negative output rate", 1, 10, 48000, -8000},
      {"nan rate", 1, 10, std::numeric_limits<double>::quiet_NaN(), 8000},
      {"no channels", 0, 10, 48000, 8000},
      {"quality above 10", 1, 11, 48000, 8000},
      {"negative quality", 1, -1, 48000, 8000},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(NewResampler(c.channels, c.quality, c.in, c.out).ok()) << c.name;
  }
  // Rates are truncated to whole Hz, as the library takes them.
  auto r = NewResampler(1, 10, 48000.9, 8000.9);
  ASSERT_TRUE(r.ok());
  const std::vector<float> frame(960, 0.f);
  // 48000.9 and 8000.9 truncate to 48000 and 8000, so the ratio stays exactly 6 and 960 samples
  // give 160.
  EXPECT_EQ((*r)->ChangeRateFloat32(frame)->size(), 160u);
}

// Close from another task waits for a running conversion; every conversion either completes in
// full or reports the closed state, never touches freed library state (checked under ASan).
TEST(Resampler, CloseRacingConversionsIsSafe) {
  // Twenty rounds vary how Close interleaves with the worker's conversions.
  for (int round = 0; round < 20; ++round) {
    auto r = Make(48000, 8000);
    std::vector<float> frame(960, 0.3f);
    std::thread worker([&] {
      for (int i = 0; i < 200; ++i) {
        auto out = r->ChangeRateFloat32(frame);
        if (!out.ok()) {
          // ASSERT here only leaves the lambda. A failed conversion must be ErrDestroyed, and the
          // worker then stops.
          ASSERT_TRUE(out.error().Is(ErrDestroyed));
          return;
        }
        // A conversion that completes before Close must give the full frame.
        ASSERT_EQ(out->size(), 160u);
      }
    });
    // Yielding lets the worker start converting before Close takes the lock.
    std::this_thread::yield();
    EXPECT_FALSE(r->Close());
    worker.join();
    // Once the worker has joined, every later conversion reports the closed state.
    EXPECT_TRUE(r->ChangeRateFloat32(frame).error().Is(ErrDestroyed));
  }
}

TEST(SampleFormat, FloatToInt16ScalesTruncatesAndSaturates) {
  struct Case {
    float in;
    std::int16_t want;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {1e-6f, 0},
      {0.5f, 16383},  // 16383.5 truncates toward zero
      {-0.5f, -16383},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.04f, 32767},  // filter overshoot: saturates instead of wrapping negative
      {-1.04f, -32768},
      {1e30f, 32767},
      {-1e30f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToInt16(c.in), c.want) << "input " << c.in;
  // Evaluated at compile time, which shows FloatToInt16 is usable as a constant expression and
  // that 2.0 saturates there too.
  static_assert(FloatToInt16(2.0f) == 32767);
}

}  // namespace
}  // namespace audioProcessor::resampler
