// Drift-correcting ticker under a hub's mixing loop: calls a function once per period, in the
// caller's thread, until a done signal closes. The system timer drops beats the taker is too
// slow for; after every six consecutive late ticks one extra call puts a lost beat back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

}  // namespace tickerworker
