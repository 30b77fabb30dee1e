/*
 * Checks how LanePlan turns a per-item cost and a 250 µs share into a number of shares and a cheap
 * flag, that the split holds until the items change or the replan tick, and that smoothing damps
 * one outlier. Each test builds its own plan.
 */
#include "internal/pkg/mixhall/lane_plan.h"

#include <vector>

#include <gtest/gtest.h>

namespace mixhall {
namespace {

// Consecutive ids from `from`; a different `from` gives an equal-length list that compares
// unequal.
std::vector<std::size_t> Items(std::size_t n, std::size_t from = 0) {
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

TEST(LanePlan, SharesFollowTheCostOfTheItems) {
  struct Case {
    const char* name;
    double costUs;
    std::size_t items, maxShares;
    std::size_t wantShares;
    bool wantCheap;
  };
  // For example, 50 µs × 5 / 250 gives 1 share, not cheap since 250 is not below 250; 350 × 5 /
  // 250 gives 7, clamped to 5 items.
  const Case cases[] = {
      {"an encode per share", 300, 5, 6, 5, false},
      {"no more shares than items", 300, 2, 6, 2, false},
      {"no more shares than the pool has", 300, 20, 6, 6, false},
      {"cheap pulls share one thread", 50, 5, 7, 1, false},
      {"below one share in all: not worth a wake-up", 50, 4, 7, 1, true},
      {"denoised pulls spread", 350, 5, 7, 5, false},
      {"a single item", 1000, 1, 6, 1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LanePlan plan(tc.costUs, tc.maxShares, 250);
    EXPECT_EQ(plan.Shares(Items(tc.items)), tc.wantShares);
    EXPECT_EQ(plan.Cheap(), tc.wantCheap);
  }
}

// Items keep their share while they stay the same: a new cost is taken up only at the replan
// tick, a new list of items at once.
TEST(LanePlan, SplitIsKeptUntilTheItemsChangeOrTheReplanTick) {
  LanePlan plan(300, 6, 250);
  const auto five = Items(5);
  ASSERT_EQ(plan.Shares(five), 5u);
  // Each call moves the cost 1/32 toward 30 µs, ending near 30, so 5 × 30 / 250 rounds up to 1.
  for (int i = 0; i < 200; ++i) plan.Measured(5 * 30.0, 5);  // the encodes turned out cheap
  int tick = 1;
  for (; tick < LanePlan::kReplanTicks; ++tick) ASSERT_EQ(plan.Shares(five), 5u) << "tick " << tick;
  EXPECT_EQ(plan.Shares(five), 1u) << "the measured cost was not taken up at the replan tick";
  EXPECT_TRUE(plan.Cheap());

  for (int i = 0; i < 200; ++i) plan.Measured(5 * 300.0, 5);
  EXPECT_EQ(plan.Shares(five), 1u);
  EXPECT_EQ(plan.Shares(Items(5, 1)), 5u) << "a changed set of items keeps the old split";
}

TEST(LanePlan, OnePreemptedTickMovesTheCostLittle) {
  LanePlan plan(300, 6, 250);
  // One 20000 µs item moves 300 by 19700/32, to about 916.
  plan.Measured(20 * 1000.0, 1);
  EXPECT_LT(plan.CostUs(), 1000);
  EXPECT_GT(plan.CostUs(), 300);
  plan.Measured(0, 0);  // nothing ran: no change
  EXPECT_GT(plan.CostUs(), 300);
}

}  // namespace
}  // namespace mixhall
