#include "internal/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <prometheus/summary.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics_testkit.h"

namespace metrics {
namespace {

using testkit::FindSeries;

// The families are process-wide and the lookup-counted series are never removed: every case
// uses label values of its own.
std::string Unique(const std::string& what) {
  return what + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The exposition's lines that carry the label pair, sorted: the library lists a family's
// series in no fixed order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& pair) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(pair) != std::string::npos) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Families, HaveTheirNamesKindsHelpLabelsAndBuckets) {
  const std::string ev = Unique("ev");
  const std::string requestName = Unique("Call");
  RequestTime call(requestName.c_str());
  EventSeries hub(ev, "org");
  auto jitter = JitterSeries("track-1", ev, "user-1");
  auto speech = SpeechRecordsOnlineSeries(ev, "org");
  struct Case {
    const prometheus::Collectable& family;
    std::function<void()> makeSeries;  // through the path its owner takes
    std::string name;
    prometheus::MetricType type;
    std::string help;
    std::set<std::string> labels;
    std::vector<double> bounds;
  };
  const std::string panic = Unique("panic");
  const std::vector<Case> cases = {
      {GrpcServerPanicRecoveryCount(),
       [&] { GrpcServerPanicRecoveryCount().Add(LabelsOf({{"method", "/m"}, {"panic", panic}})).Increment(); },
       "grpc_server_panic_recovery_count", prometheus::MetricType::Counter, "show grpc server panic recovery count",
       {"method", "panic"}, {}},
      {RequestProcessingTimeMs(), [&] { call.Observe(1); }, "mixhall_request_processing_time_ms",
       prometheus::MetricType::Histogram, "Histogram of response time for handler in mseconds", {"request"},
       {1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000}},
      {EventsCount(), [&] { hub.IncUserInEvent(); }, "mixhall_events_count", prometheus::MetricType::Gauge,
       "show events info", {"event_id", "organization"}, {}},
      {InterconnectCount(), [&] { hub.IncInterconnectCount(); }, "mixhall_interconnect_count",
       prometheus::MetricType::Gauge, "show mixhall_interconnect_count", {"event_id", "organization"}, {}},
      {SpeechRecordsOnline(), [&] { speech.Get().Increment(); }, "mixhall_speech_records_online",
       prometheus::MetricType::Gauge, "provides speech records info", {"event_id", "org_id"}, {}},
      {SpeechRecordsTotal(), [&] { IncSpeechRecordsCount(ev, {}); }, "mixhall_speech_records_total",
       prometheus::MetricType::Counter, "provides counter for speech records", {"org_id", "end_err"}, {}},
      {MicOnline(), [&] { hub.IncMicOnline(); }, "mixhall_mic_online", prometheus::MetricType::Gauge,
       "show mic count online", {"event_id", "org_id"}, {}},
      {ProcessingLatencyUs(), [&] { hub.SetAudioProcessingLatency(1); }, "mixhall_processing_latency_us",
       prometheus::MetricType::Histogram, "show mixhall processing latency microseconds", {"event_id", "org_id"},
       {5, 100, 1000, 3000, 5000, 10000, 20000, 30000, 50000}},
      {JitterDelayMs(), [&] { jitter.Get().Observe(1); }, "mixhall_jitter_delay_ms",
       prometheus::MetricType::Histogram, "show mixhall jitter", {"track_id", "event_id", "user_id"},
       {10, 50, 100, 200, 300, 400, 500, 700, 1000, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.makeSeries();
    const auto families = c.family.Collect();
    ASSERT_EQ(families.size(), 1u);
    const auto& f = families[0];
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.help, c.help);
    ASSERT_FALSE(f.metric.empty());
    for (const auto& m : f.metric) {
      std::set<std::string> names;
      for (const auto& l : m.label) names.insert(l.name);
      EXPECT_EQ(names, c.labels);
      std::vector<double> bounds;
      for (const auto& b : m.histogram.bucket) bounds.push_back(b.upper_bound);
      if (!bounds.empty() && std::isinf(bounds.back())) bounds.pop_back();  // the implicit +Inf
      EXPECT_EQ(bounds, c.bounds);
    }
  }
  hub.Release();
}

// A registry where each family can be told apart: building one of another kind under a
// registered name fails.
bool Registered(Registry& r, const std::string& name) {
  try {
    prometheus::BuildSummary().Name(name).Help("x").Register(r);
    return false;
  } catch (const std::invalid_argument&) {
    return true;
  }
}

TEST(RegisterMetrics, InFixedOrderStoppingAtTheFirstFailure) {
  Registry r;
  // A name held by a family of another kind: the first four go in, the rest do not.
  prometheus::BuildCounter().Name("mixhall_speech_records_online").Help("x").Register(r);
  EXPECT_EQ(RegisterMetrics(r).Text(),
            "register mixhall_speech_records_online: Family name already exists with different type");
  for (const char* n : {"mixhall_request_processing_time_ms", "mixhall_events_count", "mixhall_interconnect_count"})
    EXPECT_TRUE(Registered(r, n)) << n << " should be registered";
  for (const char* n : {"mixhall_speech_records_total", "mixhall_mic_online", "mixhall_processing_latency_us",
                        "mixhall_jitter_delay_ms", "grpc_server_panic_recovery_count"})
    EXPECT_FALSE(Registered(r, n)) << n << " should not be registered";

  // On the default registry they are the families the owners update, however often.
  EXPECT_TRUE(RegisterMetrics().ok());
  EXPECT_TRUE(RegisterMetrics().ok());
  EventSeries hub(Unique("ev"), "org");
  hub.IncUserInEvent();
  EXPECT_EQ(LinesWith(ExpositionText(DefaultRegistry()), "event_id=\"" + Unique("ev") + "\"").size(), 1u);
  hub.Release();
}

TEST(Exposition, FamilyIsListedOnlyWhileItHasASeries) {
  // A registry of families without series shows none of them, only the process's metrics.
  Registry fresh;
  ASSERT_TRUE(RegisterMetrics(fresh).ok());
  const std::string empty = ExpositionText(fresh);
  EXPECT_EQ(empty.find("mixhall_"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("grpc_"), std::string::npos) << empty;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_NE(empty.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(empty.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

  const std::string ev = Unique("ev");
  const std::string pair = "event_id=\"" + ev + "\"";
  EventSeries hub(ev, "org");
  EXPECT_TRUE(LinesWith(ExpositionText(DefaultRegistry()), pair).empty());
  hub.IncMicOnline();
  const std::string text = ExpositionText(DefaultRegistry());
  EXPECT_EQ(LinesWith(text, pair), std::vector<std::string>{"mixhall_mic_online{" + pair + ",org_id=\"org\"} 1"});
  EXPECT_NE(text.find("# HELP mixhall_mic_online show mic count online\n# TYPE mixhall_mic_online gauge\n"),
            std::string::npos);
  hub.Release();
  EXPECT_TRUE(LinesWith(ExpositionText(DefaultRegistry()), pair).empty());
}

TEST(RequestTime, WholeMillisecondsFillBucketsFromTheirBoundUp) {
  const std::string launch = Unique("LaunchEvent"), health = Unique("Health");
  RequestTime t(launch.c_str());
  // A call of 3.7 ms is reported as 3 whole milliseconds by the server.
  t.Observe(3);
  t.Observe(5);
  RequestTime(health.c_str()).Observe(20000);
  // Another holder of the method (a second server in the process) adds to the same series.
  RequestTime(launch.c_str()).Observe(1);

  const auto s = FindSeries(RequestProcessingTimeMs(), {{"request", launch}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->histogram.sample_count, 3u);
  EXPECT_EQ(s->histogram.sample_sum, 9);
  ASSERT_EQ(s->histogram.bucket.size(), 11u);
  EXPECT_EQ(s->histogram.bucket[0].cumulative_count, 1u);  // le 1
  for (std::size_t i = 1; i < s->histogram.bucket.size(); ++i) EXPECT_EQ(s->histogram.bucket[i].cumulative_count, 3u);
  const auto h = FindSeries(RequestProcessingTimeMs(), {{"request", health}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->histogram.bucket[9].cumulative_count, 0u);  // le 10000
  EXPECT_EQ(h->histogram.bucket[10].cumulative_count, 1u);  // +Inf
}

TEST(EventSeries, EachSetterMovesItsOwnSeriesAndReleaseRemovesThemAll) {
  struct Case {
    const char* name;
    void (EventSeries::*inc)();
    void (EventSeries::*dec)();
    const prometheus::Family<Gauge>& family;
    const char* orgLabel;
  };
  const std::vector<Case> cases = {
      {"users", &EventSeries::IncUserInEvent, &EventSeries::DecUserInEvent, EventsCount(), "organization"},
      {"interconnects", &EventSeries::IncInterconnectCount, &EventSeries::DecInterconnectCount, InterconnectCount(),
       "organization"},
      {"mics", &EventSeries::IncMicOnline, &EventSeries::DecMicOnline, MicOnline(), "org_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e1 = Unique(std::string("e1-") + c.name), e2 = Unique(std::string("e2-") + c.name);
    EventSeries one(e1, "org"), two(e2, "org");
    (one.*c.inc)();
    (one.*c.inc)();
    (two.*c.inc)();
    (one.*c.dec)();
    const auto s1 = FindSeries(c.family, {{"event_id", e1}, {c.orgLabel, "org"}});
    const auto s2 = FindSeries(c.family, {{"event_id", e2}, {c.orgLabel, "org"}});
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->gauge.value, 1);
    EXPECT_EQ(s2->gauge.value, 1);
    // Each setter touched only its own family.
    for (const auto& other : cases) {
      if (&other.family == &c.family) continue;
      EXPECT_FALSE(FindSeries(other.family, {{"event_id", e1}}));
    }
    EXPECT_FALSE(FindSeries(ProcessingLatencyUs(), {{"event_id", e1}}));
    one.SetAudioProcessingLatency(10);
    one.Release();
    for (const auto& f : cases) EXPECT_FALSE(FindSeries(f.family, {{"event_id", e1}}));
    EXPECT_FALSE(FindSeries(ProcessingLatencyUs(), {{"event_id", e1}}));
    EXPECT_TRUE(FindSeries(c.family, {{"event_id", e2}}));
    two.Release();
    EXPECT_FALSE(FindSeries(c.family, {{"event_id", e2}}));
  }
}

TEST(SpeechRecords, FinishedCountUnderTheirEndErrorAndOnlineWhileRunning) {
  const std::string org = Unique("org");
  IncSpeechRecordsCount(org, customErrors::Error());
  IncSpeechRecordsCount(org, customErrors::Wrap(customErrors::ErrS3, "upload"));
  IncSpeechRecordsCount(org, customErrors::Error());
  const auto clean = FindSeries(SpeechRecordsTotal(), {{"org_id", org}, {"end_err", ""}});
  const auto failed = FindSeries(SpeechRecordsTotal(), {{"org_id", org}, {"end_err", "upload: s3 error"}});
  ASSERT_TRUE(clean && failed);
  EXPECT_EQ(clean->counter.value, 2);
  EXPECT_EQ(failed->counter.value, 1);
  EXPECT_EQ(LinesWith(ExpositionText(DefaultRegistry()), "org_id=\"" + org + "\""),
            (std::vector<std::string>{
                "mixhall_speech_records_total{end_err=\"\",org_id=\"" + org + "\"} 2",
                "mixhall_speech_records_total{end_err=\"upload: s3 error\",org_id=\"" + org + "\"} 1"}));

  auto onlineValue = [&]() -> std::optional<double> {
    auto s = FindSeries(SpeechRecordsOnline(), {{"event_id", Unique("ev")}, {"org_id", org}});
    return s ? std::optional<double>(s->gauge.value) : std::nullopt;
  };
  auto online = SpeechRecordsOnlineSeries(Unique("ev"), org);
  online.Get().Increment();
  EXPECT_EQ(onlineValue(), 1);
  online.Release();
  EXPECT_EQ(onlineValue(), std::nullopt);
  // The recorder's next record counts again.
  online.Get().Increment();
  EXPECT_EQ(onlineValue(), 1);
  online.Release();
}

TEST(Labels, EmptyOrganizationIsAnEmptyLabel) {
  const std::string ev = Unique("ev");
  EventSeries hub(ev, "");
  hub.IncUserInEvent();
  EXPECT_EQ(LinesWith(ExpositionText(DefaultRegistry()), "event_id=\"" + ev + "\""),
            std::vector<std::string>{"mixhall_events_count{event_id=\"" + ev + "\",organization=\"\"} 1"});
  hub.Release();
}

// Values from outside (error texts, panics, configuration) go out escaped and as valid UTF-8;
// values alike once their invalid bytes are replaced count as one series.
TEST(Labels, ValuesAreEscapedAndMadeValidUtf8) {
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
    const std::string org = Unique(c.name);
    IncSpeechRecordsCount(org, customErrors::Error::New(c.value));
    EXPECT_EQ(LinesWith(ExpositionText(DefaultRegistry()), "org_id=\"" + org + "\""),
              std::vector<std::string>{"mixhall_speech_records_total{end_err=\"" + c.want + "\",org_id=\"" + org +
                                       "\"} 1"});
  }
  const std::string ev = Unique("ev");
  EventSeries a(ev, "a\xFF"), b(ev, "a\xFE"), c(ev, "a\xEF\xBF\xBD");
  a.IncUserInEvent();
  b.IncUserInEvent();
  c.IncUserInEvent();
  EXPECT_EQ(LinesWith(ExpositionText(DefaultRegistry()), "event_id=\"" + ev + "\""),
            std::vector<std::string>{"mixhall_events_count{event_id=\"" + ev + "\",organization=\"a\xEF\xBF\xBD\"} 3"});
  a.Release();
  b.Release();
  c.Release();
}

TEST(Histograms, LatencyAndJitterObservations) {
  const std::string ev = Unique("ev");
  EventSeries hub(ev, "org");
  hub.SetAudioProcessingLatency(4000);
  hub.SetAudioProcessingLatency(60000);
  const auto lat = FindSeries(ProcessingLatencyUs(), {{"event_id", ev}});
  ASSERT_TRUE(lat);
  EXPECT_EQ(lat->histogram.sample_count, 2u);
  EXPECT_EQ(lat->histogram.sample_sum, 64000);
  EXPECT_EQ(lat->histogram.bucket[3].cumulative_count, 0u);  // le 3000
  EXPECT_EQ(lat->histogram.bucket[4].cumulative_count, 1u);  // le 5000
  EXPECT_EQ(lat->histogram.bucket[8].cumulative_count, 1u);  // le 50000
  hub.Release();

  auto jitter = JitterSeries("track-1", ev, "u1");
  jitter.Get().Observe(60);
  const std::string text = ExpositionText(DefaultRegistry());
  const std::string labels = "event_id=\"" + ev + "\",track_id=\"track-1\",user_id=\"u1\"";
  for (const std::string& line : {"mixhall_jitter_delay_ms_bucket{" + labels + ",le=\"50\"} 0\n",
                                 "mixhall_jitter_delay_ms_bucket{" + labels + ",le=\"100\"} 1\n",
                                 "mixhall_jitter_delay_ms_bucket{" + labels + ",le=\"+Inf\"} 1\n",
                                 "mixhall_jitter_delay_ms_sum{" + labels + "} 60\n",
                                 "mixhall_jitter_delay_ms_count{" + labels + "} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  jitter.Release();
  EXPECT_FALSE(FindSeries(JitterDelayMs(), {{"event_id", ev}}));
}

}  // namespace
}  // namespace metrics
