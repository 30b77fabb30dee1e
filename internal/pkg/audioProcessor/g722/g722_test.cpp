#include "internal/pkg/audioProcessor/g722/g722_encoder.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <cmath>  // before spandsp, whose headers redefine math functions
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "pkg/neteq/test_codecs.h"

namespace audioProcessor::g722 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 16-bit conversion the codec must see, written independently of the encoder's own.
std::int16_t Saturated(float x) {
  return static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

std::unique_ptr<G722Encoder> Make() {
  auto r = NewG722Encoder(48000, 8000, 1, 10);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

TEST(G722Encoder, EachFrameIs160BytesWithTheUpperBandBitsSet) {
  auto enc = Make();
  for (std::size_t f = 0; f < 20; ++f) {
    auto frame = testutil::Tone(440, 48000, 960, 0.7, f * 960);
    Bytes out(400, 0);
    auto n = enc->EncodeFloat32(frame, out);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(*n, 160u);
    for (std::size_t i = 0; i < 160; ++i) ASSERT_EQ(out[i] & 0xC0, 0xC0) << "byte " << i;
    EXPECT_TRUE(std::all_of(out.begin() + 160, out.end(), [](auto b) { return b == 0; }));
  }
}

TEST(G722Encoder, ToneDecodesBackToTheTone) {
  auto enc = Make();
  // spandsp's decoder in the mode the payload is made for: 64 kbit/s, 8 kHz samples.
  auto dec = neteq::testkit::MakeToneDecoder(neteq::testkit::CaseOf(neteq::CodecType::G722));
  std::vector<double> decoded;
  for (std::size_t f = 0; f < 25; ++f) {
    auto frame = testutil::Tone(1000, 48000, 960, 0.5, f * 960);
    Bytes out(160);
    ASSERT_TRUE(enc->EncodeFloat32(frame, out).ok());
    std::vector<std::int16_t> pcm;
    ASSERT_TRUE(dec->Decode(out, pcm));
    ASSERT_EQ(pcm.size(), 160u);
    if (f < 5) continue;  // resampler delay and ADPCM adaptation
    for (auto s : pcm) decoded.push_back(s / 32768.0);
  }
  const double probes[] = {500, 1500, 2000, 3000};
  EXPECT_GT(testutil::DominanceOver<double>(decoded, 1000, 8000, probes), 100);
  // The narrow-band mode codes half the input level (samples shifted right once) and the
  // decoder returns it at that level.
  const double power = testutil::Power<double>(decoded, 1000, 8000);
  EXPECT_GT(power, 0.25 * 0.25 * 0.25 * 0.5);
  EXPECT_LT(power, 0.25 * 0.25 * 1.5);
}

// The steep edges of a square wave at the limiter's ceiling overshoot +-1 after resampling. The
// payload must be exactly what the codec makes of the saturated samples.
TEST(G722Encoder, OvershootIsCodedSaturated) {
  auto enc = Make();
  auto reference = resampler::NewResampler(1, 10, 48000, 8000);
  ASSERT_TRUE(reference.ok());
  g722_encode_state_t* raw = g722_encode_init(nullptr, 8000, G722_SAMPLE_RATE_8000);
  float peak = 0;
  for (std::size_t f = 0; f < 10; ++f) {
    auto frame = testutil::Square(200, 48000, 960, 0.96, f * 960);
    auto ref = (*reference)->ChangeRateFloat32(frame);
    ASSERT_TRUE(ref.ok());
    std::vector<std::int16_t> pcm(ref->size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      peak = std::max(peak, std::abs((*ref)[i]));
      pcm[i] = Saturated((*ref)[i]);
    }
    Bytes want(160), got(160);
    ASSERT_EQ(g722_encode(raw, want.data(), pcm.data(), static_cast<int>(pcm.size())), 160);
    ASSERT_TRUE(enc->EncodeFloat32(frame, got).ok());
    ASSERT_EQ(got, want) << "frame " << f;
  }
  g722_encode_free(raw);
  ASSERT_GT(peak, 1.0f) << "input did not overshoot; the test proves nothing";
}

TEST(G722Encoder, ShortBufferFailsWithoutWriting) {
  const std::size_t lengths[] = {0, 1, 159};
  for (std::size_t len : lengths) {
    auto enc = Make();
    Bytes out(len, 0x11);
    auto n = enc->EncodeFloat32(testutil::Tone(440, 48000, 960, 0.5), out);
    ASSERT_FALSE(n.ok()) << len;
    EXPECT_EQ(n.error().Text(), "incorrect buf size");
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0x11; }));
    // The encoder stays usable.
    Bytes ok(160);
    EXPECT_EQ(enc->EncodeFloat32(testutil::Tone(440, 48000, 960, 0.5), ok).value(), 160u);
  }
}

TEST(G722Encoder, CloseIsIdempotentAndLaterEncodesFail) {
  std::unique_ptr<audioProcessor::Encoder> enc = Make();
  const std::vector<float> frame(960, 0.1f);
  Bytes out(160, 0x11);
  ASSERT_TRUE(enc->EncodeFloat32(frame, out).ok());
  EXPECT_FALSE(enc->Close());
  EXPECT_FALSE(enc->Close());
  std::fill(out.begin(), out.end(), 0x11);
  auto n = enc->EncodeFloat32(frame, out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "was destroyed!");
  EXPECT_TRUE(n.error().Is(resampler::ErrDestroyed));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0x11; }));
}

// Close from another task waits for a running encode; afterwards every encode reports the
// closed state. Under ASan this also proves no encode touches the freed codec state.
TEST(G722Encoder, CloseRacingEncodesIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto enc = Make();
    const std::vector<float> frame(960, 0.2f);
    std::thread worker([&] {
      Bytes out(160);
      for (int i = 0; i < 200; ++i) {
        auto n = enc->EncodeFloat32(frame, out);
        if (!n.ok()) {
          ASSERT_TRUE(n.error().Is(resampler::ErrDestroyed));
          return;
        }
        ASSERT_EQ(*n, 160u);
      }
    });
    std::this_thread::yield();
    EXPECT_FALSE(enc->Close());
    worker.join();
  }
}

}  // namespace
}  // namespace audioProcessor::g722
