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

}  // namespace

std::unique_ptr<TickSource> NewSystemTickSource() { return std::make_unique<SystemTickSource>(); }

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
  std::int64_t expected = 0;
  int late = 0;
  while (source.Wait(done)) {
    std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(source.Now() - start).count();
    std::int64_t next = expected + periodMs;
    std::int64_t lag = elapsed - next;
    fn();
    late = lag >= periodMs ? late + 1 : 0;
    if (late >= kLateTicksForExtraCall) {
      log.Warnf("ADDITIONALTICK! tickerMS={},timePassed={},diff={}", next, elapsed, lag);
      fn();
      expected += 2 * periodMs;  // two calls were made for this beat
      late = 0;
    } else {
      expected = next;
    }
  }
  log.Info("tickerWorker stopped!");
}

}  // namespace tickerworker
