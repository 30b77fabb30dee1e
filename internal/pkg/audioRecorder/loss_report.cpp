#include "internal/pkg/audioRecorder/loss_report.h"

#include <fmt/format.h>

namespace audioRecorder {

using customErrors::Error;

void LossReport::Note(const Error& cause) {
  lost_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    cause_ = cause;
  }
  pending_.store(true, std::memory_order_release);
}

Error LossReport::Take(Clock::time_point now) {
  if (!pending_.load(std::memory_order_acquire)) return {};
  if (lastLine_ && now - *lastLine_ < kInterval) return {};
  // Pairs with the store at the end of Note: what a Note did before its store is seen here. A
  // Note that comes after the exchange either is counted now as well, and its flag then finds
  // nothing new, or sets the flag again for a later line.
  pending_.exchange(false, std::memory_order_acq_rel);
  const std::uint64_t lost = lost_.load(std::memory_order_acquire);
  const std::uint64_t n = lost - reported_;
  if (n == 0) return {};
  reported_ = lost;
  Error cause;
  {
    std::lock_guard lock(mu_);
    cause = cause_;
  }
  const bool first = !lastLine_;
  lastLine_ = now;
  return customErrors::Wrap(cause, fmt::format("{}: {} {} lost{}", what_, n, n == 1 ? "frame" : "frames",
                                               first ? "" : " since the last report"));
}

}  // namespace audioRecorder
