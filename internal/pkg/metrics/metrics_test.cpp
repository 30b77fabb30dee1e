#include "internal/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"

namespace metrics {
namespace {

struct FamilyCase {
  Collector* collector;
  std::string name;
  MetricType type;
  std::string help;
  std::vector<std::string> labels;
  std::vector<double> bounds;
};

std::vector<FamilyCase> Families() {
  return {
      {&GrpcServerPanicRecoveryCount(), "grpc_server_panic_recovery_count", MetricType::Counter,
       "show grpc server panic recovery count", {"method", "panic"}, {}},
      {&RequestProcessingTimeMs(), "mixhall_request_processing_time_ms", MetricType::Histogram,
       "Histogram of response time for handler in mseconds", {"request"},
       {1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000}},
      {&EventsCount(), "mixhall_events_count", MetricType::Gauge, "show events info",
       {"event_id", "organization"}, {}},
      {&InterconnectCount(), "mixhall_interconnect_count", MetricType::Gauge,
       "show mixhall_interconnect_count", {"event_id", "organization"}, {}},
      {&SpeechRecordsOnline(), "mixhall_speech_records_online", MetricType::Gauge,
       "provides speech records info", {"event_id", "org_id"}, {}},
      {&SpeechRecordsTotal(), "mixhall_speech_records_total", MetricType::Counter,
       "provides counter for speech records", {"org_id", "end_err"}, {}},
      {&MicOnline(), "mixhall_mic_online", MetricType::Gauge, "show mic count online",
       {"event_id", "org_id"}, {}},
      {&ProcessingLatencyUs(), "mixhall_processing_latency_us", MetricType::Histogram,
       "show mixhall processing latency microseconds", {"event_id", "org_id"},
       {5, 100, 1000, 3000, 5000, 10000, 20000, 30000, 50000}},
      {&JitterDelayMs(), "mixhall_jitter_delay_ms", MetricType::Histogram, "show mixhall jitter",
       {"track_id", "event_id", "user_id"}, {10, 50, 100, 200, 300, 400, 500, 700, 1000, 2000}},
  };
}

// Every test starts from families without series; the collectors are process-wide.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    GrpcServerPanicRecoveryCount().Reset();
    RequestProcessingTimeMs().Reset();
    EventsCount().Reset();
    InterconnectCount().Reset();
    SpeechRecordsOnline().Reset();
    SpeechRecordsTotal().Reset();
    MicOnline().Reset();
    ProcessingLatencyUs().Reset();
    JitterDelayMs().Reset();
  }

  static std::string Text() {
    Registry r;
    EXPECT_TRUE(RegisterMetrics(r).ok());
    return r.ExpositionText();
  }
};

TEST_F(Metrics, FamiliesHaveTheirNamesKindsHelpLabelsAndBuckets) {
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.name);
    const auto descs = f.collector->Describe();
    ASSERT_EQ(descs.size(), 1u);
    EXPECT_EQ(descs[0].name, f.name);
    EXPECT_EQ(descs[0].type, f.type);
    EXPECT_EQ(descs[0].help, f.help);
    EXPECT_EQ(descs[0].labelNames, f.labels);
    if (f.type == MetricType::Histogram) {
      EXPECT_EQ(static_cast<HistogramVec*>(f.collector)->Bounds(), f.bounds);
    }
  }
}

TEST_F(Metrics, RegisterInFixedOrderAndStopAtFirstFailure) {
  {
    Registry r;
    ASSERT_TRUE(RegisterMetrics(r).ok());
    EXPECT_EQ(RegisterMetrics(r).Text(), "duplicate metrics collector registration attempted");
  }
  // A registry that already holds the fifth family: the first four go in, the rest do not.
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<GaugeVec>("mixhall_speech_records_online", "x",
                                                    std::vector<std::string>{}))
                  .ok());
  EXPECT_EQ(RegisterMetrics(r).Text(), "duplicate metrics collector registration attempted");
  const std::vector<std::string> registeredBefore = {
      "mixhall_request_processing_time_ms", "mixhall_events_count", "mixhall_interconnect_count"};
  const std::vector<std::string> notRegistered = {
      "mixhall_speech_records_total", "mixhall_mic_online", "mixhall_processing_latency_us",
      "mixhall_jitter_delay_ms", "grpc_server_panic_recovery_count"};
  for (const auto& n : registeredBefore) {
    EXPECT_TRUE(r.Register(std::make_shared<GaugeVec>(n, "x", std::vector<std::string>{})))
        << n << " should already be registered";
  }
  for (const auto& n : notRegistered) {
    EXPECT_TRUE(r.Register(std::make_shared<GaugeVec>(n, "x", std::vector<std::string>{})).ok())
        << n << " should not be registered";
  }
}

TEST_F(Metrics, FamilyIsListedOnlyOnceItHasASeries) {
  EXPECT_EQ(Text(), "");
  IncMicOnline("e1", "org");
  EXPECT_EQ(Text(),
            "# HELP mixhall_mic_online show mic count online\n"
            "# TYPE mixhall_mic_online gauge\n"
            "mixhall_mic_online{event_id=\"e1\",org_id=\"org\"} 1\n");
  EXPECT_TRUE(MicOnline().Delete({{"event_id", "e1"}, {"org_id", "org"}}));
  EXPECT_EQ(Text(), "");
}

