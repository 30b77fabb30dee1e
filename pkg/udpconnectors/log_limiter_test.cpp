#include "pkg/udpconnectors/log_limiter.h"

#include <gtest/gtest.h>

namespace udpconnectors {
namespace {

TEST(LogLimiter, OneLinePerIntervalWithTheHeldBackCount) {
  auto now = std::chrono::steady_clock::time_point{};
  LogLimiter limiter(std::chrono::seconds(10), [&] { return now; });
  std::uint64_t heldBack = 99;
  ASSERT_TRUE(limiter.Allow(heldBack));
  EXPECT_EQ(heldBack, 0u);
  for (int i = 0; i < 3; ++i) {
    now += std::chrono::seconds(3);
    EXPECT_FALSE(limiter.Allow(heldBack));
  }
  now += std::chrono::seconds(1);  // 10 s after the first line
  ASSERT_TRUE(limiter.Allow(heldBack));
  EXPECT_EQ(heldBack, 3u);
  now += std::chrono::seconds(60);
  ASSERT_TRUE(limiter.Allow(heldBack));
  EXPECT_EQ(heldBack, 0u);
}

}  // namespace
}  // namespace udpconnectors
