#include "internal/pkg/audioProcessor/g722/g722_encoder.h"

#include <algorithm>
#include <array>
#include <utility>

#include <cmath>  // before spandsp, whose headers redefine math functions
#include <spandsp/telephony.h>
#include <spandsp/g722.h>

#include "internal/pkg/audioProcessor/resampler/sample_format.h"

namespace audioProcessor::g722 {

const customErrors::Error ErrIncorrectBufSize = customErrors::Error::New("incorrect buf size");

namespace {

constexpr int kNarrowBandRate = 8000;
// 16-bit samples are staged on the stack in pieces of this size; the codec is a stream, so
// coding a frame piecewise gives the same bytes as coding it at once. Even, so 16 kHz input
// never splits a sample pair.
constexpr std::size_t kStageSamples = 320;

}  // namespace

customErrors::Result<std::unique_ptr<G722Encoder>> NewG722Encoder(int inSampleRate,
                                                                  int sampleRate, int channels,
                                                                  int quality) {
  auto r = resampler::NewResampler(channels, quality, inSampleRate, sampleRate);
  if (!r.ok()) return r.error();
  // The library reads its rate argument as the bit rate; the codec rate lands on its default
  // branch, 64 kbit/s.
  g722_encode_state_t* state = g722_encode_init(
      nullptr, sampleRate, sampleRate == kNarrowBandRate ? G722_SAMPLE_RATE_8000 : 0);
  if (state == nullptr) return customErrors::Error::New("g722: create encoder state");
  return std::unique_ptr<G722Encoder>(
      new G722Encoder(inSampleRate, channels, quality, std::move(r).value(), state));
}

G722Encoder::G722Encoder(int inSampleRate, int channels, int quality,
                         std::unique_ptr<resampler::Resampler> resampler,
                         g722_encode_state_s* encoder)
    : inSampleRate_(inSampleRate),
      channels_(channels),
      quality_(quality),
      resampler_(std::move(resampler)),
      encoder_(encoder) {}

G722Encoder::~G722Encoder() {
  if (encoder_ != nullptr) g722_encode_free(encoder_);
}

customErrors::Result<std::size_t> G722Encoder::EncodeFloat32(std::span<const float> samples,
                                                             std::span<std::uint8_t> buf) {
  // Held across the resampling too, so the resampler's output view cannot be refilled by an
  // overlapping call; Close takes this lock first and the resampler's only after releasing it.
  std::lock_guard lock(destroyMutex_);
  if (isDestroyed_) return resampler::ErrDestroyed;
  auto resampled = resampler_->ChangeRateFloat32(samples);
  if (!resampled.ok()) return resampled.error();
  const std::span<const float> pcm = *resampled;
  if (buf.size() < pcm.size()) return ErrIncorrectBufSize;

  std::array<std::int16_t, kStageSamples> stage;
  std::size_t written = 0;
  for (std::size_t at = 0; at < pcm.size(); at += kStageSamples) {
    const std::size_t n = std::min(kStageSamples, pcm.size() - at);
    std::transform(pcm.begin() + at, pcm.begin() + at + n, stage.begin(),
                   resampler::FloatToInt16);
    written += static_cast<std::size_t>(
        g722_encode(encoder_, buf.data() + written, stage.data(), static_cast<int>(n)));
  }
  return written;
}

customErrors::Error G722Encoder::Close() {
  {
    std::lock_guard lock(destroyMutex_);
    if (!isDestroyed_) {
      g722_encode_free(encoder_);
      encoder_ = nullptr;
      isDestroyed_ = true;
    }
  }
  return resampler_->Close();
}

}  // namespace audioProcessor::g722
