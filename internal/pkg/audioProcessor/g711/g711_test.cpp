/*
 * Checks the G.711 code tables against spandsp's reference coder, then drives the encoder end to
 * end. The encoder cases are fixed 16-bit vectors, silent and tone frames resampled from 48 kHz,
 * overshoot past full scale, rejected payload types and short buffers, and the state after Close.
 * Each encoder comes from Make, with the arguments the encoder's header gives for the system.
 */
#include "internal/pkg/audioProcessor/g711/g711_encoder.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <cmath>  // before spandsp, whose headers redefine math functions
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}

#include "internal/pkg/audioProcessor/g711/tables.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "pkg/neteq/test_codecs.h"

namespace audioProcessor::g711 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 16-bit conversion the codec must see, written independently of the encoder's own.
std::int16_t Saturated(float x) {
  // Clamping before the cast keeps a value above 1 from wrapping: 1.02 scales to about 33422 and
  // becomes 32767.
  return static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

// A creation failure is reported through EXPECT_TRUE, with the error text.
std::unique_ptr<Encoder> Make(std::uint8_t pt) {
  auto r = NewEncoder(pt, 48000, 8000, 1, 10);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

struct Law {
  const char* name;
  std::uint8_t payloadType;
  neteq::CodecType codec;  // spandsp's decoder of the law is the reference
};
const Law kLaws[] = {{"PCMU", kPayloadTypePCMU, neteq::CodecType::PCMU},
                     {"PCMA", kPayloadTypePCMA, neteq::CodecType::PCMA}};

TEST(G711Tables, EndsAreTheKnownCodes) {
  // Each size is the top index plus one: 32768/4 + 1 for µ-law and 32768/16 + 1 for A-law.
  EXPECT_EQ(kUlawTable.size(), 8193u);
  EXPECT_EQ(kAlawTable.size(), 2049u);
  EXPECT_EQ(Bytes(kUlawTable.begin(), kUlawTable.begin() + 8),
            (Bytes{0xFF, 0xFE, 0xFE, 0xFD, 0xFD, 0xFC, 0xFC, 0xFB}));
  EXPECT_EQ(Bytes(kAlawTable.begin(), kAlawTable.begin() + 8),
            (Bytes{0xD5, 0xD4, 0xD7, 0xD6, 0xD1, 0xD0, 0xD3, 0xD2}));
  EXPECT_EQ(kUlawTable.back(), 0x80);
  EXPECT_EQ(kAlawTable.back(), 0xAA);
}

// Every entry against an independent G.711 implementation.
TEST(G711Tables, AgreeWithAReferenceCoderOnEveryEntry) {
  for (std::size_t i = 0; i < kUlawTable.size(); ++i) {
    // Entry i stands for the linear value 4*i, the same step the table was built with.
    ASSERT_EQ(kUlawTable[i], linear_to_ulaw(static_cast<int>(4 * i))) << "u-law entry " << i;
  }
  // The loop stops before the last A-law entry, whose value 32768 is out of 16-bit range; that
  // entry is checked on its own below.
  for (std::size_t i = 0; i + 1 < kAlawTable.size(); ++i) {
    ASSERT_EQ(kAlawTable[i], linear_to_alaw(static_cast<int>(16 * i))) << "A-law entry " << i;
  }
  EXPECT_EQ(kAlawTable.back(), linear_to_alaw(32767));  // 32768 codes as full scale
}

TEST(G711Encoder, KnownSampleVectors) {
  const std::int16_t samples[] = {0, 1000, 8000, 32767, -1, -1000, -32768};
  struct Case {
    std::uint8_t pt;
    Bytes want;
  };
  const Case cases[] = {
      {kPayloadTypePCMU, {0xFF, 0xCE, 0xA0, 0x80, 0x7F, 0x4E, 0x00}},
      {kPayloadTypePCMA, {0xD5, 0xFA, 0x8A, 0xAA, 0x55, 0x7A, 0x2A}},
  };
  for (const auto& c : cases) {
    auto enc = Make(c.pt);
    // The 16-byte buffer is pre-filled with 0x11, so a byte written past the seventh code would
    // show.
    Bytes out(16, 0x11);
    auto n = enc->EncodeInt16(samples, out);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // Seven samples give seven bytes, one code per sample.
    ASSERT_EQ(*n, 7u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), c.want) << "payload type " << int(c.pt);
    EXPECT_EQ(out[7], 0x11) << "wrote past the codes";
  }
}

TEST(G711Encoder, SilentFrameIsTheZeroCode) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{kPayloadTypePCMU, 0xFF},
                                                         {kPayloadTypePCMA, 0xD5}};
  for (auto [pt, code] : cases) {
    auto enc = Make(pt);
    // 960 samples are 20 ms at 48 kHz, which resample to 160 samples at 8 kHz.
    const std::vector<float> silence(960, 0.0f);
    // Three frames in a row check that the resampler's carried state keeps silence silent after
    // the first frame.
    for (int f = 0; f < 3; ++f) {
      Bytes out(200, 0);
      auto n = enc->EncodeFloat32(silence, out);
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, 160u);
      EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 160, [&](auto b) { return b == code; }));
    }
  }
}

