#include "internal/pkg/mixhall/lane_plan.h"

#include <algorithm>
#include <cmath>

namespace mixhall {

namespace {
// Weight of a new measurement: the cost moves over some tens of ticks, so one tick that was
// preempted does not change the split.
constexpr double kSmoothing = 1.0 / 32;
}  // namespace

LanePlan::LanePlan(double initialCostUs, std::size_t maxShares, double shareUs)
    : maxShares_(std::max<std::size_t>(maxShares, 1)), shareUs_(shareUs), costUs_(initialCostUs) {}

std::size_t LanePlan::Wanted(std::size_t items) const {
  const auto wanted = static_cast<std::size_t>(std::ceil(static_cast<double>(items) * costUs_ / shareUs_));
  return std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, std::min(items, maxShares_)));
}

std::size_t LanePlan::Shares(std::span<const std::size_t> items) {
  const bool same = std::equal(items.begin(), items.end(), items_.begin(), items_.end());
  if (!same || ++ticks_ >= kReplanTicks) {
    if (!same) items_.assign(items.begin(), items.end());
    shares_ = Wanted(items.size());
    cheap_ = static_cast<double>(items.size()) * costUs_ < shareUs_;
    ticks_ = 0;
  }
  return shares_;
}

void LanePlan::Measured(double us, std::size_t items) {
  if (items == 0) return;
  costUs_ += (us / static_cast<double>(items) - costUs_) * kSmoothing;
}

}  // namespace mixhall
