// Test helpers: sine tones and single-bin power by Goertzel, for checking that a codec, a
// rate conversion or a jitter buffer keeps a tone where it was. Header only, so that tests of
// every layer can use it without linking anything.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace audioProcessor::testutil {

// n samples of amplitude*sin(2*pi*freq*t), starting at sample index `start` of the tone.
inline std::vector<float> Tone(double freq, double rate, std::size_t n, double amplitude,
                               std::size_t start = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(start + i) / rate));
  }
  return out;
}

// A square wave of the given amplitude: the steepest input a limiter lets through.
inline std::vector<float> Square(double freq, double rate, std::size_t n, double amplitude,
                                 std::size_t start = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = std::fmod(freq * static_cast<double>(start + i) / rate, 1.0);
    out[i] = static_cast<float>(phase < 0.5 ? amplitude : -amplitude);
  }
  return out;
}

// Power of x at freq (Goertzel), normalised so a sine of amplitude A reads about A*A/4.
template <class T>
double Power(std::span<const T> x, double freq, double rate) {
  const double w = 2 * std::numbers::pi * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (T v : x) {
    const double s0 = static_cast<double>(v) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(x.size());
  return p / (n * n);
}

// A continuous tone handed out piece by piece as 16-bit samples (full scale 32767).
class ToneStream {
 public:
  ToneStream(double freq, double rate, double amplitude)
      : step_(2 * std::numbers::pi * freq / rate), amplitude_(amplitude * 32767.0) {}
  // The next out.size() samples of the tone.
  void Fill(std::span<std::int16_t> out) {
    for (auto& s : out) {
      s = static_cast<std::int16_t>(std::lround(amplitude_ * std::sin(step_ * static_cast<double>(next_++))));
    }
  }

 private:
  double step_;
  double amplitude_;
  std::size_t next_ = 0;
};

// Ratio of the power at freq to the largest power at any of the probe frequencies.
template <class T>
double DominanceOver(std::span<const T> x, double freq, double rate,
                     std::span<const double> probes) {
  double other = 1e-30;
  for (double f : probes) other = std::max(other, Power(x, f, rate));
  return Power(x, freq, rate) / other;
}

struct ToneMeasure {
  double rms = 0;        // over all samples, full scale 1.0
  double amplitude = 0;  // of the component at the probed frequency
  double purity = 0;     // share of the signal's power at the probed frequency, 0..1
};

// The tone at freqHz in 16-bit samples (full scale 32767).
inline ToneMeasure MeasureTone(std::span<const std::int16_t> pcm, int sampleRate, double freqHz) {
  ToneMeasure m;
  if (pcm.empty()) return m;
  double energy = 0;
  for (std::int16_t v : pcm) energy += static_cast<double>(v) * v;
  const double meanSquare = energy / static_cast<double>(pcm.size()) / (32767.0 * 32767.0);
  m.rms = std::sqrt(meanSquare);
  m.amplitude = 2 * std::sqrt(Power(pcm, freqHz, sampleRate)) / 32767.0;
  m.purity = meanSquare > 0 ? (m.amplitude * m.amplitude / 2) / meanSquare : 0;
  return m;
}

}  // namespace audioProcessor::testutil
