// Lets one log line through per interval and counts those held back, so that a flood of
// unwanted datagrams cannot flood the log. Not thread-safe: one owner thread (a reader).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace udpconnectors {

class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogLimiter(std::chrono::nanoseconds every, Clock clock = [] { return std::chrono::steady_clock::now(); })
      : every_(every), clock_(std::move(clock)) {}

  // True when a line may be written now; heldBack then says how many were held back since the
  // previous line.
  bool Allow(std::uint64_t& heldBack) {
    const auto now = clock_();
    if (last_ && now - *last_ < every_) {
      ++heldBack_;
      return false;
    }
    last_ = now;
    heldBack = heldBack_;
    heldBack_ = 0;
    return true;
  }

 private:
  const std::chrono::nanoseconds every_;
  const Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t heldBack_ = 0;
};

}  // namespace udpconnectors
