// Counts heap allocations around the block loop: a denoised block must allocate nothing.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rnnoise/rnnoise.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace rnnoise {
namespace {

TEST(RnnoiseAllocTest, BlocksAllocateNothing) {
  auto dn = Rnnoise::New();
  ASSERT_TRUE(dn.ok()) << dn.error().Text();
  std::vector<float> block(kFrameSize), wrong(kFrameSize - 1);
  long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    for (std::size_t j = 0; j < kFrameSize; ++j) block[j] = 0.2f * float((j * 7 + i) % 13) / 13.0f;
    auto r = dn.value()->ProcessFrame(block, block);
    ASSERT_TRUE(r.ok());
    // The refusals are fixed values too.
    ASSERT_FALSE(dn.value()->ProcessFrame(wrong, block).ok());
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace rnnoise
