// Updating a kept series must not allocate: the owners update them on the tick, a track's
// loop and every served call.
#include <new>

#include <gtest/gtest.h>

#include "internal/pkg/metrics/metrics.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace metrics {
namespace {

TEST(KeptSeries, UpdatesAllocateNothing) {
  const std::string event = "event-with-a-name-longer-than-small-string-buffers";
  const std::string org = "organisation-with-a-long-name";
  RequestTime request("ConnectSFUDirect");
  EventSeries hub(event, org);
  auto jitter = JitterSeries("track-with-a-long-identifier-0001", event, "user-with-a-long-identifier");
  auto speech = SpeechRecordsOnlineSeries(event, org);
  auto everyUpdate = [&] {
    request.Observe(12);
    hub.IncUserInEvent();
    hub.DecUserInEvent();
    hub.IncInterconnectCount();
    hub.DecInterconnectCount();
    hub.IncMicOnline();
    hub.DecMicOnline();
    hub.SetAudioProcessingLatency(1500);
    jitter.Get().Observe(80);
    speech.Get().Increment();
  };
  everyUpdate();  // the first update takes the series
  // The counter is linked in (a new-expression could be elided, the call cannot).
  ASSERT_EQ(mem::CountThreadAllocations([] { ::operator delete(::operator new(8)); }), 1u);
  EXPECT_EQ(mem::CountThreadAllocations([&] {
              for (int i = 0; i < 100; ++i) everyUpdate();
            }),
            0u);
  hub.Release();
}

}  // namespace
}  // namespace metrics
