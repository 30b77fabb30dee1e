// Conversion of float samples in [-1, 1] to signed 16-bit PCM for the narrow-band codecs.
#pragma once

#include <cmath>
#include <cstdint>

namespace audioProcessor::resampler {

// Scales by 32767 and truncates toward zero. Values past full scale saturate: a 48 -> 8 kHz
// filter overshoots +-1 on steep input, and an unchecked conversion would wrap (or be undefined).
// NaN maps to silence.
constexpr std::int16_t FloatToInt16(float sample) noexcept {
  const float scaled = sample * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  if (scaled != scaled) return 0;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace audioProcessor::resampler
