/*
 * Tests the Opus wrapper against libopus itself and a reference decoder. Settings are read back
 * through Setting, and tones are encoded in 960-sample frames and decoded to check pitch and
 * level. Silence and bit rate are judged by packet sizes, and each refusal is checked to leave the
 * encoder usable. Each test builds its own encoder through Make, which records a construction
 * failure as a test failure.
 */
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opus.h>

#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "pkg/neteq/test_codecs.h"

namespace audioProcessor::opus {
namespace {

using Bytes = std::vector<std::uint8_t>;
// One 20 ms frame at 48 kHz.
constexpr std::size_t kFrame = 960;
// Output room given to every encode call.
constexpr std::size_t kMaxPacket = 1500;

std::unique_ptr<OpusEncoder> Make(int bitrate = 32000) {
  auto r = NewOpusEncoder(bitrate);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

// The reference decoder, at 48 kHz; samples scaled to full scale 1.0.
std::vector<float> DecodeFloat(neteq::testkit::ToneDecoder& dec, std::span<const std::uint8_t> packet) {
  std::vector<std::int16_t> pcm;
  EXPECT_TRUE(dec.Decode(packet, pcm)) << "the decoder refused the packet";
  std::vector<float> out;
  // Dividing by 32768 maps the int16 range onto [-1, 1).
  for (std::int16_t v : pcm) out.push_back(static_cast<float>(v / 32768.0));
  return out;
}

// What the encoder was told, as libopus itself reports it.
TEST(OpusEncoder, SettingsForSpeechOverLossyLinks) {
  auto enc = Make(48000);
  struct Case {
    const char* name;
    int request;
    std::int32_t want;
  };
  // The last two rows are not set by NewOpusEncoder's steps: the channel setting and the 48 kHz
  // rate come from creation.
  const Case cases[] = {
      {"application", OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_VOIP},
      {"signal", OPUS_GET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE},
      {"dtx", OPUS_GET_DTX_REQUEST, 0},
      {"in-band fec", OPUS_GET_INBAND_FEC_REQUEST, 1},
      {"max bandwidth", OPUS_GET_MAX_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_FULLBAND},
      {"bitrate", OPUS_GET_BITRATE_REQUEST, 48000},
      {"complexity", OPUS_GET_COMPLEXITY_REQUEST, 10},
      {"expected loss", OPUS_GET_PACKET_LOSS_PERC_REQUEST, 25},
      {"vbr", OPUS_GET_VBR_REQUEST, 1},
      {"channels", OPUS_GET_FORCE_CHANNELS_REQUEST, OPUS_AUTO},
      {"sample rate", OPUS_GET_SAMPLE_RATE_REQUEST, 48000},
  };
  for (const Case& c : cases) {
    auto got = enc->Setting(c.request);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(OpusEncoder, ToneDecodesBackToTheTone) {
  const double tones[] = {440, 1000, 3000};
  for (double freq : tones) {
    SCOPED_TRACE(freq);
    auto enc = Make();
    auto dec = neteq::testkit::MakeToneDecoder(neteq::testkit::CaseOf(neteq::CodecType::Opus));
    std::vector<float> decoded;
    for (std::size_t f = 0; f < 50; ++f) {
      auto frame = testutil::Tone(freq, 48000, kFrame, 0.5, f * kFrame);
      Bytes packet(kMaxPacket);
      auto n = enc->EncodeFloat32(frame, packet);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      ASSERT_GT(*n, 0u);
      packet.resize(*n);
      EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 1);
      EXPECT_EQ(opus_packet_get_samples_per_frame(packet.data(), 48000), 960);
      auto pcm = DecodeFloat(*dec, packet);
      ASSERT_EQ(pcm.size(), kFrame);
      // The first five frames (100 ms) are left out so that encoder and decoder start-up does not
      // count in the spectrum.
      if (f >= 5) decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    // Probes sit at half, one and a half and twice the tone, plus 5 kHz; the tone must dominate
    // them by more than the factor 100.
    const double probes[] = {freq * 0.5, freq * 1.5, freq * 2, 5000};
    EXPECT_GT(testutil::DominanceOver<float>(decoded, freq, 48000, probes), 100);
    // The level must survive coding: 0.0625 within ±0.02, about ±32 %.
    EXPECT_NEAR(testutil::Power<float>(decoded, freq, 48000), 0.25 * 0.25, 0.02);
  }
}

// DTX is off: silence still goes out as a packet every frame.
TEST(OpusEncoder, SilenceStillYieldsAPacketEveryFrame) {
  auto enc = Make();
  const std::vector<float> silence(kFrame, 0.0f);
  for (int f = 0; f < 50; ++f) {
    Bytes packet(kMaxPacket);
    auto n = enc->EncodeFloat32(silence, packet);
    ASSERT_TRUE(n.ok());
    // At least one byte per frame, even for digital silence: no frame may be skipped.
    ASSERT_GE(*n, 1u) << "frame " << f;
    ASSERT_LE(*n, packet.size());
  }
}

TEST(OpusEncoder, BitrateSetsThePacketSize) {
  auto average = [](int bitrate) {
    auto enc = Make(bitrate);
    std::size_t total = 0;
    for (std::size_t f = 0; f < 50; ++f) {
      auto frame = testutil::Tone(700, 48000, kFrame, 0.5, f * kFrame);
      // Every seventh sample of the 960 gets the spike, 138 spikes per frame.
      for (std::size_t i = 0; i < frame.size(); i += 7) frame[i] += 0.05f;  // some broadband
      Bytes packet(kMaxPacket);
      total += enc->EncodeFloat32(frame, packet).value();
    }
    return total / 50.0;
  };
  const double low = average(16000), high = average(64000);
  // Quadrupling the rate must at least double the average packet size.
  EXPECT_GT(high, 2 * low) << "16 kbit/s: " << low << " bytes, 64 kbit/s: " << high << " bytes";
  // 16000 / 8 / 50 = 40 bytes per 20 ms frame at exactly 16 kbit/s, so the integer bound is 80:
  // VBR may exceed the target, but not by twice.
  EXPECT_LT(low, 16000 / 8 / 50 * 2);
}

TEST(OpusEncoder, RefusalsLeaveTheEncoderUsable) {
  auto enc = Make();
  const std::vector<float> frame(kFrame, 0.1f);
  const std::vector<float> oddFrame(100, 0.1f);  // not an Opus frame length
  Bytes packet(kMaxPacket);
  struct Case {
    const char* name;
    std::span<const float> samples;
    std::span<std::uint8_t> buf;
    const char* want;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"empty input", {}, packet, ""},
      {"empty buffer", frame, {}, ""},
      {"frame of 100 samples", oddFrame, packet, "invalid argument"},
  };
  for (const auto& c : cases) {
    auto n = enc->EncodeFloat32(c.samples, c.buf);
    ASSERT_FALSE(n.ok()) << c.name;
    if (*c.want) {
      EXPECT_EQ(n.error().Text(), c.want) << c.name;
    } else {
      EXPECT_FALSE(n.error().Text().empty()) << c.name;
    }
    // A full frame after each refusal must still encode, proving the refusal left the state
    // intact.
    EXPECT_GT(enc->EncodeFloat32(frame, packet).value(), 0u) << "after " << c.name;
  }
}

TEST(OpusEncoder, ConstructionFailsWithLibopusError) {
  // Both values are refused by the bitrate step, so construction fails with libopus's text for a
  // bad argument.
  const int badBitrates[] = {0, -5};
  for (int b : badBitrates) {
    auto r = NewOpusEncoder(b);
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_EQ(r.error().Text(), "invalid argument");
  }
}

TEST(OpusEncoder, KeepsEncodingAfterClose) {
  // The encoder is held through the base interface; Close returns an empty Error both times, which
  // tests as false.
  std::unique_ptr<audioProcessor::Encoder> enc = Make(48000);
  const std::vector<float> frame = testutil::Tone(440, 48000, kFrame, 0.5);
  Bytes packet(kMaxPacket);
  EXPECT_FALSE(enc->Close());
  EXPECT_FALSE(enc->Close());
  auto n = enc->EncodeFloat32(frame, packet);
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 0u);
}

}  // namespace
}  // namespace audioProcessor::opus
