#include "internal/pkg/metrics/metrics.h"

#include <exception>
#include <sstream>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include "internal/pkg/metrics/process_collector.h"

namespace metrics {
namespace {

template <class T>
prometheus::Family<T>& Build(Registry& registry, const char* name, const char* help) {
  if constexpr (std::is_same_v<T, Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else if constexpr (std::is_same_v<T, Gauge>) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  }
}

// Name and help text of each family; its kind is its type.
template <class T>
struct FamilyDef {
  const char* name;
  const char* help;
  prometheus::Family<T>& BuildOn(Registry& r) const { return Build<T>(r, name, help); }
};

constexpr FamilyDef<Counter> kPanics{"grpc_server_panic_recovery_count", "show grpc server panic recovery count"};
constexpr FamilyDef<Histogram> kRequestTime{"mixhall_request_processing_time_ms",
                                       "Histogram of response time for handler in mseconds"};
constexpr FamilyDef<Gauge> kEvents{"mixhall_events_count", "show events info"};
constexpr FamilyDef<Gauge> kInterconnects{"mixhall_interconnect_count", "show mixhall_interconnect_count"};
constexpr FamilyDef<Gauge> kSpeechOnline{"mixhall_speech_records_online", "provides speech records info"};
constexpr FamilyDef<Counter> kSpeechTotal{"mixhall_speech_records_total", "provides counter for speech records"};
constexpr FamilyDef<Gauge> kMics{"mixhall_mic_online", "show mic count online"};
constexpr FamilyDef<Histogram> kLatency{"mixhall_processing_latency_us", "show mixhall processing latency microseconds"};
constexpr FamilyDef<Histogram> kJitter{"mixhall_jitter_delay_ms", "show mixhall jitter"};

// Created in the numbered order, on the default registry, which owns them.
struct Families {
  explicit Families(Registry& r)
      : panics(kPanics.BuildOn(r)),
        requestTime(kRequestTime.BuildOn(r)),
        events(kEvents.BuildOn(r)),
        interconnects(kInterconnects.BuildOn(r)),
        speechOnline(kSpeechOnline.BuildOn(r)),
        speechTotal(kSpeechTotal.BuildOn(r)),
        mics(kMics.BuildOn(r)),
        latency(kLatency.BuildOn(r)),
        jitter(kJitter.BuildOn(r)) {}
  prometheus::Family<Counter>& panics;
  prometheus::Family<Histogram>& requestTime;
  prometheus::Family<Gauge>& events;
  prometheus::Family<Gauge>& interconnects;
  prometheus::Family<Gauge>& speechOnline;
  prometheus::Family<Counter>& speechTotal;
  prometheus::Family<Gauge>& mics;
  prometheus::Family<Histogram>& latency;
  prometheus::Family<Histogram>& jitter;
};

const Families& TheFamilies() {
  static const Families* f = new Families(DefaultRegistry());
  return *f;
}

template <class T>
customErrors::Error RegisterOne(Registry& registry, const FamilyDef<T>& def) {
  try {
    def.BuildOn(registry);
  } catch (const std::exception& e) {
    return customErrors::Error::New(fmt::format("register {}: {}", def.name, e.what()));
  }
  return {};
}

}  // namespace

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

prometheus::Family<Counter>& GrpcServerPanicRecoveryCount() { return TheFamilies().panics; }
prometheus::Family<Histogram>& RequestProcessingTimeMs() { return TheFamilies().requestTime; }
prometheus::Family<Gauge>& EventsCount() { return TheFamilies().events; }
prometheus::Family<Gauge>& InterconnectCount() { return TheFamilies().interconnects; }
prometheus::Family<Gauge>& SpeechRecordsOnline() { return TheFamilies().speechOnline; }
prometheus::Family<Counter>& SpeechRecordsTotal() { return TheFamilies().speechTotal; }
prometheus::Family<Gauge>& MicOnline() { return TheFamilies().mics; }
prometheus::Family<Histogram>& ProcessingLatencyUs() { return TheFamilies().latency; }
prometheus::Family<Histogram>& JitterDelayMs() { return TheFamilies().jitter; }

const Histogram::BucketBoundaries& RequestTimeBuckets() {
  static const Histogram::BucketBoundaries b{1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000};
  return b;
}

const Histogram::BucketBoundaries& ProcessingLatencyBuckets() {
  static const Histogram::BucketBoundaries b{5, 100, 1000, 3000, 5000, 10000, 20000, 30000, 50000};
  return b;
}

const Histogram::BucketBoundaries& JitterBuckets() {
  static const Histogram::BucketBoundaries b{10, 50, 100, 200, 300, 400, 500, 700, 1000, 2000};
  return b;
}

customErrors::Error RegisterMetrics(Registry& registry) {
  (void)TheFamilies();  // on the default registry, the families the setters update
  if (auto err = RegisterOne(registry, kRequestTime)) return err;
  if (auto err = RegisterOne(registry, kEvents)) return err;
  if (auto err = RegisterOne(registry, kInterconnects)) return err;
  if (auto err = RegisterOne(registry, kSpeechOnline)) return err;
  if (auto err = RegisterOne(registry, kSpeechTotal)) return err;
  if (auto err = RegisterOne(registry, kMics)) return err;
  if (auto err = RegisterOne(registry, kLatency)) return err;
  if (auto err = RegisterOne(registry, kJitter)) return err;
  return RegisterOne(registry, kPanics);
}

customErrors::Error RegisterMetrics() { return RegisterMetrics(DefaultRegistry()); }

std::string ExpositionText(const Registry& registry) {
  static const ProcessCollector* process = new ProcessCollector();
  std::vector<prometheus::MetricFamily> families = registry.Collect();
  for (auto& f : process->Collect()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

void RequestTime::Observe(double milliseconds) {
  // Pairs with the release store below: a call that sees the pointer sees the series built.
  // Two first calls may both take it; the family hands both the same series.
  Histogram* h = series_.load(std::memory_order_acquire);
  if (h == nullptr) {
    h = &RequestProcessingTimeMs().Add(LabelsOf({{"request", request_}}), RequestTimeBuckets());
    series_.store(h, std::memory_order_release);
  }
  h->Observe(milliseconds);
}

EventSeries::EventSeries(std::string_view eventID, std::string_view organization)
    : users_(EventsCount(), LabelsOf({{"event_id", eventID}, {"organization", organization}})),
      interconnects_(InterconnectCount(), LabelsOf({{"event_id", eventID}, {"organization", organization}})),
      mics_(MicOnline(), LabelsOf({{"event_id", eventID}, {"org_id", organization}})),
      latency_(ProcessingLatencyUs(), LabelsOf({{"event_id", eventID}, {"org_id", organization}}),
               &ProcessingLatencyBuckets()) {}

void EventSeries::Release() {
  users_.Release();
  interconnects_.Release();
  mics_.Release();
  // The only series of the latency family with this event_id and org_id: the family has no
  // other labels.
  latency_.Release();
}

Series<Histogram> JitterSeries(std::string_view trackID, std::string_view eventID, std::string_view userID) {
  return Series<Histogram>(JitterDelayMs(),
                           LabelsOf({{"track_id", trackID}, {"event_id", eventID}, {"user_id", userID}}),
                           &JitterBuckets());
}

Series<Gauge> SpeechRecordsOnlineSeries(std::string_view eventID, std::string_view organization) {
  return Series<Gauge>(SpeechRecordsOnline(), LabelsOf({{"event_id", eventID}, {"org_id", organization}}));
}

void IncSpeechRecordsCount(std::string_view organization, const customErrors::Error& err) {
  const std::string end = err ? err.Text() : std::string();
  SpeechRecordsTotal().Add(LabelsOf({{"org_id", organization}, {"end_err", end}})).Increment();
}

}  // namespace metrics
