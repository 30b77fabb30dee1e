/*
 * Tests Timers mostly through manual instances, where Advance runs due callbacks on the test's
 * thread and Now() is exact: firing order and times, watchdog re-arming, period restart, the 1 ms
 * floor on periods, cancel, detach and move semantics, release of captured state, callbacks acting
 * on their own handle, and callbacks that throw. Two tests use a threaded instance to check that
 * Cancel waits for a callback running on the timer thread and that nothing runs after Cancel
 * returns, and the last checks a handle outliving its Timers.
 */
#include "pkg/tools/timers.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tools {
namespace {

using namespace std::chrono_literals;
using TP = Timers::TimePoint;

TEST(Timers, ManualClockFiresInDeadlineOrderAtTheirTimes) {
  auto t = Timers::NewManual();
  std::vector<std::pair<char, Timers::Duration>> log;
  // Builds a callback that logs its letter with the manual clock's reading at the moment it runs.
  auto at = [&](char c) { return [&, c] { log.emplace_back(c, t->Now().time_since_epoch()); }; };
  Timer every = t->Every(100ms, at('E'));
  Timer after = t->After(250ms, at('A'));
  Timer zero = t->After(0ms, at('Z'));
  t->Advance(350ms);
  // The zero delay fires at 0 ms, the period at 100, 200 and 300 ms, and the one-shot at 250 ms
  // between them, each seeing Now() at its own deadline.
  std::vector<std::pair<char, Timers::Duration>> want = {
      {'Z', 0ms}, {'E', 100ms}, {'E', 200ms}, {'A', 250ms}, {'E', 300ms}};
  EXPECT_EQ(log, want);
  EXPECT_EQ(t->Now(), TP{} + 350ms);
  log.clear();
  t->Advance(50ms);
  // Only the period's 400 ms run falls in the next 50 ms; the fired one-shot is not queued again.
  EXPECT_EQ(log, (std::vector<std::pair<char, Timers::Duration>>{{'E', 400ms}})) << "one-shot fired twice";
}

TEST(Timers, ResetMovesAWatchdogsDeadline) {
  auto t = Timers::NewManual();
  int fired = 0;
  Timer dog = t->After(1s, [&] { ++fired; });
  for (int i = 0; i < 5; ++i) {  // pings keep arriving before the deadline
    t->Advance(900ms);
    // Each Reset pushes the deadline to 1 s after the current time, so 900 ms steps never reach
    // it.
    ASSERT_TRUE(dog.Reset());
  }
  EXPECT_EQ(fired, 0);
  // After five rounds the clock is at 4.5 s and the deadline at 5.5 s; reaching it exactly fires,
  // since due means at or before now.
  t->Advance(1s);
  EXPECT_EQ(fired, 1);
  // A fired watchdog can be armed again, with a new delay.
  ASSERT_TRUE(dog.Reset(3s));
  t->Advance(2900ms);
  EXPECT_EQ(fired, 1);
  t->Advance(100ms);
  EXPECT_EQ(fired, 2);
}

TEST(Timers, ResetRestartsAPeriodFromNow) {
  auto t = Timers::NewManual();
  std::vector<Timers::Duration> at;
  Timer e = t->Every(100ms, [&] { at.push_back(t->Now().time_since_epoch()); });
  // First run at 100 ms; Reset at 150 ms moves the next runs to 250 and 350 ms instead of 200 and
  // 300.
  t->Advance(150ms);
  e.Reset();
  t->Advance(200ms);
  EXPECT_EQ(at, (std::vector<Timers::Duration>{100ms, 250ms, 350ms}));
}

TEST(Timers, PeriodsAreAtLeastOneMillisecondDelaysAreNot) {
  // A zero period would spin the thread; a zero delay is a legitimate "as soon as possible".
  struct Case {
    const char* name;
    bool periodic;
    bool viaReset;
    std::vector<Timers::Duration> want;  // fire times within the first 2 ms
  };
  const Case cases[] = {
      {"Every(0) runs each millisecond", true, false, {1ms, 2ms}},
      {"periodic Reset(0) runs each millisecond", true, true, {1ms, 2ms}},
      {"After(0) runs at once", false, false, {0ms}},
      {"one-shot Reset(0) runs at once", false, true, {0ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Timers::NewManual();
    std::vector<Timers::Duration> at;
    auto record = [&] { at.push_back(t->Now().time_since_epoch()); };
    // In the Reset cases the first delay is an hour, so only Reset(0) can make anything fire.
    const Timers::Duration first = c.viaReset ? 1h : 0ms;
    Timer timer = c.periodic ? t->Every(first, record) : t->After(first, record);
    if (c.viaReset) {
      ASSERT_TRUE(timer.Reset(0ms));
    }
    // Advance(0) runs what is due right now, which is when a zero-delay one-shot fires.
    t->Advance(0ms);
    t->Advance(2ms);
    EXPECT_EQ(at, c.want);
  }
}

TEST(Timers, CancelAndHandleLifetime) {
  auto t = Timers::NewManual();
  int a = 0, b = 0, c = 0;
  Timer ta = t->Every(10ms, [&] { ++a; });
  {
    // Leaving the scope destroys tb, which cancels it.
    Timer tb = t->Every(10ms, [&] { ++b; });  // destroyed handle cancels
  }
  // The temporary handle is detached before it is destroyed, so its one-shot still fires at 10 ms.
  t->After(10ms, [&] { ++c; }).Detach();  // a detached one-shot still fires
  ta.Cancel();
  EXPECT_FALSE(ta.Reset()) << "cancel is final";
  t->Advance(100ms);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 1);

  // Moving a handle over another cancels the one overwritten.
  int d = 0, e = 0;
  Timer td = t->Every(10ms, [&] { ++d; });
  // Move-assigning cancels the first timer, so only the second runs, at 10, 20 and 30 ms.
  td = t->Every(10ms, [&] { ++e; });
  t->Advance(30ms);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(e, 3);
}

TEST(Timers, CancelReleasesWhatTheCallbackCaptured) {
  auto t = Timers::NewManual();
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  // After the reset below, the only copy of token left lives in the callback.
  Timer e = t->Every(10ms, [token] {});
  token.reset();
  EXPECT_FALSE(weak.expired());
  // Cancel destroys the callback at once, not when the instance goes away.
  e.Cancel();
  EXPECT_TRUE(weak.expired());
}

TEST(Timers, CallbackMayCancelOrResetItself) {
  auto t = Timers::NewManual();
  int runs = 0;
  Timer self;
  self = t->Every(10ms, [&] {
    // This Cancel runs on the firing thread, so it must return without waiting for the callback
    // that is running.
    if (++runs == 3) self.Cancel();  // must not wait for itself
  });
  t->Advance(100ms);
  EXPECT_EQ(runs, 3);

  int again = 0;
  Timer once;
  once = t->After(10ms, [&] {
    // Each run re-arms the one-shot 10 ms later, giving runs at 10, 20, 30 and 40 ms.
    if (++again < 4) once.Reset();
  });
  t->Advance(100ms);
  EXPECT_EQ(again, 4);
}

TEST(Timers, FaultingCallbackDoesNotStopOthers) {
  auto t = Timers::NewManual();
  int good = 0, bad = 0;
  Timer b = t->Every(10ms, [&] {
    ++bad;
    // The throw is caught and logged; the periodic timer was already re-queued, so both timers get
    // their 3 runs.
    throw std::runtime_error("boom");
  });
  Timer g = t->Every(10ms, [&] { ++good; });
  t->Advance(30ms);
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(good, 3);
}

// The threaded instance: callbacks run on its thread and Cancel waits for a running one.
TEST(Timers, CancelWaitsForARunningCallback) {
  Timers timers;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  // With zero delay the threaded instance runs this at once on its own thread, where it blocks on
  // gate until the test releases it.
  Timer slow = timers.After(0ms, [&, gate] {
    ranOn = std::this_thread::get_id();
    started.set_value();
    gate.wait();
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_NE(ranOn, std::this_thread::get_id());

  // Cancel is called from a third thread while the callback is blocked; it must not return before
  // finished is set.
  auto canceller = std::async(std::launch::async, [&] {
    slow.Cancel();
    return finished.load();
  });
  std::this_thread::sleep_for(10ms);  // give Cancel the chance to return too early
  release.set_value();
  EXPECT_TRUE(canceller.get()) << "Cancel returned while the callback was still running";
}

TEST(Timers, ThreadedInstanceRunsPeriodicWork) {
  Timers timers;
  std::atomic<int> n{0};
  std::promise<void> three;
  Timer e = timers.Every(1ms, [&] {
    if (++n == 3) three.set_value();
  });
  ASSERT_EQ(three.get_future().wait_for(30s), std::future_status::ready);
  // Once Cancel returns no run is in progress or pending, so the count must stay put.
  e.Cancel();
  int after = n.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(n.load(), after) << "ran after Cancel returned";
}

TEST(Timers, HandlesOutliveTheirTimers) {
  Timer keep;
  {
    auto t = Timers::NewManual();
    // The handle keeps the shared core alive past the destruction of its instance.
    keep = t->Every(10ms, [] {});
  }
  EXPECT_FALSE(keep.Reset()) << "a timer of a destroyed instance can never fire";
  keep.Cancel();
}

}  // namespace
}  // namespace tools
