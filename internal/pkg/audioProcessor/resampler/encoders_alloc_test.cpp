// Counts heap allocations made through operator new while a steady stream of frames is encoded.
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/audioProcessor/g711/g711_encoder.h"
#include "internal/pkg/audioProcessor/g722/g722_encoder.h"
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/audioProcessor/resampler/resampler.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace audioProcessor {
namespace {

using mem::CountThreadAllocations;

// Every encoder is built and every frame prepared before counting starts, so only the
// EncodeFloat32 calls fall inside CountThreadAllocations; one 1500-byte buffer serves all four
// encoders.
TEST(EncodersAllocation, EncodingFramesAllocatesNothing) {
  std::vector<std::pair<const char*, std::unique_ptr<Encoder>>> encoders;
  encoders.emplace_back("opus", opus::NewOpusEncoder(32000).value());
  encoders.emplace_back("g722", g722::NewG722Encoder(48000, 8000, 1, 10).value());
  // The first argument 0 builds the encoder named pcmu here and 8 the one named pcma.
  encoders.emplace_back("pcmu", g711::NewEncoder(0, 48000, 8000, 1, 10).value());
  encoders.emplace_back("pcma", g711::NewEncoder(8, 48000, 8000, 1, 10).value());
  std::vector<std::vector<float>> frames;
  for (std::size_t f = 0; f < 20; ++f) frames.push_back(testutil::Tone(440, 48000, 960, 0.5, f * 960));
  std::vector<std::uint8_t> buf(1500);
  for (auto& [name, enc] : encoders) {
    const auto n = CountThreadAllocations([&] {
      for (const auto& frame : frames) ASSERT_TRUE(enc->EncodeFloat32(frame, buf).ok());
    });
    EXPECT_EQ(n, 0u) << name;
  }
}

TEST(EncodersAllocation, ConvertingFramesAllocatesNothing) {
  struct Case {
    const char* name;
    double in, out;
    std::size_t block;
  };
  // Each block is 20 ms at its input rate (960, 160, 320 samples), the size the Resampler reserves
  // output room for at construction, so no conversion has to grow its buffer.
  const Case cases[] = {{"48k->8k", 48000, 8000, 960}, {"8k->48k", 8000, 48000, 160},
                        {"16k->48k", 16000, 48000, 320}};
  for (const auto& c : cases) {
    auto r = resampler::NewResampler(1, 10, c.in, c.out).value();
    auto block = testutil::Tone(440, c.in, c.block, 0.5);
    const auto n = CountThreadAllocations([&] {
      for (int f = 0; f < 20; ++f) ASSERT_TRUE(r->ChangeRateFloat32(block).ok());
    });
    EXPECT_EQ(n, 0u) << c.name;
  }
}

}  // namespace
}  // namespace audioProcessor
