#include "internal/pkg/audioRecorder/loss_report.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace audioRecorder {
namespace {

using namespace std::chrono_literals;
using customErrors::Error;

// A disk that stays full: the first loss is told at once, then one line per 10 s at most with
// the frames lost since the last line and the latest cause; no loss, no line.
TEST(LossReport, FirstLossAtOnceThenOneLinePerIntervalWithTheCount) {
  LossReport report("mix record");
  const LossReport::Clock::time_point t0{};
  EXPECT_FALSE(report.Pending());
  EXPECT_TRUE(report.Take(t0).ok());

  const Error full = Error::New("write ogg page: No space left on device");
  struct Step {
    std::chrono::milliseconds at;
    int lost;  // frames lost just before at
    std::string line;
  };
  const Step steps[] = {
      {0ms, 1, "mix record: 1 frame lost: write ogg page: No space left on device"},
      {20ms, 1, ""},
      {9980ms, 498, ""},  // 9.98 s after the first line
      {10000ms, 1, "mix record: 500 frames lost since the last report: write ogg page: No space left on device"},
      {15000ms, 0, ""},
      {19980ms, 3, ""},
      {20000ms, 0, "mix record: 3 frames lost since the last report: write ogg page: No space left on device"},
      {90000ms, 0, ""},  // nothing new: no line however long it was
  };
  std::uint64_t total = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    for (int i = 0; i < s.lost; ++i) report.Note(full);
    total += static_cast<std::uint64_t>(s.lost);
    EXPECT_EQ(report.Take(t0 + s.at).Text(), s.line);
    EXPECT_EQ(report.Lost(), total);
  }
  EXPECT_FALSE(report.Pending());

  // The latest cause is the one told.
  report.Note(Error::New("write ogg page: Input/output error"));
  EXPECT_EQ(report.Take(t0 + 100s).Text(),
            "mix record: 1 frame lost since the last report: write ogg page: Input/output error");
}

// Losses noted by another thread while lines are taken: every frame is told exactly once, in
// some line or in the total left for the end.
TEST(LossReport, ConcurrentNotesAreEachCountedOnce) {
  for (int round = 0; round < 20; ++round) {
    LossReport report("mix record");
    constexpr int kLost = 5000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const Error err = Error::New("write ogg page: No space left on device");
      for (int i = 0; i < kLost; ++i) report.Note(err);
      done = true;
    });
    std::uint64_t told = 0;
    auto take = [&, t = LossReport::Clock::time_point{}]() mutable {
      t += 10s;  // every take may give a line
      const std::string line = report.Take(t).Text();
      if (line.empty()) return;
      told += std::stoull(line.substr(std::string("mix record: ").size()));
    };
    while (!done) take();
    writer.join();
    take();
    EXPECT_EQ(told, static_cast<std::uint64_t>(kLost));
    EXPECT_EQ(report.Lost(), static_cast<std::uint64_t>(kLost));
  }
}

}  // namespace
}  // namespace audioRecorder
