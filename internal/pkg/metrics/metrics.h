// The service's metric families and one setter per use. The collectors exist from the first
// use to process exit; RegisterMetrics puts them on the default registry for /metrics.
// Every setter may be called from any thread; updating an existing series allocates nothing.
// Owners delete their series through the accessors, e.g.
// EventsCount().DeleteLabelValues({eventID, organization}) (values in label order) or
// ProcessingLatencyUs().DeletePartialMatch({{"event_id", id}, {"org_id", org}}).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/metrics/registry.h"
#include "internal/pkg/metrics/vec.h"

namespace metrics {

// Labels: method, panic. Incremented by the gRPC server's panic guard.
CounterVec& GrpcServerPanicRecoveryCount();
// Labels: request.
HistogramVec& RequestProcessingTimeMs();
// Labels: event_id, organization.
GaugeVec& EventsCount();
// Labels: event_id, organization.
GaugeVec& InterconnectCount();
// Labels: event_id, org_id.
GaugeVec& SpeechRecordsOnline();
// Labels: org_id, end_err.
CounterVec& SpeechRecordsTotal();
// Labels: event_id, org_id.
GaugeVec& MicOnline();
// Labels: event_id, org_id.
HistogramVec& ProcessingLatencyUs();
// Labels: track_id, event_id, user_id.
HistogramVec& JitterDelayMs();

// Registers the families on the registry in their fixed order (request time, events,
// interconnects, speech records online, speech records total, mic, latency, jitter, then the
// panic counter); the first failure is returned at once.
customErrors::Error RegisterMetrics(Registry& registry);
customErrors::Error RegisterMetrics();  // on DefaultRegistry()

void SetRequestTime(std::string_view request, double milliseconds);
void IncUserInEvent(std::string_view eventID, std::string_view organization);
void DecUserInEvent(std::string_view eventID, std::string_view organization);
void IncInterconnectCount(std::string_view eventID, std::string_view organization);
void DecInterconnectCount(std::string_view eventID, std::string_view organization);
void IncSpeechRecordsOnline(std::string_view eventID, std::string_view organization);
// end_err is the error's text, empty for no error.
void IncSpeechRecordsCount(std::string_view organization, const customErrors::Error& err);
void IncMicOnline(std::string_view eventID, std::string_view organization);
void DecMicOnline(std::string_view eventID, std::string_view organization);
void SetAudioProcessingLatency(std::uint64_t microseconds, std::string_view eventID,
                               std::string_view organization);
void SetAudioJitter(std::uint64_t milliseconds, std::string_view trackID, std::string_view eventID,
                    std::string_view userID);

}  // namespace metrics
