/*
 * Tests the label vectors and their series types. It checks that one tuple of label values maps to
 * one series, how wrong label sets fail, what each deletion removes, that handles outlive
 * deletion, and that exported labels are sorted by name. It also covers counter and gauge
 * arithmetic, histogram bucketing, and that concurrent lookups, updates, deletions and collection
 * lose no count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/pkg/metrics/vec.h"

namespace metrics {
namespace {

// MetricVec::Collect appends its family even when it has no series, so callers may index [0].
std::vector<MetricFamily> Collect(const Collector& c) {
  std::vector<MetricFamily> out;
  c.Collect(out);
  return out;
}

TEST(MetricVec, SameLabelValuesGiveTheSameSeries) {
  GaugeVec g("g", "G.", {"a", "b"});
  auto s = g.WithLabelValues({"x", "y"});
  EXPECT_EQ(g.WithLabelValues({"x", "y"}).get(), s.get());
  // Map order does not matter, since the values are read in the vector's declared label order.
  EXPECT_EQ(g.With({{"b", "y"}, {"a", "x"}}).get(), s.get());
  // Values are positional and the boundary between them counts.
  EXPECT_NE(g.WithLabelValues({"y", "x"}).get(), s.get());
  EXPECT_NE(g.WithLabelValues({"xy", ""}).get(), g.WithLabelValues({"x", "y"}).get());
  EXPECT_NE(g.WithLabelValues({"", "xy"}).get(), g.WithLabelValues({"xy", ""}).get());
  // Four distinct tuples were looked up: (x, y), (y, x), (xy, empty) and (empty, xy).
  EXPECT_EQ(g.Size(), 4u);
}

TEST(MetricVec, WrongLabelsAreErrorsAndNeverExported) {
  CounterVec c("c_total", "C.", {"a", "b"});
  struct Case {
    const char* name;
    std::function<customErrors::Error()> call;
    std::string want;
  };
  // The unknown-name case passes the count check with two pairs and then fails on the missing b; a
  // single pair fails the count check first.
  const std::vector<Case> cases = {
      {"too few values", [&] { return c.GetMetricWithLabelValues(std::vector<std::string_view>{"x"}).error(); },
       "inconsistent label cardinality: expected 2 label values but got 1"},
      {"too many values",
       [&] { return c.GetMetricWithLabelValues(std::vector<std::string_view>{"x", "y", "z"}).error(); },
       "inconsistent label cardinality: expected 2 label values but got 3"},
      {"unknown label name", [&] { return c.GetMetricWith({{"a", "x"}, {"c", "y"}}).error(); },
       "label name \"b\" missing in label map"},
      {"missing label", [&] { return c.GetMetricWith({{"a", "x"}}).error(); },
       "inconsistent label cardinality: expected 2 label values but got 1"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(cs.call().Text(), cs.want);
  }
  // The convenience forms hand back a working, detached series.
  c.WithLabelValues({"only"})->Inc();
  c.With({{"a", "x"}})->Inc();
  // The detached series come from NewMetric and are never stored, so nothing is counted or
  // collected.
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_TRUE(Collect(c)[0].metrics.empty());
}

TEST(MetricVec, Deletion) {
  struct Case {
    const char* name;
    std::function<int(GaugeVec&)> remove;  // returns what the call reported
    int wantReported;
    std::vector<std::string> wantLeft;  // "event/org" of the series left
  };
  // An empty partial match has no pair that can fail, so it removes every series; an unknown name
  // returns 0 before the lock is taken.
  const std::vector<Case> cases = {
      {"exact label set", [](GaugeVec& g) { return g.Delete({{"event_id", "e1"}, {"org", "o1"}}) ? 1 : 0; }, 1,
       {"e1/o2", "e2/o1"}},
      {"exact values", [](GaugeVec& g) { return g.DeleteLabelValues({"e2", "o1"}) ? 1 : 0; }, 1,
       {"e1/o1", "e1/o2"}},
      {"absent series", [](GaugeVec& g) { return g.Delete({{"event_id", "e9"}, {"org", "o1"}}) ? 1 : 0; }, 0,
       {"e1/o1", "e1/o2", "e2/o1"}},
      {"partial label set is not an exact match", [](GaugeVec& g) { return g.Delete({{"event_id", "e1"}}) ? 1 : 0; },
       0, {"e1/o1", "e1/o2", "e2/o1"}},
      {"wrong label name", [](GaugeVec& g) { return g.Delete({{"event_id", "e1"}, {"x", "o1"}}) ? 1 : 0; }, 0,
       {"e1/o1", "e1/o2", "e2/o1"}},
      {"partial match on one label", [](GaugeVec& g) { return g.DeletePartialMatch({{"event_id", "e1"}}); }, 2,
       {"e2/o1"}},
      {"partial match on both labels",
       [](GaugeVec& g) { return g.DeletePartialMatch({{"event_id", "e1"}, {"org", "o2"}}); }, 1,
       {"e1/o1", "e2/o1"}},
      {"partial match on unknown label", [](GaugeVec& g) { return g.DeletePartialMatch({{"nope", "e1"}}); }, 0,
       {"e1/o1", "e1/o2", "e2/o1"}},
      {"partial match on nothing removes all", [](GaugeVec& g) { return g.DeletePartialMatch({}); }, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same three series, so wantLeft lists what one call leaves of
    // e1/o1, e1/o2 and e2/o1.
    GaugeVec g("g", "G.", {"event_id", "org"});
    g.WithLabelValues({"e1", "o1"})->Set(1);
    g.WithLabelValues({"e1", "o2"})->Set(2);
    g.WithLabelValues({"e2", "o1"})->Set(3);
    EXPECT_EQ(c.remove(g), c.wantReported);
    std::vector<std::string> left;
    auto fams = Collect(g);
    // Labels come sorted by name, so labels[0] is event_id and labels[1] is org.
    for (const auto& m : fams[0].metrics) left.push_back(m.labels[0].value + "/" + m.labels[1].value);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.wantLeft);
  }
}

TEST(MetricVec, HeldHandleSurvivesDeletionAndLaterLookupStartsAtZero) {
  GaugeVec g("g", "G.", {"a"});
  auto held = g.WithLabelValues({"x"});
  held->Set(5);
  // Deletion drops only the vector's shared_ptr; held keeps the gauge alive and still updatable.
  ASSERT_TRUE(g.DeleteLabelValues({"x"}));
  held->Inc();  // must not fault, and is no longer exported
  EXPECT_EQ(held->Value(), 6);
  EXPECT_EQ(g.Size(), 0u);
  auto fresh = g.WithLabelValues({"x"});
  EXPECT_NE(fresh.get(), held.get());
  EXPECT_EQ(fresh->Value(), 0);
}

TEST(MetricVec, ExportedLabelsAreSortedByName) {
  // The declared order is track_id, event_id, user_id, and the stable sort of their positions
  // gives 1, 0, 2.
  HistogramVec h("h", "H.", {"track_id", "event_id", "user_id"}, {1});
  h.WithLabelValues({"t", "e", "u"})->Observe(1);
  auto fams = Collect(h);
  ASSERT_EQ(fams[0].metrics.size(), 1u);
  const auto& l = fams[0].metrics[0].labels;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name + "=" + l[0].value, "event_id=e");
  EXPECT_EQ(l[1].name + "=" + l[1].value, "track_id=t");
  EXPECT_EQ(l[2].name + "=" + l[2].value, "user_id=u");
}

TEST(Counter, NeverDecreases) {
  Counter c;
  c.Inc();
  c.Add(2.5);
  c.Add(-10);
  // 1 + 2.5 = 3.5, and the -10 is ignored.
  EXPECT_EQ(c.Value(), 3.5);
}

TEST(Gauge, MovesBothWays) {
  Gauge g;
  g.Inc();
  g.Inc();
  g.Dec();
  g.Sub(3);
  // 1 + 1 - 1 - 3 = -2, then 7.25 + 0.75 = 8.
  EXPECT_EQ(g.Value(), -2);
  g.Set(7.25);
  g.Add(0.75);
  EXPECT_EQ(g.Value(), 8);
}

TEST(Histogram, BucketsAreInclusiveUpperBounds) {
  // The duplicate 5, the infinity and the NaN are dropped, and the rest is sorted.
  HistogramVec vec("h", "H.", {}, {10, 1, 5, 5, std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(vec.Bounds(), (std::vector<double>{1, 5, 10}));
  auto h = vec.WithLabelValues(std::initializer_list<std::string_view>{});
  for (double v : {0.0, 1.0, 1.0001, 5.0, 10.0, 11.0, -3.0}) h->Observe(v);
  const auto d = h->Snapshot();
  ASSERT_EQ(d.buckets.size(), 3u);
  EXPECT_EQ(d.buckets[0].cumulativeCount, 3u);  // -3, 0, 1
  EXPECT_EQ(d.buckets[1].cumulativeCount, 5u);  // + 1.0001, 5
  EXPECT_EQ(d.buckets[2].cumulativeCount, 6u);  // + 10
  EXPECT_EQ(d.count, 7u);                       // + 11 in +Inf
  // 0 + 1 + 1.0001 + 5 + 10 + 11 - 3 = 25.0001.
  EXPECT_DOUBLE_EQ(d.sum, 25.0001);
  h->Observe(std::nan(""));
  EXPECT_EQ(h->SampleCount(), 8u);
  // NaN lands only in the +Inf slot, so the count rises to 8 while the last finite bucket stays at
  // 6.
  EXPECT_EQ(h->Snapshot().buckets[2].cumulativeCount, 6u);
  EXPECT_TRUE(std::isnan(h->SampleSum()));
}

// Each thread updates one shared counter series and one of its own, and observes 0, 1 and 2 into a
// shared histogram. Every 1000 iterations it also deletes, recreates and collects a transient
// series while the other threads run.
TEST(MetricVec, ConcurrentUpdatesAndLookupsLoseNothing) {
  CounterVec c("c_total", "C.", {"k"});
  HistogramVec h("h", "H.", {"k"}, {1, 2});
  constexpr int kThreads = 4, kIters = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "t" + std::to_string(t);
      for (int i = 0; i < kIters; ++i) {
        c.WithLabelValues({"shared"})->Inc();
        c.WithLabelValues({own})->Add(0.5);
        h.WithLabelValues({"shared"})->Observe(i % 3);
        if (i % 1000 == 0) {
          c.DeleteLabelValues({"transient"});
          c.WithLabelValues({"transient"})->Inc();
          std::vector<MetricFamily> out;
          c.Collect(out);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 × 20000 = 80000 increments go to the shared series, and 20000 × 0.5 = 10000 to each thread's
  // own.
  EXPECT_EQ(c.WithLabelValues({"shared"})->Value(), kThreads * kIters);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(c.WithLabelValues({"t" + std::to_string(t)})->Value(), kIters * 0.5);
  }
  auto d = h.WithLabelValues({"shared"})->Snapshot();
  EXPECT_EQ(d.count, static_cast<std::uint64_t>(kThreads * kIters));
  // Every observed value is at most 2, the top bound, so the top bucket's cumulative count equals
  // the count.
  EXPECT_EQ(d.buckets[1].cumulativeCount, d.count);
}

}  // namespace
}  // namespace metrics
