#include "internal/pkg/mixhall/offer_slots.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mixhall {
namespace {

TEST(OfferSlots, AnOfferTakesBothBoundsOrNeither) {
  OfferSlots hub(2), process(3), otherHub(2);
  auto first = OfferSlot::Take(hub, process);
  auto second = OfferSlot::Take(hub, process);
  ASSERT_TRUE(first.ok() && second.ok());
  auto third = OfferSlot::Take(hub, process);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().Is(ErrTooManyOffers));
  EXPECT_EQ(third.error().Text(), "too many offers to peer hubs in flight: all 2 of this hub taken");
  EXPECT_EQ(process.InUse(), 2) << "the hub's refusal takes none of the process's";

  auto other = OfferSlot::Take(otherHub, process);
  ASSERT_TRUE(other.ok());
  auto refused = OfferSlot::Take(otherHub, process);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "too many offers to peer hubs in flight: all 3 of this process taken");
  EXPECT_EQ(otherHub.InUse(), 1) << "the process's refusal gives the hub's slot back";

  { auto gone = std::move(first).value(); }
  EXPECT_EQ(hub.InUse(), 1);
  EXPECT_EQ(process.InUse(), 2);
  EXPECT_TRUE(OfferSlot::Take(otherHub, process).ok()) << "a slot given back is taken again";
}

// Takers of two hubs at once, each holding its slots a random while: never more holders than
// either bound, and every slot back at the end.
TEST(OfferSlots, ConcurrentTakersNeverPassTheBounds) {
  constexpr int kPerHub = 3, kProcess = 4, kThreads = 8, kRounds = 3000;
  OfferSlots hubs[2] = {OfferSlots(kPerHub), OfferSlots(kPerHub)};
  OfferSlots process(kProcess);
  std::atomic<int> holding[2] = {0, 0};
  std::atomic<int> holdingAll{0}, most{0}, mostOfAHub{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t) + 1);
      const int h = t % 2;
      for (int i = 0; i < kRounds; ++i) {
        auto slot = OfferSlot::Take(hubs[h], process);
        if (!slot.ok()) continue;
        ++taken;
        const int mine = ++holding[h];
        const int all = ++holdingAll;
        int seen = mostOfAHub.load();
        while (mine > seen && !mostOfAHub.compare_exchange_weak(seen, mine)) {
        }
        seen = most.load();
        while (all > seen && !most.compare_exchange_weak(seen, all)) {
        }
        // Held a random while by spinning, not yielding: on a loaded core every yield may cost a
        // whole time slice, and a preempted holder makes the contention this wants anyway.
        for (volatile unsigned spin = rng() % 256; spin > 0; spin = spin - 1) {
        }
        --holding[h];
        --holdingAll;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kProcess);
  EXPECT_LE(mostOfAHub.load(), kPerHub);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(process.InUse(), 0);
  EXPECT_EQ(hubs[0].InUse() + hubs[1].InUse(), 0);
}

}  // namespace
}  // namespace mixhall
