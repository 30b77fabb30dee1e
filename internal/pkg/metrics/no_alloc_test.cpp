// Updating an existing series must not allocate: the setters run on the tick and packet paths.
#include <new>

#include <gtest/gtest.h>

#include "internal/pkg/metrics/metrics.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace metrics {
namespace {

TEST(Setters, ExistingSeriesUpdatesAllocateNothing) {
  const std::string event = "event-with-a-name-longer-than-small-string-buffers";
  const std::string org = "organisation-with-a-long-name";
  auto everySetter = [&] {
    SetRequestTime("ConnectSFUDirect", 12);
    IncUserInEvent(event, org);
    DecUserInEvent(event, org);
    IncInterconnectCount(event, org);
    DecInterconnectCount(event, org);
    IncSpeechRecordsOnline(event, org);
    IncMicOnline(event, org);
    DecMicOnline(event, org);
    SetAudioProcessingLatency(1500, event, org);
    SetAudioJitter(80, "track-with-a-long-identifier-0001", event, "user-with-a-long-identifier");
  };
  everySetter();  // first use creates the series
  // The counter is linked in (a new-expression could be elided, the call cannot).
  ASSERT_EQ(mem::CountThreadAllocations([] { ::operator delete(::operator new(8)); }), 1u);
  EXPECT_EQ(mem::CountThreadAllocations([&] {
              for (int i = 0; i < 100; ++i) everySetter();
            }),
            0u);
}

}  // namespace
}  // namespace metrics
