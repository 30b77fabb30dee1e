// Lets one log line through per interval, so that a flood of unwanted datagrams cannot flood
// the log. Not thread-safe: one owner thread (a reader).
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <optional>

namespace udpconnectors {

// The kernel's coarse monotonic clock (a few milliseconds' resolution), on steady_clock's scale.
// It is read in user space whatever the clock source, so asking it per datagram costs no
// system call.
inline std::chrono::steady_clock::time_point CoarseSteadyNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogLimiter(std::chrono::nanoseconds every, Clock clock = CoarseSteadyNow)
      : every_(every), clock_(std::move(clock)) {}

  // True when a line may be written now.
  bool Allow() {
    const auto now = clock_();
    if (last_ && now - *last_ < every_) return false;
    last_ = now;
    return true;
  }

 private:
  const std::chrono::nanoseconds every_;
  const Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace udpconnectors
