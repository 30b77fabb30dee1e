/*
 * Tests the VAD with a fake clock. A decision table covers the hysteresis counts, the threshold
 * edge, NaN and unusual attempt settings. Further tests cover the 2 s freshness limit (reading
 * never changes state), SetVadFalse resetting the pending count, and the unit of the system clock.
 */
#include "internal/pkg/audioProcessor/vad.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace audioProcessor {
namespace {

constexpr std::int64_t kMs = 1'000'000;

struct FakeClock {
  // The start lies far from 0, so a VAD that was never analysed (last time 0) reads as stale. The
  // shared_ptr lets advanceMs move the time seen by the lambda already handed to the VAD.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000'000 * kMs);
  VAD::NowFn fn() const {
    return [n = now] { return *n; };
  }
  // Negative values move the clock back, as the staleness test needs.
  void advanceMs(double ms) { *now += static_cast<std::int64_t>(ms * kMs); }
};

struct DecisionCase {
  const char* name;
  std::int64_t attemptsTrue, attemptsFalse;
  std::vector<float> probabilities;
  bool wantVoice;
  double wantPower;
};

// Threshold 0.5 throughout; each call of the sequence is 10 ms apart, so all stay fresh.
TEST(VADTest, HysteresisDecisionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The last two cases show the setting's narrowing: (1 << 32) + 2 counts as 2, so two voiced
  // calls switch, and -1 is met by the first call's count of 1.
  const DecisionCase cases[] = {
      {"three voiced calls switch on the third", 3, 3, {0.9f, 0.9f, 0.9f}, true, 0.9f},
      {"two voiced calls are not enough", 3, 3, {0.9f, 0.9f}, false, 0},
      {"an unvoiced call in between restarts the count", 3, 3, {0.9f, 0.9f, 0.1f, 0.9f}, false, 0},
      {"count restarts and then completes", 3, 3, {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f}, true, 0.9f},
      {"the threshold itself is voiced", 1, 1, {0.5f}, true, 0.5f},
      {"just under the threshold is unvoiced", 1, 1, {0.49999f}, false, 0},
      {"NaN is unvoiced", 1, 1, {nan}, false, 0},
      {"attempt count 1 switches at once", 1, 5, {0.8f}, true, 0.8f},
      {"attempt count 0 switches at once", 0, 5, {0.8f}, true, 0.8f},
      {"voice stays through fewer unvoiced calls than needed", 1, 3, {0.9f, 0.1f, 0.2f}, true, 0.2f},
      {"power is the last probability, even below the threshold", 1, 3, {0.9f, 0.3f}, true, 0.3f},
      {"enough unvoiced calls switch voice off", 1, 3, {0.9f, 0.1f, 0.2f, 0.0f}, false, 0},
      {"a voiced call in voice resets the off count", 1, 3, {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, true, 0.1f},
      {"off after a reset needs the full count again", 1, 3, {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, false, 0},
      {"only the low 32 bits of the attempt count matter", (std::int64_t{1} << 32) + 2, 1, {0.9f, 0.9f}, true, 0.9f},
      {"a negative attempt count switches at once", -1, 1, {0.9f}, true, 0.9f},
  };
  for (const auto& c : cases) {
    // A fresh clock and VAD for each case, so no count carries over between rows.
    FakeClock clock;
    VAD vad(c.attemptsTrue, c.attemptsFalse, 0.5f, clock.fn());
    for (float p : c.probabilities) {
      vad.AnalyzeVoice(p);
      clock.advanceMs(10);
    }
    auto [voice, power] = vad.GetVAD();
    EXPECT_EQ(voice, c.wantVoice) << c.name;
    // The power is a float probability widened to double, so the comparison is made in float.
    EXPECT_FLOAT_EQ(static_cast<float>(power), static_cast<float>(c.wantPower)) << c.name;
  }
}

TEST(VADTest, StaleStateReadsAsSilenceButIsKept) {
  FakeClock clock;
  VAD vad(1, 3, 0.5f, clock.fn());
  EXPECT_EQ(vad.GetVAD(), std::make_pair(false, 0.0)) << "never analysed";

  vad.AnalyzeVoice(0.9f);
  clock.advanceMs(2000);
  // The check is "more than 2000 ms", so exactly 2000 ms still counts as fresh.
  EXPECT_EQ(vad.GetVAD(), std::make_pair(true, double(0.9f))) << "exactly 2 s is still fresh";
  clock.advanceMs(1);
  EXPECT_EQ(vad.GetVAD(), std::make_pair(false, 0.0)) << "2001 ms is stale";
  EXPECT_EQ(vad.GetVAD(), std::make_pair(false, 0.0)) << "reading changes nothing";

  // The stored decision is still voice: one unvoiced call (of the three needed) keeps it.
  vad.AnalyzeVoice(0.2f);
  // Staleness did not reset anything: voice is still on, and 0.2 is only the first of three
  // unvoiced calls.
  EXPECT_EQ(vad.GetVAD(), std::make_pair(true, double(0.2f)));

  // A clock that went back by more than 2 s is stale too.
  clock.advanceMs(-2500);
  EXPECT_EQ(vad.GetVAD(), std::make_pair(false, 0.0));
}

TEST(VADTest, SetVadFalseSilencesAtOnceAndResetsTheCount) {
  FakeClock clock;
  VAD vad(2, 2, 0.5f, clock.fn());
  vad.AnalyzeVoice(0.9f);
  vad.AnalyzeVoice(0.9f);
  ASSERT_TRUE(vad.GetVAD().first);

  vad.SetVadFalse();
  EXPECT_EQ(vad.GetVAD(), std::make_pair(false, 0.0));

  // One voiced call before the switch-off must not count towards switching on again.
  vad.AnalyzeVoice(0.9f);
  // This call clears the count of 1 left by the voiced call before it, so the next voiced call
  // starts again from 1.
  vad.SetVadFalse();
  vad.AnalyzeVoice(0.9f);
  EXPECT_FALSE(vad.GetVAD().first);
  vad.AnalyzeVoice(0.9f);
  // The second voiced call after the reset reaches the count of 2 and switches voice on.
  EXPECT_TRUE(vad.GetVAD().first);
}

TEST(VADTest, SystemClockIsNanosecondsSinceEpoch) {
  // 2020-01-01 in ns; a wrong unit would be off by orders of magnitude.
  EXPECT_GT(VAD::SystemNow(), std::int64_t{1'577'836'800} * 1'000'000'000);
}

}  // namespace
}  // namespace audioProcessor
