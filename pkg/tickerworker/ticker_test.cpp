#include "pkg/tickerworker/ticker.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/capture_testkit.h"

namespace tickerworker {
namespace {

using namespace std::chrono;

using logger::testkit::CapturedLog;

// JSON lines from debug up, without stack traces.
logger::Config NoStacks() {
  logger::Config cfg = CapturedLog::DebugConfig();
  cfg.DisableStacktrace = true;
  return cfg;
}

// Beats at scripted times (offsets from Begin); Wait ends once the script is used up.
class ScriptedSource final : public TickSource {
 public:
  explicit ScriptedSource(std::vector<microseconds> beats) : beats_(std::move(beats)) {}
  void Begin(milliseconds) override { ++begins; }
  bool Wait(const tools::Done& done) override {
    if (done.IsClosed() || next_ == beats_.size()) return false;
    now_ = steady_clock::time_point{} + beats_[next_++];
    return true;
  }
  steady_clock::time_point Now() override { return now_; }
  int begins = 0;

 private:
  std::vector<microseconds> beats_;
  std::size_t next_ = 0;
  steady_clock::time_point now_{};
};

std::vector<microseconds> Ms(std::initializer_list<double> ms) {
  std::vector<microseconds> out;
  for (double m : ms) out.push_back(microseconds(static_cast<std::int64_t>(m * 1000)));
  return out;
}

std::string Warning(int next, int elapsed, int lag) {
  return "ADDITIONALTICK! tickerMS=" + std::to_string(next) + ",timePassed=" + std::to_string(elapsed) +
         ",diff=" + std::to_string(lag);
}

TEST(Ticker, ExtraCallAfterSixLateTicks) {
  struct Case {
    const char* name;
    std::vector<microseconds> beats;  // when the timer's beats reach the ticker, 20 ms period
    int wantCalls;
    std::vector<std::string> wantWarnings;
  };
  const Case cases[] = {
      {"on-time ticks never warn", Ms({20, 40, 60, 80, 100, 120, 140, 160}), 8, {}},
      {"lag just under a period is not late", Ms({39.9, 59.9, 79.9, 99.9, 119.9, 139.9, 159.9}), 7, {}},
      {"five late ticks give nothing", Ms({40, 60, 80, 100, 120}), 5, {}},
      {"six late ticks give one warning and one extra call", Ms({40, 60, 80, 100, 120, 140}), 7,
       {Warning(120, 140, 20)}},
      {"an on-time tick breaks the run", Ms({40, 60, 80, 100, 120, 120, 160, 180, 200, 220, 240}), 11, {}},
      // After the extra call expected is two periods past the one before (140 here) and the
      // count starts again.
      {"the count starts from zero after the extra call", Ms({40, 60, 80, 100, 120, 140, 180, 200, 220, 240, 260}), 12,
       {Warning(120, 140, 20)}},
      {"after the extra call the next beat is expected two periods on",
       Ms({40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 240, 260}), 13, {Warning(120, 140, 20)}},
      {"twelve late ticks give two extra calls",
       Ms({40, 60, 80, 100, 120, 140, 180, 200, 220, 240, 260, 280}), 14,
       {Warning(120, 140, 20), Warning(260, 280, 20)}},
      {"a long stall counts once per beat taken", Ms({500, 520, 540, 560, 580, 600}), 7, {Warning(120, 600, 480)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedLog cap(NoStacks());
    tools::Done done;
    ScriptedSource src(tc.beats);
    int calls = 0;
    Start(20, done, [&] { ++calls; }, cap.Log(), src);
    EXPECT_EQ(src.begins, 1);
    EXPECT_EQ(calls, tc.wantCalls);
    EXPECT_EQ(cap.Messages("warn"), tc.wantWarnings);
    EXPECT_THAT(cap.Messages("info"), testing::ElementsAre("tickerWorker stopped!"));
  }
}

TEST(Ticker, ClosedDoneStopsBeforeAnyCall) {
  CapturedLog cap(NoStacks());
  tools::Done done;
  done.Close();
  ScriptedSource src(Ms({20, 40}));
  int calls = 0;
  Start(20, done, [&] { ++calls; }, cap.Log(), src);
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(cap.Messages("info"), testing::ElementsAre("tickerWorker stopped!"));
}

TEST(Ticker, NonPositivePeriodIsRefused) {
  for (std::int64_t period : {0, -20}) {
    CapturedLog cap(NoStacks());
    tools::Done done;
    ScriptedSource src(Ms({20}));
    int calls = 0;
    Start(period, done, [&] { ++calls; }, cap.Log(), src);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(src.begins, 0);
    EXPECT_EQ(cap.Messages("error").size(), 1u);
  }
}

// The real timer: ticks arrive and the wait ends when done closes, also in the middle of a long
// period.
TEST(Ticker, SystemSourceTicksAndStopsOnDone) {
  CapturedLog cap(NoStacks());
  tools::Done done;
  std::atomic<int> calls{0};
  Start(2, done, [&] { if (++calls == 3) done.Close(); }, cap.Log());
  EXPECT_EQ(calls.load(), 3);

  tools::Done slow;
  auto run = std::async(std::launch::async, [&] { Start(3'600'000, slow, [] {}, cap.Log()); });
  slow.Close();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready) << "Start did not return after done closed";
  EXPECT_EQ(cap.Messages("info").size(), 2u);
}

}  // namespace
}  // namespace tickerworker

namespace tickerworker {
namespace {

using namespace std::chrono;
using logger::testkit::CapturedLog;

// Time that moves only when the loop sleeps (to the deadline, plus a scripted lateness per
// sleep) or works (by the test's tick durations).
class ScriptedLoopClock final : public LoopClock {
 public:
  explicit ScriptedLoopClock(std::vector<milliseconds> lateness) : lateness_(std::move(lateness)) {}
  steady_clock::time_point Now() override { return now_; }
  bool SleepUntil(steady_clock::time_point t, const tools::Done& done) override {
    if (done.IsClosed()) return false;
    ++sleeps;
    now_ = std::max(now_, t) + (next_ < lateness_.size() ? lateness_[next_++] : milliseconds(0));
    return true;
  }
  void Work(milliseconds d) { now_ += d; }
  int sleeps = 0;