TEST(G711Encoder, ToneDecodesBackToTheTone) {
  for (const auto& law : kLaws) {
    SCOPED_TRACE(law.name);
    auto enc = Make(law.payloadType);
    auto dec = neteq::testkit::MakeToneDecoder(neteq::testkit::CaseOf(law.codec));
    std::vector<double> decoded;
    // 25 frames of 960 samples are 500 ms of input; the first two are skipped below.
    for (std::size_t f = 0; f < 25; ++f) {
      auto frame = testutil::Tone(1000, 48000, 960, 0.5, f * 960);
      Bytes out(160);
      auto n = enc->EncodeFloat32(frame, out);
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, 160u);
      if (f < 2) continue;  // resampler delay
      std::vector<std::int16_t> pcm;
      ASSERT_TRUE(dec->Decode(out, pcm));
      // The decoded 16-bit samples are scaled into [-1, 1) before they are measured at 8 kHz.
      for (auto v : pcm) decoded.push_back(v / 32768.0);
    }
    const double probes[] = {500, 1500, 2000, 3000};
    // The 1000 Hz tone is compared against the four probe frequencies and must exceed the
    // threshold 1e3.
    EXPECT_GT(testutil::DominanceOver<double>(decoded, 1000, 8000, probes), 1e3);
    // The expected value, 0.25*0.25 = 0.0625, is allowed an error of 0.01.
    EXPECT_NEAR(testutil::Power<double>(decoded, 1000, 8000), 0.25 * 0.25, 0.01);
  }
}

// A full-scale-ish square wave (0.96, the limiter's ceiling) overshoots +-1 after the 48 -> 8 kHz
// filter; those samples must code as full scale of their own sign, not wrap to the other.
TEST(G711Encoder, OvershootSaturatesInsteadOfWrapping) {
  for (const auto& law : kLaws) {
    SCOPED_TRACE(law.name);
    auto enc = Make(law.payloadType);
    // A second resampler made with the same arguments sees the same frames, so its output is the
    // exact 8 kHz signal the encoder codes.
    auto reference = resampler::NewResampler(1, 10, 48000, 8000);
    ASSERT_TRUE(reference.ok());
    const auto codeOf = [&](std::int16_t s) {
      return law.payloadType == kPayloadTypePCMU ? UlawOf(s) : AlawOf(s);
    };
    float peak = 0;
    for (std::size_t f = 0; f < 10; ++f) {
      auto frame = testutil::Square(200, 48000, 960, 0.96, f * 960);
      auto ref = (*reference)->ChangeRateFloat32(frame);
      ASSERT_TRUE(ref.ok());
      Bytes out(160);
      ASSERT_TRUE(enc->EncodeFloat32(frame, out).ok());
      for (std::size_t i = 0; i < ref->size(); ++i) {
        const float x = (*ref)[i];
        peak = std::max(peak, std::abs(x));
        const std::int16_t s = Saturated(x);
        // Each byte must equal the code of the independently saturated sample, not only the ones
        // that overshoot.
        ASSERT_EQ(out[i], codeOf(s)) << "sample " << i;
        // Positive overshoot must give the code of 32767, and negative overshoot (below) the code
        // of -32768.
        if (x > 1.0f) {
          ASSERT_EQ(out[i], codeOf(32767)) << "overshoot coded as " << int(out[i]);
        }
        if (x < -1.0f) {
          ASSERT_EQ(out[i], codeOf(-32768)) << "overshoot coded as " << int(out[i]);
        }
      }
    }
    // Without a sample beyond ±1, the checks above would pass trivially.
    ASSERT_GT(peak, 1.0f) << "input did not overshoot; the test proves nothing";
  }
}

TEST(G711Encoder, FailuresWriteNothing) {
  const std::vector<float> frame = testutil::Tone(440, 48000, 960, 0.5);
  struct Case {
    const char* name;
    std::uint8_t pt;
    std::size_t bufLen;
    const char* want;
  };
  const Case cases[] = {
      {"payload type of G.722", 9, 160, "unknown payload type"},
      {"dynamic payload type", 111, 160, "unknown payload type"},
      {"buffer one short", kPayloadTypePCMU, 159, "incorrect buf size"},
      {"empty buffer", kPayloadTypePCMA, 0, "incorrect buf size"},
  };
  for (const auto& c : cases) {
    auto enc = Make(c.pt);  // the payload type is accepted at creation
    Bytes out(c.bufLen, 0x11);
    auto n = enc->EncodeFloat32(frame, out);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().Text(), c.want) << c.name;
    // Every byte still holds 0x11, which shows that neither check writes before failing.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0x11; })) << c.name;

    // With a 160-byte buffer these 160 zero samples fail on the payload type; with 159 or 0 bytes
    // they fail on size.
    const std::int16_t pcm[160] = {};
    auto m = enc->EncodeInt16(pcm, out);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Text(), c.want) << c.name;
  }
}

TEST(G711Encoder, CloseIsIdempotentAndLaterEncodesFail) {
  for (const auto& law : kLaws) {
    auto enc = Make(law.payloadType);
    // Calling through the base interface exercises the overrides as the hub and users reach them.
    std::unique_ptr<audioProcessor::Encoder> asInterface = std::move(enc);
    const std::vector<float> frame(960, 0.1f);
    Bytes out(160);
    ASSERT_TRUE(asInterface->EncodeFloat32(frame, out).ok());
    // An empty Error converts to false, so each Close succeeds, including the second one.
    EXPECT_FALSE(asInterface->Close());
    EXPECT_FALSE(asInterface->Close());
    auto n = asInterface->EncodeFloat32(frame, out);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Text(), "was destroyed!");
    EXPECT_TRUE(n.error().Is(resampler::ErrDestroyed));
  }
}

}  // namespace
}  // namespace audioProcessor::g711
