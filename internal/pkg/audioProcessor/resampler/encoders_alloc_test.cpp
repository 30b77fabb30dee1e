// Counts heap allocations made through operator new while a steady stream of frames is encoded.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/audioProcessor/g711/g711_encoder.h"
#include "internal/pkg/audioProcessor/g722/g722_encoder.h"
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/audioProcessor/resampler/resampler.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"

namespace {
std::atomic<long> gAllocations{0};
thread_local bool tCounting = false;
}  // namespace

// The replacement pairs operator new with malloc and operator delete with free, which the
// compiler cannot see across the two.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace audioProcessor {
namespace {

// Allocations made by fn on this thread.
template <class Fn>
long CountAllocations(Fn&& fn) {
  const long before = gAllocations.load();
  tCounting = true;
  fn();
  tCounting = false;
  return gAllocations.load() - before;
}

TEST(EncodersAllocation, CounterSeesAllocations) {
  EXPECT_GT(CountAllocations([] { std::vector<int> v(10); (void)v; }), 0);
}

TEST(EncodersAllocation, EncodingFramesAllocatesNothing) {
  std::vector<std::pair<const char*, std::unique_ptr<Encoder>>> encoders;
  encoders.emplace_back("opus", opus::NewOpusEncoder(32000).value());
  encoders.emplace_back("g722", g722::NewG722Encoder(48000, 8000, 1, 10).value());
  encoders.emplace_back("pcmu", g711::NewEncoder(0, 48000, 8000, 1, 10).value());
  encoders.emplace_back("pcma", g711::NewEncoder(8, 48000, 8000, 1, 10).value());
  std::vector<std::vector<float>> frames;
  for (std::size_t f = 0; f < 20; ++f) frames.push_back(testutil::Tone(440, 48000, 960, 0.5, f * 960));
  std::vector<std::uint8_t> buf(1500);
  for (auto& [name, enc] : encoders) {
    const long n = CountAllocations([&] {
      for (const auto& frame : frames) ASSERT_TRUE(enc->EncodeFloat32(frame, buf).ok());
    });
    EXPECT_EQ(n, 0) << name;
  }
}

TEST(EncodersAllocation, ConvertingFramesAllocatesNothing) {
  struct Case {
    const char* name;
    double in, out;
    std::size_t block;
  };
  const Case cases[] = {{"48k->8k", 48000, 8000, 960}, {"8k->48k", 8000, 48000, 160},
                        {"16k->48k", 16000, 48000, 320}};
  for (const auto& c : cases) {
    auto r = resampler::NewResampler(1, 10, c.in, c.out).value();
    auto block = testutil::Tone(440, c.in, c.block, 0.5);
    const long n = CountAllocations([&] {
      for (int f = 0; f < 20; ++f) ASSERT_TRUE(r->ChangeRateFloat32(block).ok());
    });
    EXPECT_EQ(n, 0) << c.name;
  }
}

}  // namespace
}  // namespace audioProcessor
