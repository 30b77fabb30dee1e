#include "pkg/udpconnectors/log_limiter.h"

#include <gtest/gtest.h>

namespace udpconnectors {
namespace {

TEST(LogLimiter, OneLinePerIntervalCountedFromTheLastLineLetThrough) {
  auto now = std::chrono::steady_clock::time_point{};
  LogLimiter limiter(std::chrono::seconds(10), [&] { return now; });
  ASSERT_TRUE(limiter.Allow());
  for (int i = 0; i < 3; ++i) {
    now += std::chrono::seconds(3);
    EXPECT_FALSE(limiter.Allow());  // held back lines do not move the interval
  }
  now += std::chrono::seconds(1);  // 10 s after the first line
  ASSERT_TRUE(limiter.Allow());
  now += std::chrono::seconds(9);
  EXPECT_FALSE(limiter.Allow());
  now += std::chrono::seconds(60);
  EXPECT_TRUE(limiter.Allow());
}

}  // namespace
}  // namespace udpconnectors
