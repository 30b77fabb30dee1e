// Test helpers: sine tones and single-bin power by Goertzel, for checking that a codec or a
// rate conversion keeps a tone where it was.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// Ratio of the power at freq to the largest power at any of the probe frequencies.
template <class T>
double DominanceOver(std::span<const T> x, double freq, double rate,
                     std::span<const double> probes) {
  double other = 1e-30;
  for (double f : probes) other = std::max(other, Power(x, f, rate));
  return Power(x, freq, rate) / other;
}

}  // namespace audioProcessor::testutil
