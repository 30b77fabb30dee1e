// Counts heap allocations around the block loop: a denoised block must allocate nothing.
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rnnoise/rnnoise.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace rnnoise {
namespace {

TEST(RnnoiseAllocTest, BlocksAllocateNothing) {
  auto dn = Rnnoise::New();
  ASSERT_TRUE(dn.ok()) << dn.error().Text();
  std::vector<float> block(kFrameSize), wrong(kFrameSize - 1);
  const auto before = mem::AllocationsSoFar();
  for (int i = 0; i < 100; ++i) {
    for (std::size_t j = 0; j < kFrameSize; ++j) block[j] = 0.2f * float((j * 7 + i) % 13) / 13.0f;
    auto r = dn.value()->ProcessFrame(block, block);
    ASSERT_TRUE(r.ok());
    // The refusals are fixed values too.
    ASSERT_FALSE(dn.value()->ProcessFrame(wrong, block).ok());
  }
  EXPECT_EQ(mem::AllocationsSoFar() - before, 0u);
}

}  // namespace
}  // namespace rnnoise