 private:
  steady_clock::time_point now_{};
  std::vector<milliseconds> lateness_;
  std::size_t next_ = 0;
};

std::string LateWarning(int next, int elapsed, int lag) {
  return "ADDITIONALTICK! tickerMS=" + std::to_string(next) + ",timePassed=" + std::to_string(elapsed) +
         ",diff=" + std::to_string(lag);
}

// Ticks of a 20 ms loop ticker: when each started (ms after the ticker was made), the loop
// working `work[k]` on tick k (1 ms when not given), until `ticks` ticks ran.
TEST(LoopTicker, TicksFollowTheGridAndTheTickersRules) {
  struct Case {
    const char* name;
    std::vector<milliseconds> lateness;  // of each sleep, in order
    std::vector<milliseconds> work;
    std::size_t maxPending;
    std::vector<int> wantStarts;
    std::vector<std::string> wantWarnings;
  };
  const Case cases[] = {
      {"on time: one sleep per tick, at each beat", {}, {}, 10000, {20, 40, 60, 80, 100, 120}, {}},
      // The beat at 40 passed while the tick taken late at 39 ran.
      {"waking late by less than a period is not late", {milliseconds(19), milliseconds(19)}, {}, 10000,
       {39, 40, 79, 80, 100}, {}},
      {"beats passed in a long tick run back to back, none dropped, none late",
       {},
       {milliseconds(70)},
       10000,
       {20, 90, 91, 92, 100, 120},
       {}},
      {"beats slept through are lost; six late beats put one back",
       {milliseconds(0), milliseconds(130)},
       {},
       10000,
       {20, 170, 180, 200, 220, 240, 260, 261, 280},
       {LateWarning(140, 260, 120)}},
      {"beats beyond the bound are lost and made up by the rule",
       {},
       {milliseconds(1000)},
       3,
       {20, 1020, 1021, 1022, 1040, 1060, 1080, 1100, 1120, 1140, 1141},
       {LateWarning(200, 1140, 940)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedLog cap(NoStacks());
    ScriptedLoopClock clock(tc.lateness);
    const steady_clock::time_point start = clock.Now();
    LoopTicker ticker(20, tc.maxPending, cap.Log(), clock);
    tools::Done done;
    std::vector<int> starts;
    while (starts.size() < tc.wantStarts.size() && ticker.Next(done)) {
      starts.push_back(static_cast<int>(duration_cast<milliseconds>(clock.Now() - start).count()));
      const std::size_t k = starts.size() - 1;
      clock.Work(k < tc.work.size() ? tc.work[k] : milliseconds(1));
    }
    EXPECT_EQ(starts, tc.wantStarts);
    EXPECT_EQ(cap.Messages("warn"), tc.wantWarnings);
    done.Close();
    EXPECT_FALSE(ticker.Next(done));
    EXPECT_FALSE(ticker.Next(done));
    EXPECT_THAT(cap.Messages("info"), testing::ElementsAre("tickerWorker stopped!"));
  }
}

TEST(LoopTicker, OneSleepPerTickOnTime) {
  CapturedLog cap(NoStacks());
  ScriptedLoopClock clock({});
  LoopTicker ticker(20, 10000, cap.Log(), clock);
  tools::Done done;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ticker.Next(done));
    clock.Work(milliseconds(3));
  }
  EXPECT_EQ(clock.sleeps, 50);
}

// The system clock: ticks come at the period, and a sleep in the middle of a long period ends
// when done closes.
TEST(LoopTicker, SystemClockTicksAndDoneEndsASleep) {
  CapturedLog cap(NoStacks());
  tools::Done done;
  LoopTicker fast(2, 10000, cap.Log());
  const auto t0 = steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fast.Next(done));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(10));

