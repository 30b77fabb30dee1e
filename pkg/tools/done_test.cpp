#include "pkg/tools/done.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Done, ClosesOnceAndRunsEachCallbackOnce) {
  Done d;
  int runs = 0;
  d.OnClose([&] { ++runs; });
  EXPECT_FALSE(d.IsClosed());
  EXPECT_TRUE(d.Close());
  EXPECT_FALSE(d.Close());
  EXPECT_TRUE(d.IsClosed());
  EXPECT_EQ(runs, 1);
  d.OnClose([&] { ++runs; });  // late watcher runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Done, WaitersWakeAndTimeoutsReport) {
  Done d;
  EXPECT_FALSE(d.WaitFor(std::chrono::milliseconds(5)));
  std::thread t([&] { d.Close(); });
  d.Wait();
  t.join();
  EXPECT_TRUE(d.WaitFor(std::chrono::nanoseconds(0)));
}

TEST(Done, PollerThatSeesClosedSeesTheCloserWrites) {
  // Readers poll IsClosed without the lock; what the closer wrote before Close must be
  // visible to a poller that saw it closed (the thread sanitizer build checks the pairing).
  Done d;
  int payload = 0;
  std::thread closer([&] {
    payload = 42;
    d.Close();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!d.IsClosed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(d.IsClosed());
  EXPECT_EQ(payload, 42);
  closer.join();
}

TEST(Done, ConcurrentClosersOnlyOneWins) {
  Done d;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { winners += d.Close() ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(Done, CallbackMayTouchTheSignal) {
  // A watcher that inspects or re-registers must not deadlock against Close.
  Done d;
  bool sawClosed = false;
  d.OnClose([&] {
    sawClosed = d.IsClosed();
    d.OnClose([] {});
  });
  d.Close();
  EXPECT_TRUE(sawClosed);
}

}  // namespace
}  // namespace tools
