#include "internal/pkg/mixhall/tick_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pkg/tools/wait_testkit.h"



namespace mixhall {
namespace {

// True when flag stays unset through a whole window.
bool StaysUnset(const std::atomic<bool>& flag) { return !tools::testkit::YieldsUntilSet(flag); }

TEST(TickQueue, CountsTicksInAndOut) {
  TickQueue q(3);
  EXPECT_TRUE(q.Put());
  EXPECT_TRUE(q.Put());
  EXPECT_EQ(q.Pending(), 2u);
  EXPECT_TRUE(q.Take());
  EXPECT_EQ(q.Pending(), 1u);
  EXPECT_TRUE(q.Take());
  EXPECT_EQ(q.Pending(), 0u);
}

// A full queue holds the ticker back instead of dropping its tick; the tick goes in once the
// loop has taken one.
TEST(TickQueue, FullQueueMakesThePutWaitAndDropsNothing) {
  for (int round = 0; round < 3; ++round) {
    TickQueue q(2);
    ASSERT_TRUE(q.Put());
    ASSERT_TRUE(q.Put());
    std::atomic<bool> putReturned{false};
    bool putResult = false;
    std::thread ticker([&] {
      putResult = q.Put();
      putReturned.store(true);
    });
    EXPECT_TRUE(StaysUnset(putReturned)) << "a Put into a full queue returned";
    EXPECT_EQ(q.Pending(), 2u);
    ASSERT_TRUE(q.Take());
    ticker.join();
    EXPECT_TRUE(putResult);
    EXPECT_EQ(q.Pending(), 2u) << "the waiting tick was dropped";
  }
}

TEST(TickQueue, TakeWaitsForATick) {
  TickQueue q(2);
  std::atomic<bool> taken{false};
  bool result = false;
  std::thread loop([&] {
    result = q.Take();
    taken.store(true);
  });
  EXPECT_TRUE(StaysUnset(taken)) << "a Take from an empty queue returned";
  ASSERT_TRUE(q.Put());
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(q.Pending(), 0u);
}

// Close releases both sides wherever they wait, and every later call answers false. A waiter
// that Close does not wake is left behind (with the queue it waits on) and reported.
TEST(TickQueue, CloseReleasesWaitersOnBothSides) {
  struct Case {
    const char* name;
    bool fullPut;  // the waiter is a Put into a full queue; else a Take from an empty one
  };
  for (const Case c : {Case{"waiting put", true}, Case{"waiting take", false}}) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<TickQueue>(1);
    if (c.fullPut) ASSERT_TRUE(q->Put());
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::atomic<bool>>(true);
    std::thread waiter([q, returned, result, fullPut = c.fullPut] {
      result->store(fullPut ? q->Put() : q->Take());
      returned->store(true);
    });
    EXPECT_TRUE(StaysUnset(*returned));
    q->Close();
    if (!tools::testkit::Eventually([&] { return returned->load(); })) {
      waiter.detach();
      ADD_FAILURE() << "Close did not wake the waiter";
      continue;
    }
    waiter.join();
    EXPECT_FALSE(result->load());
    EXPECT_FALSE(q->Put());
    EXPECT_FALSE(q->Take()) << "a closed queue hands out no more ticks, pending or not";
  }
}

}  // namespace
}  // namespace mixhall
