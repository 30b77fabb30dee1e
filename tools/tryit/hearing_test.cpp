// The try-it client's verdict on one member's audio, on tones of known levels.
#include "tools/tryit/hearing.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace {

// seconds of the given tones, each at the given amplitude (full scale 1).
tryit::Wav Tones(const std::vector<std::pair<double, double>>& tones, double seconds = 3) {
  // Makes seconds of audio summing the given sines; three tones at 0.25 peak at 0.75, so the int16
  // samples never overflow.
  tryit::Wav wav;
  wav.samples.resize(static_cast<std::size_t>(seconds * wav.rate));
  for (std::size_t i = 0; i < wav.samples.size(); ++i) {
    double v = 0;
    for (const auto& [freq, amplitude] : tones)
      v += amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / wav.rate);
    // Scales full scale 1 to 32767, the same scale ToneLevel divides by.
    wav.samples[i] = static_cast<std::int16_t>(std::lround(v * 32767));
  }
  return wav;
}

TEST(Judge, MarksWhatIsWrong) {
  const std::vector<double> tones = {330, 550, 880};
  // speaker1 must hear 550 and 880 Hz but not its own 330 Hz; the listener must hear all three and
  // has no tone of its own.
  const tryit::Expectation speaker1{{550, 880}, 330};
  const tryit::Expectation listener{{330, 550, 880}, 0};
  struct Case {
    const char* name;
    tryit::Wav wav;
    std::size_t packets;
    tryit::Expectation expected;
    bool ok;
    std::string has;
  };
  // 150 frames is 3 s of 20 ms frames. A one-second file with 50 packets holds the right tones but
  // is still MISSING, and an empty Wav measures 0 everywhere, so it is both MISSING and WRONG.
  const Case cases[] = {
      {"mix-minus", Tones({{550, 0.25}, {880, 0.25}}), 150, speaker1, true,
       "330 Hz -99.9 dBFS, 550 Hz -12.0 dBFS, 880 Hz -12.0 dBFS; hears 550 Hz and 880 Hz, not its own 330 Hz"},
      {"its own voice back", Tones({{330, 0.25}, {550, 0.25}, {880, 0.25}}), 150, speaker1, false,
       "880 Hz -12.0 dBFS  <-- BREAKS MIX-MINUS: hears its own 330 Hz"},
      {"a faint echo of its own voice", Tones({{330, 0.02}, {550, 0.25}, {880, 0.25}}), 150, speaker1, false,
       "330 Hz -34.0 dBFS"},
      {"the listener's chord", Tones({{330, 0.25}, {550, 0.25}, {880, 0.25}}), 150, listener, true,
       "; hears 330 Hz, 550 Hz and 880 Hz"},
      {"a tone left out", Tones({{330, 0.25}, {880, 0.25}}), 150, listener, false,
       "<-- WRONG: does not hear 550 Hz"},
      {"silence", Tones({}), 150, listener, false, "<-- WRONG: does not hear 330 Hz, 550 Hz and 880 Hz"},
      {"the server gone a second in", Tones({{550, 0.25}, {880, 0.25}}, 1), 50, speaker1, false,
       "<-- MISSING: 50 of 150 packets while the speakers played"},
      {"nothing at all", tryit::Wav{}, 0, speaker1, false,
       "  <-- MISSING: 0 of 150 packets while the speakers played  <-- WRONG: does not hear 550 Hz and 880 Hz"},
  };
  for (const Case& c : cases) {
    const tryit::Hearing h = tryit::Judge(c.wav, c.packets, 150, tones, c.expected);
    EXPECT_EQ(h.ok, c.ok) << c.name << ": " << h.text;
    EXPECT_NE(h.text.find(c.has), std::string::npos) << c.name << ": " << h.text;
    if (!c.ok) {
      // A failing verdict must never also carry the "; hears" summary.
      EXPECT_EQ(h.text.find("; hears"), std::string::npos) << c.name << ": " << h.text;
    }
  }
}

}  // namespace
