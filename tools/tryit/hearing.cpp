/*
 * Measures each conference tone in a member's decoded audio and judges it against what that member
 * should hear. ToneLevel gives the level of one tone over the last second; Judge prints every
 * tone's level in dBFS and appends a mark for too few packets, for the member's own tone above
 * kSilent, and for an expected tone below kHeard. Only a verdict with no marks gets the "; hears
 * ..." summary.
 */
#include "tools/tryit/hearing.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"

namespace tryit {

namespace {

constexpr double kHeard = 0.1;     // -20 dBFS: each tone is played at 0.25
constexpr double kSilent = 0.01;   // -40 dBFS: the codec's residue of a tone left out
constexpr double kCovered = 0.8;   // of the frames played; the jitter buffer takes the first few

// Clamping before log10 avoids -infinity for silence; 0.25 gives -12.0, and anything below about
// -99.9 dB shows as -99.9.
double Dbfs(double level) { return std::max(20 * std::log10(std::max(level, 1e-9)), -99.9); }

std::string Hz(double f) { return fmt::format("{} Hz", static_cast<int>(f)); }

std::string Joined(const std::vector<double>& tones) {
  std::string out;
  for (std::size_t i = 0; i < tones.size(); ++i) out += (i == 0 ? "" : i + 1 == tones.size() ? " and " : ", ") + Hz(tones[i]);
  return out;
}

}  // namespace

double ToneLevel(const Wav& wav, double freq) {
  std::span<const std::int16_t> tail(wav.samples);
  const auto n = static_cast<std::size_t>(wav.rate);
  // Only the last second counts (rate samples).
  if (tail.size() > n) tail = tail.last(n);
  if (tail.empty()) return 0;
  return 2 * std::sqrt(audioProcessor::testutil::Power(tail, freq, wav.rate)) / 32767.0;
}

Hearing Judge(const Wav& whilePlaying, std::size_t packets, std::size_t frames, const std::vector<double>& tones,
              const Expectation& expected) {
  Hearing h;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    h.text += fmt::format("{}{} {:.1f} dBFS", i == 0 ? "" : ", ", Hz(tones[i]), Dbfs(ToneLevel(whilePlaying, tones[i])));
  }
  std::vector<std::string> marks;
  // With 150 frames at least 120 packets are needed; 50 is MISSING.
  if (static_cast<double>(packets) < kCovered * static_cast<double>(frames)) {
    marks.push_back(fmt::format("MISSING: {} of {} packets while the speakers played", packets, frames));
  }
  // own of 0 means a listener, whose check is skipped; 0.02 (-34 dBFS) is already above kSilent.
  if (expected.own != 0 && ToneLevel(whilePlaying, expected.own) > kSilent) {
    marks.push_back("BREAKS MIX-MINUS: hears its own " + Hz(expected.own));
  }
  std::vector<double> lacking;
  for (double f : expected.hears)
    if (ToneLevel(whilePlaying, f) < kHeard) lacking.push_back(f);
  if (!lacking.empty()) marks.push_back("WRONG: does not hear " + Joined(lacking));

  h.ok = marks.empty();
  if (h.ok) {
    h.text += "; hears " + Joined(expected.hears);
    if (expected.own != 0) h.text += ", not its own " + Hz(expected.own);
  }
  for (const std::string& m : marks) h.text += "  <-- " + m;
  return h;
}

}  // namespace tryit
