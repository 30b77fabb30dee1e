#include "internal/pkg/audioProcessor/resampler/resampler.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <speex/speex_resampler.h>

namespace audioProcessor::resampler {

const customErrors::Error ErrDestroyed = customErrors::Error::New("was destroyed!");
const customErrors::Error ErrIncorrectBufferSize =
    customErrors::Error::New("ChangeRateFloat32 error: incorrect buffer size");

namespace {

// Output room for n input samples is n * (1 + floor(out / in)): n for 48 -> 8 kHz, 7n for
// 8 -> 48 kHz, 4n for 16 -> 48 kHz.
std::size_t OutputFactor(double inSampleRate, double outSampleRate) {
  return 1 + static_cast<std::size_t>(std::trunc(outSampleRate / inSampleRate));
}

// Blocks of 20 ms are what every caller converts; their room is reserved up front.
constexpr double kFramesPerSecond = 50;

}  // namespace

customErrors::Result<std::unique_ptr<Resampler>> NewResampler(int channels, int quality,
                                                              double inSampleRate,
                                                              double outSampleRate) {
  // Rates are truncated to whole Hz as the library takes them; a rate under 1 Hz has no meaning
  // and would divide by zero in the output-room computation.
  if (!(inSampleRate >= 1 && inSampleRate <= std::numeric_limits<spx_uint32_t>::max()) ||
      !(outSampleRate >= 1 && outSampleRate <= std::numeric_limits<spx_uint32_t>::max())) {
    return customErrors::Error::New(
        fmt::format("resampler: invalid sample rates {} -> {}", inSampleRate, outSampleRate));
  }
  if (channels < 1) {
    return customErrors::Error::New(fmt::format("resampler: invalid channel count {}", channels));
  }
  if (quality < SPEEX_RESAMPLER_QUALITY_MIN || quality > SPEEX_RESAMPLER_QUALITY_MAX) {
    return customErrors::Error::New(fmt::format("resampler: invalid quality {}", quality));
  }
  const auto in = static_cast<spx_uint32_t>(inSampleRate);
  const auto out = static_cast<spx_uint32_t>(outSampleRate);
  int err = RESAMPLER_ERR_SUCCESS;
  SpeexResamplerState* state =
      speex_resampler_init(static_cast<spx_uint32_t>(channels), in, out, quality, &err);
  if (state == nullptr) {
    return customErrors::Error::New(
        fmt::format("resampler: create: {}", speex_resampler_strerror(err)));
  }
  return std::unique_ptr<Resampler>(
      new Resampler(inSampleRate, outSampleRate, state));
}

Resampler::Resampler(double inSampleRate, double outSampleRate, SpeexResamplerState_* state)
    : outputFactor_(OutputFactor(inSampleRate, outSampleRate)),
      speexResampler_(state) {
  const auto frame = static_cast<std::size_t>(inSampleRate / kFramesPerSecond);
  out_.resize(frame * outputFactor_);
}

Resampler::~Resampler() {
  if (speexResampler_ != nullptr) speex_resampler_destroy(speexResampler_);
}

customErrors::Result<std::span<const float>> Resampler::ChangeRateFloat32(
    std::span<const float> in) {
  std::lock_guard lock(destroyMutex_);
  return ConvertLocked(in);
}

customErrors::Result<std::span<const float>> Resampler::ConvertLocked(std::span<const float> in) {
  if (isDestroyed_) return ErrDestroyed;
  if (in.empty()) return std::span<const float>{};
  if (in.size() > std::numeric_limits<spx_uint32_t>::max() / outputFactor_) {
    return ErrIncorrectBufferSize;
  }
  const std::size_t room = in.size() * outputFactor_;
  if (out_.size() < room) out_.resize(room);

  // The library reports its own progress; neither its result code nor the input it consumed
  // changes what is returned (with the system's rates it consumes every block whole).
  auto inLen = static_cast<spx_uint32_t>(in.size());
  auto outLen = static_cast<spx_uint32_t>(room);
  speex_resampler_process_float(speexResampler_, 0, in.data(), &inLen, out_.data(), &outLen);
  if (outLen > room) return ErrIncorrectBufferSize;
  return std::span<const float>(out_.data(), outLen);
}

customErrors::Error Resampler::Close() {
  std::lock_guard lock(destroyMutex_);
  if (isDestroyed_) return {};
  speex_resampler_destroy(speexResampler_);
  speexResampler_ = nullptr;
  isDestroyed_ = true;
  return {};
}

}  // namespace audioProcessor::resampler
