/*
 * Sums 960-sample mono frames sample by sample, then scales the whole frame down when its peak
 * passes kPeakLimit. With nothing to sum, it fills the frame with low-level noise from a
 * per-thread xorshift generator.
 */
#include "internal/pkg/mixhall/mix.h"

#include <cmath>
#include <cstdint>

namespace mixhall {
namespace {

// Per-thread xorshift: the tick's tasks draw noise concurrently without sharing state.
std::uint64_t NextRandom() {
  // XOR with the variable's own address gives each thread a different seed.
  thread_local std::uint64_t state =
      0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

float Peak(std::span<const float> samples) {
  float peak = 0.0f;
  for (float v : samples) peak = std::fmax(peak, std::fabs(v));
  return peak;
}

void LimitPeak(std::span<float, kFrameSamples> frame) {
  const float peak = Peak(frame);
  if (peak > kPeakLimit) {
    // Example: a peak of 1.2 gives a gain of 0.8, so that sample becomes 0.96 and every other
    // sample shrinks by the same factor.
    const float gain = kPeakLimit / peak;
    for (float& v : frame) v *= gain;
  }
}

void ComfortNoise(std::span<float, kFrameSamples> out) {
  constexpr double kScale = 1.0 / 32768.0;
  for (float& s : out) {
    // The top 53 bits times 2^-53 give a double in [0, 1).
    const double u = static_cast<double>(NextRandom() >> 11) * 0x1.0p-53;  // [0, 1)
    s = static_cast<float>((u * 4.0 - 2.0) * kScale);
  }
}

void MixAndNormalizeAudio(std::span<const float* const> sources, std::span<float, kFrameSamples> out) {
  if (sources.empty()) {
    ComfortNoise(out);
    return;
  }
  // Each source pointer must reach kFrameSamples floats.
  const float* first = sources[0];
  for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = first[i];
  for (std::size_t s = 1; s < sources.size(); ++s) {
    const float* src = sources[s];
    for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] += src[i];
  }
  LimitPeak(out);
}

}  // namespace mixhall
