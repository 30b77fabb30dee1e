#include "tools/pkg/mem/alloc_counter.h"

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mem {
namespace {

// Every form of operator new a path may use is counted, on the thread that made it. The
// operators are called, not new-expressions, which the compiler may elide in pairs.
TEST(AllocCounter, CountsEveryFormOfNewOnItsThread) {
  constexpr std::align_val_t kAlign{64};
  EXPECT_EQ(CountThreadAllocations([] { ::operator delete(::operator new(8)); }), 1u);
  EXPECT_EQ(CountThreadAllocations([] { ::operator delete[](::operator new[](16)); }), 1u);
  EXPECT_EQ(CountThreadAllocations([&] {
              void* p = ::operator new(100, kAlign);
              EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
              ::operator delete(p, kAlign);
            }),
            1u);
  EXPECT_EQ(CountThreadAllocations([&] { ::operator delete[](::operator new[](0, kAlign), kAlign); }), 1u);
  EXPECT_GT(CountThreadAllocations([] {
              std::vector<int> v(10);
              EXPECT_EQ(v.size(), 10u);
            }),
            0u);
  EXPECT_EQ(CountThreadAllocations([] { ::operator delete(::operator new(8, std::nothrow), std::nothrow); }), 1u);
  EXPECT_EQ(CountThreadAllocations([] { ::operator delete[](::operator new[](8, std::nothrow)); }), 1u);
  EXPECT_EQ(CountThreadAllocations([] {}), 0u);
}

TEST(AllocCounter, OtherThreadsCountOnlyProcessWide) {
  const auto before = AllocationsSoFar();
  const auto mine = CountThreadAllocations([] {
    std::thread t([] { ::operator delete(::operator new(8)); });
    t.join();
  });
  EXPECT_GE(AllocationsSoFar() - before, 1u + mine);
}

}  // namespace
}  // namespace mem
