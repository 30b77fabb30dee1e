// The frames a record could not write, and the lines that tell of them: the first loss at
// once, later ones at most once per interval, each with the count of frames lost since the
// line before. A disk that stays full for minutes costs a few lines, not one per tick.
// Any thread notes a loss; one thread (the mixing loop) takes the lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/pkg/customErrors/error.h"

namespace audioRecorder {

class LossReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(10);

  // what names the lines' subject ("mix record").
  explicit LossReport(std::string what) : what_(std::move(what)) {}

  // One frame lost to cause. Takes a lock: only on the path of a loss.
  void Note(const customErrors::Error& cause);
  // The taker's: a line may be due (a frame was lost since the last one). No lock, no clock.
  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  // The taker's: the line due at now, or none.
  customErrors::Error Take(Clock::time_point now);
  // Every frame noted so far.
  std::uint64_t Lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  const std::string what_;
  std::atomic<std::uint64_t> lost_{0};
  // Set by Note after it counted the frame and kept the cause, cleared by Take before it reads
  // them; see Take.
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  customErrors::Error cause_;  // mu_: the latest
  // The taker's own.
  std::uint64_t reported_ = 0;
  std::optional<Clock::time_point> lastLine_;
};

}  // namespace audioRecorder
