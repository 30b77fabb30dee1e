#include "pkg/tickerworker/ticker.h"

namespace tickerworker {

namespace {

// Consecutive late ticks after which one lost beat is put back.
constexpr int kLateTicksForExtraCall = 6;

class SystemTickSource final : public TickSource {
 public:
  using Clock = std::chrono::steady_clock;

  void Begin(std::chrono::milliseconds period) override {
    period_ = period;
    next_ = Clock::now() + period;
  }

  bool Wait(const tools::Done& done) override {
    if (done.IsClosed()) return false;
    auto now = Clock::now();
    if (now < next_) {
      if (done.WaitFor(next_ - now)) return false;
      now = Clock::now();
    }
    // Stay on the grid; beats that passed meanwhile are dropped, as a system timer does.
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
  }

  Clock::time_point Now() override { return Clock::now(); }

 private:
  Clock::duration period_{};
  Clock::time_point next_{};
};

class SteadyLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::chrono::steady_clock::time_point t, const tools::Done& done) override {
    return !done.WaitUntil(t);
  }
};

std::int64_t WholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::unique_ptr<TickSource> NewSystemTickSource() { return std::make_unique<SystemTickSource>(); }

bool DriftRule::Settle(std::int64_t elapsedMs, const logger::Sugared& log) {
  const std::int64_t next = expected_ + periodMs_;
  const std::int64_t lag = elapsedMs - next;
  late_ = lag >= periodMs_ ? late_ + 1 : 0;
  if (late_ >= kLateTicksForExtraCall) {
    log.Warnf("ADDITIONALTICK! tickerMS={},timePassed={},diff={}", next, elapsedMs, lag);
    expected_ += 2 * periodMs_;  // two calls were made for this beat
    late_ = 0;
    return true;
  }
  expected_ = next;
  return false;
}

void Start(std::int64_t periodMs, const tools::Done& done, const std::function<void()>& fn,
           const logger::Sugared& log) {
  auto source = NewSystemTickSource();
  Start(periodMs, done, fn, log, *source);
}

void Start(std::int64_t periodMs, const tools::Done& done, const std::function<void()>& fn,
           const logger::Sugared& log, TickSource& source) {
  if (periodMs <= 0) {
    log.Error("tickerWorker: period must be positive", {{"periodMs", periodMs}});
    return;
  }
  source.Begin(std::chrono::milliseconds(periodMs));
  const auto start = source.Now();
  DriftRule drift(periodMs);
  while (source.Wait(done)) {
    // Taken before the call: a slow call does not make its own beat late.
    const std::int64_t elapsed = WholeMs(source.Now() - start);
    fn();
    if (drift.Settle(elapsed, log)) fn();
  }
  log.Info("tickerWorker stopped!");
}

LoopClock& SystemLoopClock() {
  static SteadyLoopClock clock;
  return clock;
}

namespace {
// The last time at or before now that falls `phase` into a period on the clock's epoch; now
// itself without a phase.
std::chrono::steady_clock::time_point GridStart(std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period, std::chrono::microseconds phase) {
  if (phase < std::chrono::microseconds(0)) return now;
  const auto p = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period).count();
  const auto into = (now.time_since_epoch().count() -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(phase).count()) % p;
  return now - std::chrono::steady_clock::duration(into < 0 ? into + p : into);
}
}  // namespace

LoopTicker::LoopTicker(std::int64_t periodMs, std::size_t maxPending, logger::Sugared log, LoopClock& clock,
                       std::chrono::microseconds phase)
    : period_(std::max<std::int64_t>(periodMs, 1)),
      maxPending_(std::max<std::size_t>(maxPending, 1)),
      log_(std::move(log)),
      clock_(clock),
      drift_(period_.count()),
      start_(GridStart(clock.Now(), period_, phase)),
      nextBeat_(start_ + period_) {}

void LoopTicker::Beat(std::chrono::steady_clock::time_point at) {
  // A beat that finds the queue full is lost without counting as a call: the lag it leaves is
  // made up by the drift rule once the loop keeps up again.
  if (pending_ >= maxPending_) return;
  ++pending_;
  if (drift_.Settle(WholeMs(at - start_), log_) && pending_ < maxPending_) ++pending_;
}

bool LoopTicker::Next(const tools::Done& done) {
  for (;;) {
    if (stopped_ || done.IsClosed()) break;
    // The beats of the grid that passed during the last tick: a ticker of its own would have
    // taken each on time.
    const auto now = clock_.Now();
    for (; nextBeat_ <= now; nextBeat_ += period_) Beat(nextBeat_);
    if (pending_ > 0) {
      --pending_;
      return true;
    }
    if (!clock_.SleepUntil(nextBeat_, done)) break;
    // Taken now, however late the system woke this thread; beats it slept through are gone.
    const auto woke = clock_.Now();
    const auto missed = woke >= nextBeat_ ? (woke - nextBeat_) / period_ : 0;
    nextBeat_ += period_ * (missed + 1);
    Beat(woke);
  }
  if (!stopped_) log_.Info("tickerWorker stopped!");
  stopped_ = true;
  return false;
}

BeatPhases& BeatPhases::Process() {
  static BeatPhases* phases = new BeatPhases(std::chrono::milliseconds(20));
  return *phases;
}

std::chrono::microseconds BeatPhases::Take() {
  std::lock_guard lock(mu_);
  const std::int64_t period = period_.count();
  std::int64_t best = 0;
  if (!taken_.empty()) {
    // Gaps between neighbours around the circle; the first one wraps from the last phase.
    std::int64_t widest = -1, prev = *taken_.rbegin() - period;
    for (std::int64_t p : taken_) {
      if (p - prev > widest) {
        widest = p - prev;
        best = (prev + widest / 2 + period) % period;
      }
      prev = p;
    }
  }
  taken_.insert(best);
  return std::chrono::microseconds(best);
}

void BeatPhases::Give(std::chrono::microseconds phase) {
  std::lock_guard lock(mu_);
  if (auto it = taken_.find(phase.count()); it != taken_.end()) taken_.erase(it);
}

}  // namespace tickerworker
