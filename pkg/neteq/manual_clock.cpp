/*
 * Hides the library's SimulatedClock behind Impl, so the header needs none of the library's
 * headers; callers work in milliseconds.
 */
#include "pkg/neteq/manual_clock.h"

#include "system_wrappers/include/clock.h"

namespace neteq {

struct ManualClock::Impl {
  // SimulatedClock counts microseconds: the default 1'000'000 ms becomes 1'000'000'000 µs.
  explicit Impl(int64_t start_ms) : clock(start_ms * 1000) {}
  webrtc::SimulatedClock clock;
};

ManualClock::ManualClock(int64_t start_ms) : impl_(std::make_unique<Impl>(start_ms)) {}
ManualClock::~ManualClock() = default;

void ManualClock::AdvanceMs(int64_t ms) { impl_->clock.AdvanceTimeMilliseconds(ms); }
int64_t ManualClock::NowMs() const { return impl_->clock.TimeInMilliseconds(); }
void* ManualClock::native() const { return static_cast<webrtc::Clock*>(&impl_->clock); }

}  // namespace neteq
