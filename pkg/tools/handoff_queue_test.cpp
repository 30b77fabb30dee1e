#include "pkg/tools/handoff_queue.h"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/tools/wait_testkit.h"

namespace tools {
namespace {

struct Item {
  int value = 0;
};

// Spins (yielding) until cond holds, for at most 30 s.
bool SpinUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  while (!cond())
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::yield();
  return true;
}

// Whether the thread sleeps in the kernel (state S in /proc), as a consumer waiting for items.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// One item at a time, each pushed only once the consumer is asleep in the kernel: a push that
// did not wake it would leave it asleep with an item queued, and the round would never end.
TEST(HandOffQueue, NoWakeUpIsLostWhenTheConsumerSleepsBetweenItems) {
  HandOffQueue<Item> q(4);
  std::atomic<int> seen{0};
  std::atomic<pid_t> tid{0};
  std::thread consumer([&] {
    tid.store(::gettid());
    q.Consume([&](Item& it) { seen.store(it.value, std::memory_order_release); });
  });
  struct Join {  // also when an assertion ends the test early
    HandOffQueue<Item>& q;
    std::thread& t;
    ~Join() {
      q.Close();
      t.join();
    }
  } join{q, consumer};
  ASSERT_TRUE(SpinUntil([&] { return tid.load() != 0; }));
  for (int round = 1; round <= 200; ++round) {
    ASSERT_TRUE(SpinUntil([&] { return Sleeping(tid.load()); })) << round;
    Item* it = q.Acquire();
    it->value = round;
    ASSERT_TRUE(q.Push(it));
    ASSERT_TRUE(SpinUntil([&] { return seen.load(std::memory_order_acquire) == round; })) << round;
  }
}

// Everything queued before Close is consumed, in order, whenever Close comes; nothing after.
TEST(HandOffQueue, CloseDrainsWhatWasQueuedInOrder) {
  for (int closeAfter : {0, 1, 7, 100, 999}) {
    HandOffQueue<Item> q(1000);
    std::vector<int> got;
    std::thread consumer([&] { q.Consume([&](Item& it) { got.push_back(it.value); }); });
    for (int i = 0; i < closeAfter; ++i) {
      Item* it = q.Acquire();
      it->value = i;
      ASSERT_TRUE(q.Push(it));
    }
    q.Close();
    consumer.join();
    std::vector<int> want(static_cast<std::size_t>(closeAfter));
    for (int i = 0; i < closeAfter; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, want) << closeAfter;
  }
}

// A full queue refuses at once; consumed items come back to the producer instead of new ones.
TEST(HandOffQueue, FullQueueRefusesAndItemsAreRecycled) {
  HandOffQueue<Item> q(2);
  Item* a = q.Acquire();
  Item* b = q.Acquire();
  Item* c = q.Acquire();
  ASSERT_TRUE(q.Push(a));
  ASSERT_TRUE(q.Push(b));
  EXPECT_FALSE(q.Push(c));  // nobody consumes yet: no wait, a refusal
  delete c;
  std::promise<void> consumed;
  int n = 0;
  std::thread consumer([&] {
    q.Consume([&](Item&) {
      if (++n == 2) consumed.set_value();
    });
  });
  consumed.get_future().wait();
  ASSERT_TRUE(testkit::Eventually([&] {
    // Both come back; Acquire hands out recycled items before making new ones.
    Item* x = q.Acquire();
    const bool recycled = x == a || x == b;
    if (recycled) EXPECT_TRUE(q.Push(x));
    else delete x;
    return recycled;
  }));
  q.Close();
  consumer.join();
}

}  // namespace
}  // namespace tools
