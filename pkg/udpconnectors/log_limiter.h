// Lets one log line through per interval, so that a flood of unwanted datagrams cannot flood
// the log. Not thread-safe: one owner thread (a reader).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace udpconnectors {

class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogLimiter(std::chrono::nanoseconds every, Clock clock = [] { return std::chrono::steady_clock::now(); })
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
