#include "internal/pkg/repositories/token_bucket.h"

#include <gtest/gtest.h>

namespace repositories {
namespace {

// A clock that moves only when the bucket sleeps, so the sleeps add up to the pacing alone.
struct FakeTime {
  TokenBucket::Clock::time_point now{};
  TokenBucket::Time Time() {
    return {[this] { return now; }, [this](TokenBucket::Clock::duration d) { now += d; }};
  }
  double Seconds() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }
};

// Reads of the given size through the bucket; the time it took.
double Send(TokenBucket& b, FakeTime& t, std::size_t total, std::size_t read) {
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min({read, total - sent, b.MaxRead()});
    b.Take(n);
    sent += n;
  }
  return t.Seconds();
}

TEST(TokenBucket, FirstCapacityGoesAtOnceThenTheRate) {
  const double rate = 10.0 / 6 * 1048576;  // the default share: 10 MiB/s over 6 uploads
  const struct {
    std::size_t total;
    double seconds;
  } cases[] = {
      {1747626, 0},                                // exactly one bucket: no wait
      {3000000, (3000000 - 1747626) / rate},       // about 0.72 s
      {10 * 1048576, (10 * 1048576 - 1747626) / rate},
  };
  for (const auto& c : cases) {
    FakeTime t;
    TokenBucket b(rate, t.Time());
    EXPECT_EQ(b.Capacity(), 1747626);
    EXPECT_NEAR(Send(b, t, c.total, 65536), c.seconds, 1e-3) << c.total;
  }
}

TEST(TokenBucket, IdleTimeRefillsUpToTheCapacityOnly) {
  FakeTime t;
  TokenBucket b(1000, t.Time());
  b.Take(1000);
  EXPECT_EQ(t.Seconds(), 0);
  t.now += std::chrono::seconds(10);  // ten seconds idle refill one bucket, not ten
  b.Take(2000);
  EXPECT_NEAR(t.Seconds(), 11, 1e-6);
}

TEST(TokenBucket, ReadsAreCappedAtTheBucket) {
  FakeTime t;
  EXPECT_EQ(TokenBucket(1, t.Time()).MaxRead(), 1u);       // one byte per second: byte by byte
  EXPECT_EQ(TokenBucket(0.5e6, t.Time()).MaxRead(), 500000u);
  EXPECT_EQ(TokenBucket(INFINITY, t.Time()).MaxRead(), SIZE_MAX);
  TokenBucket slow(1, t.Time());
  EXPECT_NEAR(Send(slow, t, 5, 65536), 4, 1e-6);  // one at once, then one per second
}

}  // namespace
}  // namespace repositories
