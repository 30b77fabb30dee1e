// Holders of the library's series: shared by label set, removed by the last one to let go.
#include "internal/pkg/metrics/series.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "internal/pkg/metrics/metrics_testkit.h"

namespace metrics {
namespace {

using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using testkit::CountSeries;
using testkit::FindSeries;

// The gauge's value of the label set; nullopt when the family has no such series.
std::optional<double> ValueOf(const Family<Gauge>& family, const prometheus::Labels& labels) {
  auto s = FindSeries(family, labels);
  return s ? std::optional<double>(s->gauge.value) : std::nullopt;
}

TEST(Series, HoldersOfOneLabelSetShareItUntilTheLastLetsGo) {
  Family<Gauge> family("g", "G.", {});
  Series<Gauge> a(family, LabelsOf({{"event_id", "e1"}}));
  Series<Gauge> b(family, LabelsOf({{"event_id", "e1"}}));
  Series<Gauge> other(family, LabelsOf({{"event_id", "e2"}}));
  EXPECT_EQ(CountSeries(family, {}), 0u);  // none before the first update
  a.Get().Increment();
  b.Get().Increment();
  other.Get().Set(7);
  EXPECT_EQ(&a.Get(), &b.Get());
  EXPECT_EQ(ValueOf(family, {{"event_id", "e1"}}), 2);

  a.Release();
  a.Release();  // a second release lets go of nothing more
  EXPECT_EQ(ValueOf(family, {{"event_id", "e1"}}), 2);
  b.Release();
  EXPECT_FALSE(FindSeries(family, {{"event_id", "e1"}}));
  EXPECT_EQ(ValueOf(family, {{"event_id", "e2"}}), 7);

  // After its release a holder's next update takes a fresh series.
  a.Get().Increment();
  EXPECT_EQ(ValueOf(family, {{"event_id", "e1"}}), 1);
}

TEST(Series, DestructionAndMovesLetGoOnce) {
  Family<Histogram> family("h", "H.", {});
  const Histogram::BucketBoundaries bounds{1, 2};
  {
    Series<Histogram> held(family, LabelsOf({{"k", "v"}}), &bounds);
    held.Get().Observe(1.5);
    Series<Histogram> moved(std::move(held));
    EXPECT_EQ(CountSeries(family, {}), 1u);
    Series<Histogram> assigned(family, LabelsOf({{"k", "w"}}), &bounds);
    assigned.Get().Observe(0);
    assigned = std::move(moved);  // lets go of "w", takes over "v"
    EXPECT_FALSE(FindSeries(family, {{"k", "w"}}));
    const auto v = FindSeries(family, {{"k", "v"}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->histogram.sample_count, 1u);
    EXPECT_EQ(v->histogram.bucket[1].cumulative_count, 1u);  // le 2
  }
  EXPECT_EQ(CountSeries(family, {}), 0u);
}

// One owner holds the series throughout while another owner of the same labels takes and
// lets go of it again and again: the series is never removed under the first, and no update
// is lost. A removal despite the hold shows as a lost count, or to a sanitizer as a write to
// a freed series.
TEST(Series, HeldSeriesSurvivesAnotherHolderTakingAndReleasingIt) {
  Family<Gauge> family("g", "G.", {});
  Series<Gauge> steady(family, LabelsOf({{"event_id", "e"}}));
  steady.Get().Increment();
  constexpr int kRounds = 20000;
  std::thread churn([&] {
    Series<Gauge> passing(family, LabelsOf({{"event_id", "e"}}));
    for (int i = 0; i < kRounds; ++i) {
      passing.Get().Increment();
      passing.Release();
    }
  });
  for (int i = 0; i < kRounds; ++i) steady.Get().Increment();
  churn.join();
  EXPECT_EQ(ValueOf(family, {{"event_id", "e"}}), 1 + 2 * kRounds);
  steady.Release();
  EXPECT_EQ(CountSeries(family, {}), 0u);
}

// The threads' first updates start together, so several find the holder without its series
// and meet in the take: one series is taken, and counted once, whatever their order.
TEST(Series, ConcurrentFirstUpdatesTakeOneSeriesAndLoseNothing) {
  Family<Gauge> family("g", "G.", {});
  constexpr int kThreads = 4, kIters = 500, kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Series<Gauge> shared(family, LabelsOf({{"k", "shared"}}));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kIters; ++i) shared.Get().Increment();
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(CountSeries(family, {}), 1u);
    ASSERT_EQ(ValueOf(family, {{"k", "shared"}}), kThreads * kIters);
    shared.Release();
    ASSERT_EQ(CountSeries(family, {}), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace metrics
