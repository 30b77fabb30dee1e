#include "pkg/udpconnectors/bounded_queue.h"

#include <atomic>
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

// Slots swap with the consumer's item: a warm queue hands the same storage back and forth
// instead of making new.
TEST(BoundedQueue, SlotsKeepTheirStorage) {
  BoundedQueue<std::vector<int>> q(1);
  std::vector<int> out;
  out.reserve(64);
  const int* storage = out.data();
  ASSERT_TRUE(q.Push([](std::vector<int>& slot) { slot.assign({1, 2, 3}); }));
  ASSERT_TRUE(q.Pop(out));  // the reserved buffer goes into the slot
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(q.Push([](std::vector<int>& slot) { slot.assign({4}); }));
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out, (std::vector<int>{4}));
  EXPECT_EQ(out.data(), storage);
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
