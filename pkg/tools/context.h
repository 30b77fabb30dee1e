// The deadline and cancellation of one served call, handed to the work done on its behalf
// (the media controller's call, waiting for a peer connection). A plain value; safe to copy
// and to read from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "pkg/tools/done.h"

namespace tools {

struct Context {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::time_point::max();
  std::function<bool()> cancelled;  // true once the caller gave up; may be empty

  static Context WithTimeout(std::chrono::nanoseconds timeout) {
    return Context{Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), nullptr};
  }
  bool Ended() const { return Clock::now() >= deadline || (cancelled && cancelled()); }
  // Waits until signal closes (true) or the context ends (false), polling the cancellation
  // every few milliseconds.
  bool Wait(const Done& signal) const {
    constexpr auto kPoll = std::chrono::milliseconds(20);
    for (;;) {
      if (signal.IsClosed()) return true;
      if (Ended()) return false;
      const auto now = Clock::now();
      const auto step = deadline == Clock::time_point::max() ? kPoll : std::min<Clock::duration>(kPoll, deadline - now);
      if (signal.WaitFor(step)) return true;
    }
  }
};

}  // namespace tools
