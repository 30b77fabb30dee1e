// Updating an existing series must not allocate: the setters run on the tick and packet paths.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "internal/pkg/metrics/metrics.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// gcc cannot see that these replace the global pair and warns about malloc/free mismatches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  counting = true;
  ::operator delete(::operator new(8));  // the hook counts (a new-expression could be elided)
  ASSERT_EQ(allocations.exchange(0), 1);
  for (int i = 0; i < 100; ++i) everySetter();
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace metrics
