#include "internal/pkg/mixhall/mix.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace mixhall {
namespace {

Frame Constant(float v) {
  Frame f;
  f.fill(v);
  return f;
}

TEST(LimitPeak, ScalesTheWholeFrameOnlyAboveTheLimit) {
  struct Case {
    const char* name;
    float base;  // every sample but one
    float loud;  // the sample that sets the peak
    float gain;  // expected factor on every sample
  };
  const Case cases[] = {
      {"silence untouched", 0.0f, 0.0f, 1.0f},
      {"below the limit untouched", 0.1f, 0.5f, 1.0f},
      {"exactly the limit untouched", 0.1f, kPeakLimit, 1.0f},
      {"positive peak 1.2 scales all by 0.8", 0.1f, 1.2f, kPeakLimit / 1.2f},
      {"negative peak -2 scales all by 0.48", 0.1f, -2.0f, kPeakLimit / 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = Constant(c.base);
    f[300] = c.loud;
    EXPECT_FLOAT_EQ(Peak(f), std::fabs(c.loud) > c.base ? std::fabs(c.loud) : c.base);
    LimitPeak(f);
    EXPECT_FLOAT_EQ(f[300], c.loud * c.gain);
    EXPECT_FLOAT_EQ(f[0], c.base * c.gain);
    EXPECT_FLOAT_EQ(f[kFrameSamples - 1], c.base * c.gain);
  }
  EXPECT_EQ(Peak({}), 0.0f);
}

// Compared bit for bit: the boundary is one float step wide. (A peak of exactly the limit
// gives a gain of exactly 1, so whether it is "scaled" cannot show; one step above must.)
TEST(MixAndNormalizeAudio, LimiterCases) {
  const float above = std::nextafter(kPeakLimit, 1.0f);
  struct Case {
    const char* name;
    std::vector<float> levels;  // one constant source per level
    float sum;                  // the unscaled sum, as the mix adds it
    bool scaled;
  };
  const Case cases[] = {
      {"single source passes through", {0.5f}, 0.5f, false},
      {"sum below the limit is exact", {0.25f, 0.5f}, 0.75f, false},
      {"peak exactly the limit untouched", {0.48f, 0.48f}, kPeakLimit, false},
      {"one float step above the limit scaled", {0.46f, 0.5f}, above, true},
      {"one source one step above scaled", {above}, above, true},
      {"peak 1.2 scaled by 0.8", {0.6f, 0.6f}, 1.2f, true},
      {"negative peak scaled too", {-0.9f, -0.9f}, -1.8f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    float sum = 0;
    for (float l : c.levels) sum += l;
    ASSERT_EQ(sum, c.sum) << "the case does not sit where it says";
    std::vector<Frame> frames;
    for (float l : c.levels) frames.push_back(Constant(l));
    std::vector<const float*> src;
    for (auto& f : frames) src.push_back(f.data());
    Frame out;
    MixAndNormalizeAudio(src, out);
    const float want = c.scaled ? c.sum * (kPeakLimit / std::fabs(c.sum)) : c.sum;
    if (c.scaled) {
      ASSERT_NE(want, c.sum);
    }
    for (float v : out) ASSERT_EQ(v, want);
  }
}

TEST(MixAndNormalizeAudio, ScalesWholeFrameByPeakNotPerSample) {
  Frame a = Constant(0.1f);
  a[17] = 1.2f;  // one loud sample sets the gain for all
  const float* src[] = {a.data()};
  Frame out;
  MixAndNormalizeAudio(src, out);
  EXPECT_FLOAT_EQ(out[17], 0.96f);
  EXPECT_FLOAT_EQ(out[0], 0.1f * (0.96f / 1.2f));
}

TEST(MixAndNormalizeAudio, NoSourcesGivesUnscaledComfortNoise) {
  Frame out;
  MixAndNormalizeAudio({}, out);
  const float bound = 2.0f / 32768.0f;
  bool varied = false;
  for (float v : out) {
    ASSERT_GE(v, -bound);
    ASSERT_LT(v, bound);
    varied |= v != out[0];
  }
  EXPECT_TRUE(varied);
  EXPECT_GT(Peak(out), 0.0f);
}

}  // namespace
}  // namespace mixhall
