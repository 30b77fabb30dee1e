// The pacing of one upload: a bucket of rate tokens per second (one token per byte) holding
// at most capacity, full when made. A reader takes what it read and then waits until its debt
// is covered, so the first capacity's worth goes at once and the rest at the rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>

namespace repositories {

// The bucket's clock and sleep, injectable for tests.
struct BucketTime {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
};

class TokenBucket {
 public:
  using Clock = BucketTime::Clock;
  using Time = BucketTime;

  // rate > 0; an infinite rate never waits.
  explicit TokenBucket(double rate, Time time = Time())
      : rate_(rate), capacity_(std::isfinite(rate) ? std::floor(rate) : 0), tokens_(capacity_), time_(std::move(time)),
        last_(time_.now()) {}

  // The most one read should take: a read larger than the bucket would wait out a whole debt
  // at once while the connection sits idle.
  std::size_t MaxRead() const {
    if (!std::isfinite(rate_)) return SIZE_MAX;
    return static_cast<std::size_t>(std::max(1.0, capacity_));
  }

  void Take(std::size_t n) {
    if (!std::isfinite(rate_) || n == 0) return;
    const Clock::time_point now = time_.now();
    tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return;
    time_.sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_)));
  }

  double Capacity() const { return capacity_; }

 private:
  const double rate_;
  const double capacity_;
  double tokens_;
  Time time_;
  Clock::time_point last_;
};

}  // namespace repositories
