// One thread that runs periodic tasks and watchdogs. Callbacks run one at a time on that
// thread and must stay short (hand heavy work to a WorkerPool). A manual instance has no
// thread: tests move its clock with Advance and callbacks run on the advancing thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tools {

namespace timers_detail {
struct Core;
struct Entry;
}  // namespace timers_detail

// Handle of one scheduled callback. Destroying or overwriting the handle cancels it (Detach
// first to let it run on its own).
class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Cancel(); }

  // Re-arms from now with the timer's delay (a periodic timer restarts its period), also after
  // a one-shot fired; false once cancelled.
  bool Reset();
  // As Reset, and the delay or period becomes d from now on.
  bool Reset(Duration d);
  // Final. Waits for a running callback to finish unless called from inside a callback of the
  // same Timers. The callback and what it captured are released.
  void Cancel();
  // Gives up the handle; the timer stays scheduled.
  void Detach();
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class Timers;
  Timer(std::shared_ptr<timers_detail::Core> core, std::shared_ptr<timers_detail::Entry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  // Both Resets: re-arms from now, with delay as the new interval when given.
  bool Rearm(std::optional<Duration> delay);
  std::shared_ptr<timers_detail::Core> core_;
  std::shared_ptr<timers_detail::Entry> entry_;
};

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;

  // Starts the timer thread on the steady clock.
  Timers();
  // Stops the thread (waiting for a running callback); timers not yet due never fire.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Process-wide instance, never destroyed.
  static Timers& Default();
  // No thread; time stands at start until Advance.
  static std::unique_ptr<Timers> NewManual(TimePoint start = TimePoint{});

  // fn every period on a fixed grid from now; runs that fall behind skip the missed beats.
  // Periods under 1 ms are taken as 1 ms.
  [[nodiscard]] Timer Every(Duration period, std::function<void()> fn);
  // fn once, delay from now.
  [[nodiscard]] Timer After(Duration delay, std::function<void()> fn);

  TimePoint Now() const;
  // Manual instances only: moves time forward by d, running every callback that falls due on
  // the way, in deadline order, each with Now() at its own deadline.
  void Advance(Duration d);

 private:
  explicit Timers(bool manual, TimePoint start);
  Timer Schedule(Duration interval, bool periodic, std::function<void()> fn);
  void Loop();
  std::shared_ptr<timers_detail::Core> core_;
  std::thread thread_;
};

}  // namespace tools
