/*
 * Runs scheduled callbacks from a queue of entries ordered by deadline, kept in a Core that the
 * Timers instance and every Timer handle share, so a handle stays usable after its Timers is gone.
 * Schedule builds an Entry and queues it; the thread's Loop, or Advance on a manual instance,
 * calls FireDue, which pops each due entry, queues a periodic one again before running it, and
 * calls the callback with the mutex released. Handles re-queue or cancel their entry under the
 * same mutex, and Cancel waits on the idle condition while another thread runs the callback.
 * Callbacks are destroyed only outside the mutex, since what they capture may take it again.
 */
#include "pkg/tools/timers.h"

#include <cstdio>
#include <exception>
#include <vector>

#include <pthread.h>

namespace tools {

namespace timers_detail {

using Clock = Timers::Clock;
using Duration = Timers::Duration;
using TimePoint = Timers::TimePoint;

// A shorter period would let one timer keep the thread busy.
constexpr Duration kMinPeriod = std::chrono::milliseconds(1);

// Only periodic timers are raised to 1 ms; a one-shot keeps a zero delay, meaning it runs on the
// next firing pass.
Duration ClampInterval(bool periodic, Duration d) { return periodic && d < kMinPeriod ? kMinPeriod : d; }

// One scheduled callback; pos is valid only while queued is set, and running marks a callback in
// progress so Cancel knows whether to wait.
struct Entry {
  // All guarded by Core::mu.
  std::function<void()> fn;
  Duration interval{};
  bool periodic = false;
  bool cancelled = false;
  bool running = false;
  bool queued = false;
  std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
};

// State of one Timers instance shared with its handles: the deadline queue, the manual clock, and
// the stop flag the thread checks.
struct Core {
  const bool manual;
  std::mutex mu;
  std::condition_variable changed;  // queue head moved or stop
  std::condition_variable idle;     // a callback returned
  std::multimap<TimePoint, std::shared_ptr<Entry>> queue;  // mu
  TimePoint manualNow;              // mu
  std::thread::id runner;           // mu: the thread inside a callback, if any
  bool stop = false;                // mu

  Core(bool m, TimePoint start) : manual(m), manualNow(start) {}

  TimePoint NowLocked() const { return manual ? manualNow : Clock::now(); }

  // Erasing the old node first keeps an entry in the queue at most once, so re-arming moves its
  // deadline instead of adding a second one; the notify lets the sleeping thread wake for a new,
  // earlier head.
  void Enqueue(const std::shared_ptr<Entry>& e, TimePoint at) {
    if (e->queued) queue.erase(e->pos);
    e->pos = queue.emplace(at, e);
    e->queued = true;
    changed.notify_all();
  }

