#include "pkg/tickerworker/ticker.h"

#include <atomic>
#include <future>
#include <mutex>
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
