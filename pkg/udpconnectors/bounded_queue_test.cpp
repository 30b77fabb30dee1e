#include "pkg/udpconnectors/bounded_queue.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace udpconnectors {
namespace {

TEST(BoundedQueue, KeepsOrderAndDropsWhatComesWhileFull) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 5; ++i) (void)q.Push([i](int& slot) { slot = i; });
  EXPECT_EQ(q.Dropped(), 2u);  // 4 and 5
  int got = 0;
  ASSERT_TRUE(q.Pop(got));
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(q.Push([](int& slot) { slot = 6; }));  // room again
  std::vector<int> rest;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.Pop(got));
    rest.push_back(got);
  }
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 6}));
  EXPECT_EQ(q.Dropped(), 2u);
}

TEST(BoundedQueue, CloseEndsTheConsumersWaitAndRefusesMore) {
  BoundedQueue<int> q(4);
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    int got = 0;
    EXPECT_FALSE(q.Pop(got));
    ended = true;
  });
  q.Close();
  consumer.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(q.Push([](int& slot) { slot = 1; }));
  EXPECT_EQ(q.Dropped(), 0u);  // refused for the close, not for room
}

// A popped item leaves nothing behind in its slot: a received payload is released as soon as
// the consumer lets it go, not when the slot is next written.
TEST(BoundedQueue, PoppedItemsAreNotHeldByTheQueue) {
  BoundedQueue<std::shared_ptr<int>> q(2);
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  ASSERT_TRUE(q.Push([&](std::shared_ptr<int>& slot) { slot = std::move(payload); }));
  std::shared_ptr<int> out;
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(*out, 7);
  out.reset();
  EXPECT_TRUE(watch.expired());
}

// Producers on several threads against a consumer that sleeps whenever the queue runs empty:
// every item is taken or counted as dropped, and each producer's items come out in its order.
TEST(BoundedQueue, ProducersAgainstASleepingConsumerLoseNothingUncounted) {
  constexpr int kProducers = 3, kItems = 20000;
  BoundedQueue<std::pair<int, int>> q(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) {
        (void)q.Push([&](std::pair<int, int>& slot) { slot = {p, i}; });
        if (i % 256 == 0) std::this_thread::yield();  // lets the queue run empty now and then
      }
    });
  std::vector<int> last(kProducers, -1);
  std::uint64_t taken = 0;
  std::thread consumer([&] {
    std::pair<int, int> got;
    while (q.Pop(got)) {
      EXPECT_GT(got.second, last[got.first]) << "producer " << got.first;
      last[got.first] = got.second;
      ++taken;
    }
  });
  for (auto& t : producers) t.join();
  // Everything pushed is in the queue or taken; wait (bounded) for the consumer to drain it.
  const std::uint64_t total = static_cast<std::uint64_t>(kProducers) * kItems;
  for (int i = 0; i < 10'000'000 && taken + q.Dropped() < total; ++i) std::this_thread::yield();
  q.Close();
  consumer.join();
  EXPECT_EQ(taken + q.Dropped(), total);
}

}  // namespace
}  // namespace udpconnectors