  // Runs every entry due at now; releases mu around each callback.
  void FireDue(std::unique_lock<std::mutex>& lock, TimePoint now) {
    while (!queue.empty() && queue.begin()->first <= now) {
      auto it = queue.begin();
      TimePoint due = it->first;
      std::shared_ptr<Entry> e = std::move(it->second);
      queue.erase(it);
      e->queued = false;
      // Re-queued before the call, so a callback that resets or cancels itself finds its entry
      // queued, and one that throws keeps its schedule.
      if (e->periodic) {
        // Worked case: interval 100 ms, due at 100 ms and now at 350 ms give 2 whole missed beats,
        // so the next run is at 400 ms, still on the grid.
        auto beats = (now - due) / e->interval;  // beats missed while behind are skipped
        Enqueue(e, due + e->interval * (beats + 1));
      }
      e->running = true;
      // Recorded so that a Cancel from inside this callback can see it runs on this thread and
      // must not wait for itself.
      runner = std::this_thread::get_id();
      std::function<void()>* fn = &e->fn;  // stable: only replaced once the entry is idle
      // Released so the callback can call Reset, Cancel or Schedule, which all take mu.
      lock.unlock();
      try {
        (*fn)();
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "timers: callback failed: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "timers: callback failed\n");
      }
      lock.lock();
      e->running = false;
      runner = {};
      std::function<void()> drop;
      // A Cancel made during the run left the function in place; it is taken here after the run
      // and destroyed with mu dropped, since its captures may take mu when destroyed.
      if (e->cancelled) drop = std::move(e->fn);  // cancelled from inside itself
      idle.notify_all();
      if (drop) {
        lock.unlock();
        drop = nullptr;
        lock.lock();
      }
      // Reads the manual clock again after each callback before testing the next head.
      if (manual) now = manualNow;
    }
  }
};

}  // namespace timers_detail

using timers_detail::Core;
using timers_detail::Entry;

// The handle's current timer is cancelled before it takes over the other's, so an overwritten
// timer never fires again.
Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Cancel();
    core_ = std::move(o.core_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

bool Timer::Reset() { return Rearm(std::nullopt); }

bool Timer::Reset(Duration d) { return Rearm(d); }

// Re-queues at now plus the interval whether the entry is queued or has already fired; fails after
// Cancel or once the Timers instance is stopping.
bool Timer::Rearm(std::optional<Duration> delay) {
  if (!entry_) return false;
  std::lock_guard lock(core_->mu);
  if (entry_->cancelled || core_->stop) return false;
  if (delay) entry_->interval = timers_detail::ClampInterval(entry_->periodic, *delay);
  core_->Enqueue(entry_, core_->NowLocked() + entry_->interval);
  return true;
}

void Timer::Cancel() {
  if (!entry_) return;
  std::function<void()> drop;
  {
    std::unique_lock lock(core_->mu);
    entry_->cancelled = true;
    // Taken out of the queue first, so it cannot start again while Cancel waits.
    if (entry_->queued) {
      core_->queue.erase(entry_->pos);
      entry_->queued = false;
    }
    // A callback running on another thread is waited for; from inside the callback itself waiting
    // would never end, so Cancel goes on and leaves the function to FireDue.
    if (entry_->running && core_->runner != std::this_thread::get_id())
      core_->idle.wait(lock, [&] { return !entry_->running; });
    // drop outlives the lock, so the callback and its captures are destroyed with mu released.
    if (!entry_->running) drop = std::move(entry_->fn);
  }
  entry_.reset();
  core_.reset();
}

// Drops only the references; the entry stays queued in Core and, with no handle left to cancel it,
// keeps its schedule until the Timers instance stops.
void Timer::Detach() {
  entry_.reset();
  core_.reset();
}

Timers::Timers() : Timers(false, TimePoint{}) {}

// A manual instance starts no thread; its callbacks run inside Advance.
Timers::Timers(bool manual, TimePoint start) : core_(std::make_shared<Core>(manual, start)) {
  if (!manual) {
    thread_ = std::thread([this] { Loop(); });
    pthread_setname_np(thread_.native_handle(), "mixhall-timers");
  }
}

// stop is set under mu so the thread cannot miss the wake-up between its check and its wait.
Timers::~Timers() {
  {
    std::lock_guard lock(core_->mu);
    core_->stop = true;
    core_->changed.notify_all();
  }
  // Joined before the queue is emptied, so no callback is running when the remaining functions are
  // taken.
  if (thread_.joinable()) thread_.join();
  // Callbacks may hold handles of this instance, whose Cancel takes the lock: release them
  // without it.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(core_->mu);
    for (auto& [at, e] : core_->queue) {
      e->queued = false;
      fns.push_back(std::move(e->fn));
    }
    core_->queue.clear();
  }
}

// Allocated once and never deleted, so it survives static destruction.
Timers& Timers::Default() {
  static Timers* t = new Timers();
  return *t;
}

std::unique_ptr<Timers> Timers::NewManual(TimePoint start) {
  return std::unique_ptr<Timers>(new Timers(true, start));
}

Timer Timers::Every(Duration period, std::function<void()> fn) { return Schedule(period, true, std::move(fn)); }

Timer Timers::After(Duration delay, std::function<void()> fn) { return Schedule(delay, false, std::move(fn)); }

Timer Timers::Schedule(Duration interval, bool periodic, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  e->periodic = periodic;
  e->interval = timers_detail::ClampInterval(periodic, interval);
  std::lock_guard lock(core_->mu);
  core_->Enqueue(e, core_->NowLocked() + e->interval);
  return Timer(core_, e);
}

Timers::TimePoint Timers::Now() const {
  std::lock_guard lock(core_->mu);
  return core_->NowLocked();
}

void Timers::Advance(Duration d) {
  std::unique_lock lock(core_->mu);
  // Does nothing on a threaded instance.
  if (!core_->manual) return;
  TimePoint target = core_->manualNow + d;
  // Each step moves the clock to the head deadline, never backwards, so Now() inside a callback
  // reads its own deadline; e.g. from 0 with Advance(350ms) and a 100 ms period the clock stops at
  // 100, 200 and 300 before settling at 350.
  while (!core_->queue.empty() && core_->queue.begin()->first <= target) {
    core_->manualNow = std::max(core_->manualNow, core_->queue.begin()->first);
    core_->FireDue(lock, core_->manualNow);
  }
  core_->manualNow = target;
}

void Timers::Loop() {
  std::unique_lock lock(core_->mu);
  // FireDue uses the real clock; the thread then sleeps until the head deadline or until Enqueue
  // or the destructor notifies changed, and checks again.
  while (!core_->stop) {
    core_->FireDue(lock, Clock::now());
    if (core_->stop) break;
    if (core_->queue.empty()) {
      core_->changed.wait(lock);
    } else {
      const TimePoint deadline = core_->queue.begin()->first;  // the node may go while we sleep
      core_->changed.wait_until(lock, deadline);
    }
  }
}

}  // namespace tools
