#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/pkg/metrics/registry.h"
#include "internal/pkg/metrics/vec.h"

namespace metrics {
namespace {

std::string Render(const std::vector<MetricFamily>& families) {
  std::string out;
  WriteText(out, families);
  return out;
}

Metric Sample(std::vector<LabelPair> labels, double v) {
  Metric m;
  m.labels = std::move(labels);
  m.value = v;
  return m;
}

TEST(WriteText, CounterAndGaugeLines) {
  const std::vector<MetricFamily> families = {
      {"requests_total", "Requests served.", MetricType::Counter,
       {Sample({{"code", "200"}, {"method", "get"}}, 3), Sample({}, 0.25)}},
      {"temperature", "Now.", MetricType::Gauge, {Sample({{"room", "a"}}, -1.5)}},
  };
  EXPECT_EQ(Render(families),
            "# HELP requests_total Requests served.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",method=\"get\"} 3\n"
            "requests_total 0.25\n"
            "# HELP temperature Now.\n"
            "# TYPE temperature gauge\n"
            "temperature{room=\"a\"} -1.5\n");
}

TEST(WriteText, HistogramHasCumulativeBucketsInfSumAndCount) {
  Metric m;
  m.labels = {{"request", "LaunchEvent"}};
  m.buckets = {{1, 0}, {5, 2}, {10, 3}};
  m.sampleCount = 4;
  m.sampleSum = 20.5;
  EXPECT_EQ(Render({{"t_ms", "Time.", MetricType::Histogram, {m}}}),
            "# HELP t_ms Time.\n"
            "# TYPE t_ms histogram\n"
            "t_ms_bucket{request=\"LaunchEvent\",le=\"1\"} 0\n"
            "t_ms_bucket{request=\"LaunchEvent\",le=\"5\"} 2\n"
            "t_ms_bucket{request=\"LaunchEvent\",le=\"10\"} 3\n"
            "t_ms_bucket{request=\"LaunchEvent\",le=\"+Inf\"} 4\n"
            "t_ms_sum{request=\"LaunchEvent\"} 20.5\n"
            "t_ms_count{request=\"LaunchEvent\"} 4\n");

  Metric bare;
  bare.buckets = {{0.5, 1}};
  bare.sampleCount = 1;
  bare.sampleSum = 0.5;
  EXPECT_EQ(Render({{"h", "H.", MetricType::Histogram, {bare}}}),
            "# HELP h H.\n# TYPE h histogram\n"
            "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n");
}

TEST(WriteText, EscapesLabelValuesAndHelp) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", "abc"},
      {"backslash", "a\\b", "a\\\\b"},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"newline", "a\nb", "a\\nb"},
      {"panic text with all three", "bad \"x\"\\\n", "bad \\\"x\\\"\\\\\\n"},
      {"valid utf-8 kept", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {"stray byte replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence replaced", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong replaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate replaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render({{"g", "G.", MetricType::Gauge, {Sample({{"l", c.value}}, 1)}}}),
              "# HELP g G.\n# TYPE g gauge\ng{l=\"" + c.want + "\"} 1\n");
  }
  // Help keeps quotes but escapes backslash and newline.
  EXPECT_EQ(Render({{"g", "a \"b\" \\ c\nd", MetricType::Gauge, {Sample({}, 1)}}}),
            "# HELP g a \"b\" \\\\ c\\nd\n# TYPE g gauge\ng 1\n");
}

TEST(WriteText, Values) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {3, "3"},
      {3.7, "3.7"},
      {-0.001, "-0.001"},
      {1e6, "1000000"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Render({{"g", "G.", MetricType::Gauge, {Sample({}, c.v)}}}),
              std::string("# HELP g G.\n# TYPE g gauge\ng ") + c.want + "\n");
  }
}

TEST(WriteText, FamilyWithoutSeriesIsLeftOut) {
  EXPECT_EQ(Render({{"empty", "E.", MetricType::Counter, {}}}), "");
}

class ListCollector : public Collector {
 public:
  explicit ListCollector(std::vector<Desc> d) : descs_(std::move(d)) {}
  std::vector<Desc> Describe() const override { return descs_; }
  void Collect(std::vector<MetricFamily>&) const override {}

 private:
  std::vector<Desc> descs_;
};

