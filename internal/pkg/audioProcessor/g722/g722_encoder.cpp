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
      new G722Encoder(std::move(r).value(), state));
}

G722Encoder::G722Encoder(std::unique_ptr<resampler::Resampler> resampler,
                         g722_encode_state_s* encoder)
    : resampler_(std::move(resampler)),
      encoder_(encoder) {}

G722Encoder::~G722Encoder() {
  if (encoder_ != nullptr) g722_encode_free(encoder_);
}

customErrors::Result<std::size_t> G722Encoder::EncodeFloat32(std::span<const float> samples,
                                                             std::span<std::uint8_t> buf) {
  // The codec state is guarded by this lock, the resampler's output by the resampler's, held
  // while the sink codes it. Close takes this lock first and the resampler's only after
  // releasing it, so the order is always encoder then resampler.
  std::lock_guard lock(destroyMutex_);
  if (isDestroyed_) return resampler::ErrDestroyed;
  return resampler_->ChangeRateFloat32(
      samples, [&](std::span<const float> pcm) -> customErrors::Result<std::size_t> {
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
      });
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