  tools::Done slow;
  auto run = std::async(std::launch::async, [&] {
    LoopTicker hour(3'600'000, 10000, cap.Log());
    return hour.Next(slow);
  });
  slow.Close();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready) << "Next did not return after done closed";
  EXPECT_FALSE(run.get());
}

}  // namespace
}  // namespace tickerworker

namespace tickerworker {
namespace {

using namespace std::chrono;

// Each new loop takes the middle of the widest gap, so the beats spread over the period; a
// phase given back is taken again first.
TEST(BeatPhases, NewLoopsTakeTheMiddleOfTheWidestGap) {
  BeatPhases phases(milliseconds(20));
  auto take = [&](int n) {
    std::set<std::int64_t> got;
    for (int i = 0; i < n; ++i) got.insert(phases.Take().count());
    return got;
  };
  EXPECT_EQ(take(4), (std::set<std::int64_t>{0, 5000, 10000, 15000}));
  EXPECT_EQ(take(4), (std::set<std::int64_t>{2500, 7500, 12500, 17500}));
  phases.Give(microseconds(7500));
  EXPECT_EQ(phases.Take().count(), 7500) << "the freed gap was not taken first";
  std::int64_t held = -1;
  {
    BeatPhases::Held h(phases);
    held = h.Phase().count();
    EXPECT_EQ(held % 1250, 0);
    EXPECT_NE(held % 2500, 0);
  }
  EXPECT_EQ(phases.Take().count(), held) << "a held phase was not given back";
}

// With a phase the grid's beats fall that far into the period on the clock's epoch, the first
// within a period of construction.
TEST(LoopTicker, PhasedGridStartsWithinAPeriod) {
  struct Case {
    const char* name;
    milliseconds now;  // when the ticker is made
    microseconds phase;
    std::vector<int> wantStarts;  // ms on the clock's epoch
  };
  const Case cases[] = {
      {"phase ahead of now", milliseconds(100), microseconds(7000), {107, 127, 147}},
      {"phase behind now", milliseconds(110), microseconds(7000), {127, 147, 167}},
      {"now on the phase: a period on", milliseconds(107), microseconds(7000), {127, 147, 167}},
      {"no phase: a period after construction", milliseconds(103), LoopTicker::kNoPhase, {123, 143, 163}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedLog cap(NoStacks());
    ScriptedLoopClock clock({});
    clock.Work(tc.now);
    LoopTicker ticker(20, 10000, cap.Log(), clock, tc.phase);
    tools::Done done;
    std::vector<int> starts;
    while (starts.size() < tc.wantStarts.size() && ticker.Next(done)) {
      starts.push_back(static_cast<int>(duration_cast<milliseconds>(clock.Now().time_since_epoch()).count()));
      clock.Work(milliseconds(1));
    }
    EXPECT_EQ(starts, tc.wantStarts);
    EXPECT_TRUE(cap.Messages("warn").empty());
  }
}

}  // namespace
}  // namespace tickerworker
