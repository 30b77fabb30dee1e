// The service's metric families on the packaged Prometheus client library (prometheus-cpp,
// its core only: /metrics is served by the project's own HTTP server).
//
// The families live in the library's default registry from their first use to process exit,
// and appear in the exposition once they have a series. Series updated on the tick, a track's
// loop or a served call are kept by their owners (a hub's EventSeries, a track's jitter
// series, a speech recorder's online gauge, a served method's RequestTime), which release them
// when they stop; the panic counter and the finished speech records are counted by label
// lookup, once per panic or record, and never removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <prometheus/registry.h>

#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/metrics/series.h"

namespace metrics {

using Counter = prometheus::Counter;
using Gauge = prometheus::Gauge;
using Histogram = prometheus::Histogram;

// The Content-Type of the exposition: the text format 0.0.4.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The library's registry.
using Registry = prometheus::Registry;

// The process-wide registry of the service's families; never destroyed, since setters may
// run during static destruction.
Registry& DefaultRegistry();

// The families, in the order they are created. A family whose series its owners remove is
// updated only through Series, never through Family::Add and a kept reference.
// Labels: method, panic. Counted by the gRPC server's panic guard.
prometheus::Family<Counter>& GrpcServerPanicRecoveryCount();
// Labels: request.
prometheus::Family<Histogram>& RequestProcessingTimeMs();
// Labels: event_id, organization.
prometheus::Family<Gauge>& EventsCount();
// Labels: event_id, organization.
prometheus::Family<Gauge>& InterconnectCount();
// Labels: event_id, org_id.
prometheus::Family<Gauge>& SpeechRecordsOnline();
// Labels: org_id, end_err.
prometheus::Family<Counter>& SpeechRecordsTotal();
// Labels: event_id, org_id.
prometheus::Family<Gauge>& MicOnline();
// Labels: event_id, org_id.
prometheus::Family<Histogram>& ProcessingLatencyUs();
// Labels: track_id, event_id, user_id.
prometheus::Family<Histogram>& JitterDelayMs();

// Bucket upper bounds of the histograms (the +Inf bucket is implicit).
const Histogram::BucketBoundaries& RequestTimeBuckets();
const Histogram::BucketBoundaries& ProcessingLatencyBuckets();
const Histogram::BucketBoundaries& JitterBuckets();

// Registers the families on the registry, in their fixed order (request time, events,
// interconnects, speech records online, speech records total, mic, latency, jitter, then the
// panic counter); the first failure is returned at once. On the default registry they are
// the families above; a family of the same name and kind already there is taken as it is.
customErrors::Error RegisterMetrics(Registry& registry);
customErrors::Error RegisterMetrics();  // on DefaultRegistry()

// The exposition of /metrics: the registry's families with at least one series and the
// process's own metrics (CPU, memory, file descriptors, start time), in the text format 0.0.4.
std::string ExpositionText(const Registry& registry);

// The duration series of one served method, taken at the method's first timed call and kept
// to process exit (request times are never removed). Constant-initialisable, so a method's
// static one needs no guard and no destructor.
class RequestTime {
 public:
  constexpr explicit RequestTime(const char* request) : request_(request) {}
  RequestTime(const RequestTime&) = delete;
  RequestTime& operator=(const RequestTime&) = delete;

  void Observe(double milliseconds);

 private:
  const char* request_;
  std::atomic<Histogram*> series_{nullptr};
};

// The series of one event's hub, shared with its users: speakers, peer hubs, microphones on
// and the mixing tick's latency. Each appears at its first update; Release, once the hub's
// users are stopped and its latency loop has ended, removes them (unless another hub of the
// event still holds them).
class EventSeries {
 public:
  EventSeries(std::string_view eventID, std::string_view organization);

  void IncUserInEvent() { users_.Get().Increment(); }
  void DecUserInEvent() { users_.Get().Decrement(); }
  void IncInterconnectCount() { interconnects_.Get().Increment(); }
  void DecInterconnectCount() { interconnects_.Get().Decrement(); }
  void IncMicOnline() { mics_.Get().Increment(); }
  void DecMicOnline() { mics_.Get().Decrement(); }
  void SetAudioProcessingLatency(std::uint64_t microseconds) {
    latency_.Get().Observe(static_cast<double>(microseconds));
  }
  void Release();

 private:
  Series<Gauge> users_;
  Series<Gauge> interconnects_;
  Series<Gauge> mics_;
  Series<Histogram> latency_;
};

// A track's series of the jitter-buffer delay.
Series<Histogram> JitterSeries(std::string_view trackID, std::string_view eventID, std::string_view userID);
// A speech recorder's series of its running record.
Series<Gauge> SpeechRecordsOnlineSeries(std::string_view eventID, std::string_view organization);

// end_err is the error's text, empty for no error.
void IncSpeechRecordsCount(std::string_view organization, const customErrors::Error& err);

}  // namespace metrics
