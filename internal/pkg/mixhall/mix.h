// Mixing arithmetic of the tick: the sum of 20 ms sources with the 0.96 peak limiter, and
// comfort noise when there is nothing to sum.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace mixhall {

inline constexpr std::size_t kFrameSamples = 960;  // 20 ms at 48 kHz, mono
using Frame = std::array<float, kFrameSamples>;

// A peak above this is scaled down to it; exactly this is left alone.
inline constexpr float kPeakLimit = 0.96f;

// out = sum of the sources sample by sample, in the order given, scaled by kPeakLimit / peak
// when the peak exceeds kPeakLimit. With no sources, out is low-level comfort noise in
// [-2/32768, 2/32768), never scaled.
void MixAndNormalizeAudio(std::span<const float* const> sources, std::span<float, kFrameSamples> out);

// The largest magnitude in samples; 0 for none.
float Peak(std::span<const float> samples);

// Scales frame by kPeakLimit / peak when its peak exceeds kPeakLimit; leaves it alone otherwise.
void LimitPeak(std::span<float, kFrameSamples> frame);

// Fills out with comfort noise; safe to call from any thread at once.
void ComfortNoise(std::span<float, kFrameSamples> out);

}  // namespace mixhall
