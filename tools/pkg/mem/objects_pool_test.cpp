/*
 * Tests the pool: reuse of a returned buffer, the capacity limit on Put, the reseter, the bound on
 * idle buffers, the byte-buffer params and concurrent use. Reuse is checked through data(), since
 * moving a vector keeps its storage, so an equal pointer means the same buffer came back.
 */
#include "tools/pkg/mem/objects_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mem {
namespace {

// Counts constructor calls through a shared counter, so the lambda still reports into it after
// being copied into the pool's std::function.
struct Counting {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  std::function<Bytes()> Constructor(std::size_t cap) {
    return [made = made, cap] {
      ++*made;
      Bytes b;
      b.reserve(cap);
      return b;
    };
  }
};

TEST(ObjectsPool, EmptyPoolBuildsAndReturnedBufferComesBack) {
  Counting c;
  ObjectsPool<Bytes> pool({.MaxSize = 0, .Constructor = c.Constructor(100)});
  Bytes a = pool.Get();
  EXPECT_EQ(*c.made, 1);
  EXPECT_GE(a.capacity(), 100u);
  const std::uint8_t* storage = a.data();
  pool.Put(std::move(a));
  Bytes b = pool.Get();
  EXPECT_EQ(*c.made, 1) << "a pooled buffer must be reused, not rebuilt";
  EXPECT_EQ(b.data(), storage);
}

TEST(ObjectsPool, MaxSizeDropsOnlyLargerBuffers) {
  struct Case {
    const char* name;
    int maxSize;
    std::size_t capacity;
    bool kept;
  };
  // Put drops only capacities strictly above MaxSize, so 64 is kept and 65 is not; -1 keeps all
  // because the check requires MaxSize above 0.
  const Case cases[] = {
      {"no limit keeps a huge buffer", 0, 1 << 20, true},
      {"negative limit means no limit", -1, 1 << 20, true},
      {"capacity at the limit is kept", 64, 64, true},
      {"capacity above the limit is dropped", 64, 65, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Counting c;
    ObjectsPool<Bytes> pool({.MaxSize = tc.maxSize, .Constructor = c.Constructor(8)});
    Bytes big;
    big.reserve(tc.capacity);
    const std::uint8_t* storage = big.data();
    pool.Put(std::move(big));
    EXPECT_EQ(pool.Idle(), tc.kept ? 1u : 0u);
    Bytes got = pool.Get();
    EXPECT_EQ(got.data() == storage, tc.kept);
    // A dropped buffer leaves the pool empty, so Get builds one: the count goes from 0 to 1.
    EXPECT_EQ(*c.made, tc.kept ? 0 : 1);
  }
}

TEST(ObjectsPool, ReseterShapesStoredBuffer) {
  // The constructor gives length 4; after Put the stored buffer is the cleared one, so Get returns
  // it empty rather than {1, 2, 3}.
  ObjectsPool<Bytes> pool({.Constructor = [] { return Bytes(4); },
                           .Reseter = [](Bytes b) { b.clear(); return b; }});
  Bytes b = pool.Get();
  ASSERT_EQ(b.size(), 4u);
  b.assign({1, 2, 3});
  pool.Put(std::move(b));
  EXPECT_TRUE(pool.Get().empty()) << "Put must store what the reseter returns";
}

TEST(ObjectsPool, IdleBuffersAreBounded) {
  // With MaxIdle 2, the first two of the five Puts are stored and the other three are dropped.
  ObjectsPool<Bytes> pool({.MaxIdle = 2});
  for (int i = 0; i < 5; ++i) pool.Put(Bytes(1));
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(ObjectsPool, ByteBuffersHaveTheirSize) {
  // Put keeps the buffer only if its capacity does not exceed 240, which the test expects of a
  // vector built at length 240.
  ObjectsPool<Bytes> pool(ByteBufferParams(240, 240));
  Bytes b = pool.Get();
  EXPECT_EQ(b.size(), 240u);
  pool.Put(std::move(b));
  EXPECT_EQ(pool.Idle(), 1u);
}

// Under concurrent use no buffer may be handed to two takers at once.
TEST(ObjectsPool, ConcurrentTakersNeverShareABuffer) {
  ObjectsPool<Bytes> pool({.Constructor = [] { return Bytes(16); }});
  constexpr int kThreads = 8, kRounds = 2000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Bytes b = pool.Get();
        std::fill(b.begin(), b.end(), static_cast<std::uint8_t>(t));
        // Any byte other than t means another thread wrote the same storage between this Get and
        // Put.
        for (auto v : b) clashes += v != t;
        pool.Put(std::move(b));
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(clashes.load(), 0);
  // A buffer is built only when the pool is empty and each thread holds one at a time, so no more
  // than kThreads buffers ever exist.
  EXPECT_LE(pool.Idle(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace mem
