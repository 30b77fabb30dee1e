#include "internal/pkg/metrics/metrics.h"

#include <memory>

namespace metrics {
namespace {

// Each family is created on first use and lives to process exit (never destroyed, so that a
// setter running during static destruction stays safe); the registry shares ownership.
template <class V, class... Args>
std::shared_ptr<V> Make(Args&&... args) {
  return std::shared_ptr<V>(new V(std::forward<Args>(args)...), [](V*) {});
}

const std::shared_ptr<CounterVec>& PanicRecoveryPtr() {
  static const auto v = Make<CounterVec>("grpc_server_panic_recovery_count",
                                         "show grpc server panic recovery count",
                                         std::vector<std::string>{"method", "panic"});
  return v;
}

const std::shared_ptr<HistogramVec>& RequestTimePtr() {
  static const auto v = Make<HistogramVec>(
      "mixhall_request_processing_time_ms", "Histogram of response time for handler in mseconds",
      std::vector<std::string>{"request"},
      std::vector<double>{1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000});
  return v;
}

const std::shared_ptr<GaugeVec>& EventsCountPtr() {
  static const auto v = Make<GaugeVec>("mixhall_events_count", "show events info",
                                       std::vector<std::string>{"event_id", "organization"});
  return v;
}

const std::shared_ptr<GaugeVec>& InterconnectPtr() {
  static const auto v = Make<GaugeVec>("mixhall_interconnect_count", "show mixhall_interconnect_count",
                                       std::vector<std::string>{"event_id", "organization"});
  return v;
}

const std::shared_ptr<GaugeVec>& SpeechOnlinePtr() {
  static const auto v = Make<GaugeVec>("mixhall_speech_records_online", "provides speech records info",
                                       std::vector<std::string>{"event_id", "org_id"});
  return v;
}

const std::shared_ptr<CounterVec>& SpeechTotalPtr() {
  static const auto v = Make<CounterVec>("mixhall_speech_records_total",
                                         "provides counter for speech records",
                                         std::vector<std::string>{"org_id", "end_err"});
  return v;
}

const std::shared_ptr<GaugeVec>& MicOnlinePtr() {
  static const auto v = Make<GaugeVec>("mixhall_mic_online", "show mic count online",
                                       std::vector<std::string>{"event_id", "org_id"});
  return v;
}

const std::shared_ptr<HistogramVec>& LatencyPtr() {
  static const auto v = Make<HistogramVec>(
      "mixhall_processing_latency_us", "show mixhall processing latency microseconds",
      std::vector<std::string>{"event_id", "org_id"},
      std::vector<double>{5, 100, 1000, 3000, 5000, 10000, 20000, 30000, 50000});
  return v;
}

const std::shared_ptr<HistogramVec>& JitterPtr() {
  static const auto v = Make<HistogramVec>(
      "mixhall_jitter_delay_ms", "show mixhall jitter",
      std::vector<std::string>{"track_id", "event_id", "user_id"},
      std::vector<double>{10, 50, 100, 200, 300, 400, 500, 700, 1000, 2000});
  return v;
}

}  // namespace

CounterVec& GrpcServerPanicRecoveryCount() { return *PanicRecoveryPtr(); }
HistogramVec& RequestProcessingTimeMs() { return *RequestTimePtr(); }
GaugeVec& EventsCount() { return *EventsCountPtr(); }
GaugeVec& InterconnectCount() { return *InterconnectPtr(); }
GaugeVec& SpeechRecordsOnline() { return *SpeechOnlinePtr(); }
CounterVec& SpeechRecordsTotal() { return *SpeechTotalPtr(); }
GaugeVec& MicOnline() { return *MicOnlinePtr(); }
HistogramVec& ProcessingLatencyUs() { return *LatencyPtr(); }
HistogramVec& JitterDelayMs() { return *JitterPtr(); }

customErrors::Error RegisterMetrics(Registry& registry) {
  const std::shared_ptr<Collector> order[] = {
      RequestTimePtr(), EventsCountPtr(), InterconnectPtr(), SpeechOnlinePtr(), SpeechTotalPtr(),
      MicOnlinePtr(),   LatencyPtr(),     JitterPtr(),       PanicRecoveryPtr(),
  };
  for (const auto& c : order) {
    if (auto err = registry.Register(c)) return err;
  }
  return {};
}

customErrors::Error RegisterMetrics() { return RegisterMetrics(DefaultRegistry()); }

void SetRequestTime(std::string_view request, double milliseconds) {
  RequestProcessingTimeMs().WithLabelValues({request})->Observe(milliseconds);
}

void IncUserInEvent(std::string_view eventID, std::string_view organization) {
  EventsCount().WithLabelValues({eventID, organization})->Inc();
}

void DecUserInEvent(std::string_view eventID, std::string_view organization) {
  EventsCount().WithLabelValues({eventID, organization})->Dec();
}

void IncInterconnectCount(std::string_view eventID, std::string_view organization) {
  InterconnectCount().WithLabelValues({eventID, organization})->Inc();
}

void DecInterconnectCount(std::string_view eventID, std::string_view organization) {
  InterconnectCount().WithLabelValues({eventID, organization})->Dec();
}

void IncSpeechRecordsOnline(std::string_view eventID, std::string_view organization) {
  SpeechRecordsOnline().WithLabelValues({eventID, organization})->Inc();
}

void IncSpeechRecordsCount(std::string_view organization, const customErrors::Error& err) {
  SpeechRecordsTotal().WithLabelValues({organization, err.Text()})->Inc();
}

void IncMicOnline(std::string_view eventID, std::string_view organization) {
  MicOnline().WithLabelValues({eventID, organization})->Inc();
}

void DecMicOnline(std::string_view eventID, std::string_view organization) {
  MicOnline().WithLabelValues({eventID, organization})->Dec();
}

void SetAudioProcessingLatency(std::uint64_t microseconds, std::string_view eventID,
                               std::string_view organization) {
  ProcessingLatencyUs().WithLabelValues({eventID, organization})->Observe(static_cast<double>(microseconds));
}

void SetAudioJitter(std::uint64_t milliseconds, std::string_view trackID, std::string_view eventID,
                    std::string_view userID) {
  JitterDelayMs().WithLabelValues({trackID, eventID, userID})->Observe(static_cast<double>(milliseconds));
}

}  // namespace metrics