TEST(Registry, RejectsInvalidAndDuplicateDescriptions) {
  struct Case {
    const char* name;
    Desc desc;
    std::string wantErr;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", {"ok_name:sub", "h", MetricType::Gauge, {"a", "b_2"}}, ""},
      {"empty name", {"", "h", MetricType::Gauge, {}}, "\"\" is not a valid metric name"},
      {"leading digit", {"1abc", "h", MetricType::Gauge, {}}, "\"1abc\" is not a valid metric name"},
      {"dash in name", {"a-b", "h", MetricType::Gauge, {}}, "\"a-b\" is not a valid metric name"},
      {"reserved label", {"x1", "h", MetricType::Gauge, {"__name"}},
       "\"__name\" is not a valid label name for metric \"x1\""},
      {"colon in label", {"x2", "h", MetricType::Gauge, {"a:b"}},
       "\"a:b\" is not a valid label name for metric \"x2\""},
      {"le on histogram", {"x3", "h", MetricType::Histogram, {"le"}},
       "\"le\" is not a valid label name for metric \"x3\""},
      {"le on gauge is fine", {"x4", "h", MetricType::Gauge, {"le"}}, ""},
      {"duplicate label", {"x5", "h", MetricType::Gauge, {"a", "a"}},
       "duplicate label name \"a\" for metric \"x5\""},
      {"same name again", {"ok_name:sub", "h", MetricType::Counter, {}},
       "duplicate metrics collector registration attempted"},
  };
  Registry r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = r.Register(std::make_shared<ListCollector>(std::vector<Desc>{c.desc}));
    EXPECT_EQ(err.Text(), c.wantErr);
  }
  // A collector whose second family clashes is refused whole.
  auto two = std::make_shared<ListCollector>(std::vector<Desc>{
      {"fresh", "h", MetricType::Gauge, {}}, {"x4", "h", MetricType::Gauge, {}}});
  EXPECT_TRUE(r.Register(two));
  EXPECT_TRUE(r.Register(std::make_shared<ListCollector>(std::vector<Desc>{{"fresh", "h", MetricType::Gauge, {}}})).ok());
}

TEST(Registry, GatherSortsFamiliesAndSeriesAndUnregisterFreesTheName) {
  Registry r;
  auto zeta = std::make_shared<GaugeVec>("zeta", "Z.", std::vector<std::string>{"k"});
  auto alpha = std::make_shared<CounterVec>("alpha_total", "A.", std::vector<std::string>{"k"});
  auto idle = std::make_shared<GaugeVec>("idle", "I.", std::vector<std::string>{"k"});
  ASSERT_TRUE(r.Register(zeta).ok());
  ASSERT_TRUE(r.Register(alpha).ok());
  ASSERT_TRUE(r.Register(idle).ok());
  zeta->WithLabelValues({"b"})->Set(2);
  zeta->WithLabelValues({"a"})->Set(1);
  alpha->WithLabelValues({"x"})->Inc();
  EXPECT_EQ(r.ExpositionText(),
            "# HELP alpha_total A.\n# TYPE alpha_total counter\nalpha_total{k=\"x\"} 1\n"
            "# HELP zeta Z.\n# TYPE zeta gauge\nzeta{k=\"a\"} 1\nzeta{k=\"b\"} 2\n");

  EXPECT_TRUE(r.Unregister(zeta.get()));
  EXPECT_FALSE(r.Unregister(zeta.get()));
  EXPECT_EQ(r.ExpositionText().find("zeta"), std::string::npos);
  EXPECT_TRUE(r.Register(zeta).ok());
}

// Values that differ only in bytes that are not UTF-8 would print as one series twice after
// replacement, and a scraper drops such a scrape: they are merged into one series.
TEST(Registry, ValuesAlikeOnceReplacedMergeIntoOneSeries) {
  Registry r;
  auto g = std::make_shared<GaugeVec>("g", "G.", std::vector<std::string>{"k", "o"});
  auto c = std::make_shared<CounterVec>("c_total", "C.", std::vector<std::string>{"k"});
  auto h = std::make_shared<HistogramVec>("h", "H.", std::vector<std::string>{"k"}, std::vector<double>{1});
  ASSERT_TRUE(r.Register(g).ok());
  ASSERT_TRUE(r.Register(c).ok());
  ASSERT_TRUE(r.Register(h).ok());
  g->WithLabelValues({"a\xFF", "x"})->Set(1);
  g->WithLabelValues({"a\xFE", "x"})->Set(2);
  g->WithLabelValues({"a\xEF\xBF\xBD", "x"})->Set(4);  // already the replacement character
  g->WithLabelValues({"a\xFF", "y"})->Set(8);          // another series: its other label differs
  g->WithLabelValues({"b", "x"})->Set(16);
  c->WithLabelValues({"\xC0"})->Add(1);
  c->WithLabelValues({"\xC1"})->Add(2);
  h->WithLabelValues({"\xFF"})->Observe(0.5);
  h->WithLabelValues({"\xFE"})->Observe(3);
  EXPECT_EQ(r.ExpositionText(),
            "# HELP c_total C.\n# TYPE c_total counter\nc_total{k=\"\xEF\xBF\xBD\"} 3\n"
            "# HELP g G.\n# TYPE g gauge\n"
            "g{k=\"a\xEF\xBF\xBD\",o=\"x\"} 7\ng{k=\"a\xEF\xBF\xBD\",o=\"y\"} 8\ng{k=\"b\",o=\"x\"} 16\n"
            "# HELP h H.\n# TYPE h histogram\n"
            "h_bucket{k=\"\xEF\xBF\xBD\",le=\"1\"} 1\nh_bucket{k=\"\xEF\xBF\xBD\",le=\"+Inf\"} 2\n"
            "h_sum{k=\"\xEF\xBF\xBD\"} 3.5\nh_count{k=\"\xEF\xBF\xBD\"} 2\n");
}

TEST(Registry, DefaultRegistryCarriesProcessMetrics) {
  const std::string text = DefaultRegistry().ExpositionText();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
}  // namespace metrics