TEST_F(Metrics, RequestTimeOfWholeMillisecondsFillsBucketsFromItsBoundUp) {
  // A call of 3.7 ms is reported as 3 whole milliseconds by the server.
  SetRequestTime("LaunchEvent", 3);
  SetRequestTime("LaunchEvent", 5);
  SetRequestTime("Health", 20000);
  const auto d = RequestProcessingTimeMs().WithLabelValues({"LaunchEvent"})->Snapshot();
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.sum, 8);
  ASSERT_EQ(d.buckets.size(), 10u);
  EXPECT_EQ(d.buckets[0].cumulativeCount, 0u);  // le 1
  for (std::size_t i = 1; i < d.buckets.size(); ++i) EXPECT_EQ(d.buckets[i].cumulativeCount, 2u);
  const auto health = RequestProcessingTimeMs().WithLabelValues({"Health"})->Snapshot();
  EXPECT_EQ(health.buckets.back().cumulativeCount, 0u);
  EXPECT_EQ(health.count, 1u);
}

TEST_F(Metrics, GaugeSettersMoveTheirOwnSeries) {
  struct Case {
    const char* name;
    void (*inc)(std::string_view, std::string_view);
    void (*dec)(std::string_view, std::string_view);
    GaugeVec& vec;
  };
  const std::vector<Case> cases = {
      {"users", IncUserInEvent, DecUserInEvent, EventsCount()},
      {"interconnects", IncInterconnectCount, DecInterconnectCount, InterconnectCount()},
      {"mics", IncMicOnline, DecMicOnline, MicOnline()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inc("e1", "org");
    c.inc("e1", "org");
    c.inc("e2", "org");
    c.dec("e1", "org");
    EXPECT_EQ(c.vec.WithLabelValues({"e1", "org"})->Value(), 1);
    EXPECT_EQ(c.vec.WithLabelValues({"e2", "org"})->Value(), 1);
    EXPECT_EQ(c.vec.Size(), 2u);
  }
  // Each setter touched only its own family.
  IncSpeechRecordsOnline("e3", "org");
  EXPECT_EQ(SpeechRecordsOnline().Size(), 1u);
  EXPECT_EQ(SpeechRecordsOnline().WithLabelValues({"e3", "org"})->Value(), 1);
  EXPECT_EQ(EventsCount().Size(), 2u);
}

TEST_F(Metrics, SpeechRecordsCountUnderEndError) {
  IncSpeechRecordsCount("org", customErrors::Error());
  IncSpeechRecordsCount("org", customErrors::Wrap(customErrors::ErrS3, "upload"));
  IncSpeechRecordsCount("org", customErrors::Error());
  EXPECT_EQ(SpeechRecordsTotal().WithLabelValues({"org", ""})->Value(), 2);
  EXPECT_EQ(SpeechRecordsTotal().WithLabelValues({"org", "upload: s3 error"})->Value(), 1);
  EXPECT_EQ(Text(),
            "# HELP mixhall_speech_records_total provides counter for speech records\n"
            "# TYPE mixhall_speech_records_total counter\n"
            "mixhall_speech_records_total{end_err=\"\",org_id=\"org\"} 2\n"
            "mixhall_speech_records_total{end_err=\"upload: s3 error\",org_id=\"org\"} 1\n");
}

TEST_F(Metrics, EmptyOrganizationIsAnEmptyLabel) {
  IncUserInEvent("e1", "");
  EXPECT_NE(Text().find("mixhall_events_count{event_id=\"e1\",organization=\"\"} 1\n"), std::string::npos);
}

TEST_F(Metrics, LatencyAndJitterObservations) {
  SetAudioProcessingLatency(4000, "e1", "org");
  SetAudioProcessingLatency(60000, "e1", "org");
  SetAudioJitter(60, "track-1", "e1", "u1");
  const auto lat = ProcessingLatencyUs().WithLabelValues({"e1", "org"})->Snapshot();
  EXPECT_EQ(lat.count, 2u);
  EXPECT_EQ(lat.sum, 64000);
  EXPECT_EQ(lat.buckets[3].cumulativeCount, 0u);  // le 3000
  EXPECT_EQ(lat.buckets[4].cumulativeCount, 1u);  // le 5000
  EXPECT_EQ(lat.buckets.back().cumulativeCount, 1u);

  const std::string text = Text();
  EXPECT_NE(text.find("mixhall_jitter_delay_ms_bucket{event_id=\"e1\",track_id=\"track-1\",user_id=\"u1\",le=\"50\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("mixhall_jitter_delay_ms_bucket{event_id=\"e1\",track_id=\"track-1\",user_id=\"u1\",le=\"100\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("mixhall_jitter_delay_ms_sum{event_id=\"e1\",track_id=\"track-1\",user_id=\"u1\"} 60\n"),
            std::string::npos);

  // The hub's latency loop removes its event's series by partial match.
  SetAudioProcessingLatency(1, "e2", "org");
  const std::string_view event = "e1";
  const std::string org = "org";
  EXPECT_EQ(ProcessingLatencyUs().DeletePartialMatch({{"event_id", event}, {"org_id", org}}), 1);
  EXPECT_EQ(ProcessingLatencyUs().Size(), 1u);
}

}  // namespace
}  // namespace metrics
