// Drift-correcting ticker under a hub's mixing loop: calls a function once per period, in the
// caller's thread, until a done signal closes. The system timer drops beats the taker is too
// slow for; after every six consecutive late ticks one extra call puts a lost beat back.
// LoopTicker is the same ticker run inside the loop it paces, so a tick costs one wake-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "logger/logger.h"
#include "pkg/tools/done.h"

namespace tickerworker {

// Time as the ticker sees it: a monotonic clock and a periodic timer on it.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Starts the periodic timer; its beats fall at Begin's time plus whole periods.
  virtual void Begin(std::chrono::milliseconds period) = 0;
  // Blocks for the next beat (true) or until done closes (false). A beat that passed while the
  // taker was busy is taken at once; further missed beats are gone.
  virtual bool Wait(const tools::Done& done) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// The steady clock and a timer sleeping on the done signal.
std::unique_ptr<TickSource> NewSystemTickSource();

// Runs until done closes, then logs "tickerWorker stopped!". fn is never called concurrently
// with itself. A period under 1 ms is refused with an error line and no calls.
void Start(std::int64_t periodMs, const tools::Done& done, const std::function<void()>& fn,
           const logger::Sugared& log);
void Start(std::int64_t periodMs, const tools::Done& done, const std::function<void()>& fn,
           const logger::Sugared& log, TickSource& source);

// The ticker's account of the beats it took: a beat taken a period or more after its expected
// time is late; the sixth late one in a row is answered with one extra call.
class DriftRule {
 public:
  explicit DriftRule(std::int64_t periodMs) : periodMs_(periodMs) {}
  // After the call for a beat taken elapsedMs (whole, truncated) after the start: true when one
  // extra call is due, its warning "ADDITIONALTICK! ..." written to log.
  bool Settle(std::int64_t elapsedMs, const logger::Sugared& log);

 private:
  const std::int64_t periodMs_;
  std::int64_t expected_ = 0;  // ms after the start at which the last call was due
  int late_ = 0;               // late beats in a row
};

// A monotonic clock and a sleep until an absolute time on it that a done signal ends.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // False when done closed before t.
  virtual bool SleepUntil(std::chrono::steady_clock::time_point t, const tools::Done& done) = 0;
};
// The steady clock; sleeps are one timed wait each on the done signal's own condition.
LoopClock& SystemLoopClock();

// The ticker and the queue of ticks between it and a loop, in the loop's own thread: Next
// sleeps until the next beat of an absolute grid of periods from construction and returns when
// a tick is due, so each tick costs its loop one wake-up and no hand-off.
// - Beats that pass while the loop is busy (a tick longer than a period) stay owed, up to
//   maxPending, and Next returns at once for each: ticks run back to back, none is dropped, as
//   a ticker that feeds a queue would have queued them on time.
// - Beats that pass while the loop sleeps beyond them (the system did not run it) are lost as
//   a system timer loses them: the beat is taken late, and DriftRule puts one back after six
//   late beats, with its warning. A beat that finds maxPending ticks owed is lost likewise,
//   and made up for in the same way.
// The grid's beats fall at `phase` into the period, counted on the clock's own epoch, the first
// within a period of construction; without a phase, a period after construction.
// One thread calls Next; not thread-safe.
class LoopTicker {
 public:
  static constexpr std::chrono::microseconds kNoPhase{-1};
  LoopTicker(std::int64_t periodMs, std::size_t maxPending, logger::Sugared log,
             LoopClock& clock = SystemLoopClock(), std::chrono::microseconds phase = kNoPhase);
  // Blocks until a tick is due (true) or done closes (false, after "tickerWorker stopped!").
  bool Next(const tools::Done& done);
  // Ticks owed and not yet returned by Next.
  std::size_t Pending() const { return pending_; }

 private:
  // The ticker's call for a beat taken at `at`.
  void Beat(std::chrono::steady_clock::time_point at);

  const std::chrono::milliseconds period_;
  const std::size_t maxPending_;
  logger::Sugared log_;
  LoopClock& clock_;
  DriftRule drift_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point nextBeat_;
  std::size_t pending_ = 0;
  bool stopped_ = false;
};

// Where in the period the beats of the process's running loops fall, so that each new loop takes
// the middle of the widest gap: the hubs' ticks spread over the period instead of meeting by
// chance on the same cores. Taken and given back once per loop; safe from any thread.
class BeatPhases {
 public:
  explicit BeatPhases(std::chrono::microseconds period) : period_(period) {}
  // The phases of the process's 20 ms loops.
  static BeatPhases& Process();
  std::chrono::microseconds Take();
  void Give(std::chrono::microseconds phase);

  // Holds a phase for as long as it lives.
  class Held {
   public:
    explicit Held(BeatPhases& phases) : phases_(phases), phase_(phases.Take()) {}
    ~Held() { phases_.Give(phase_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::chrono::microseconds Phase() const { return phase_; }

   private:
    BeatPhases& phases_;
    const std::chrono::microseconds phase_;
  };

 private:
  const std::chrono::microseconds period_;
  std::mutex mu_;
  std::multiset<std::int64_t> taken_;  // microseconds into the period; guarded by mu_
};

}  // namespace tickerworker
