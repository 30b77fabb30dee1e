/*
 * Turns float frames into G.711 payloads in two steps. The resampler brings a frame to the output
 * rate and hands its buffer to a callback, which converts each sample to 16 bits and looks up its
 * code in the µ-law or A-law table. EncodeInt16 runs the table step without the resampler. Close
 * only closes the resampler, so after Close EncodeFloat32 fails while EncodeInt16 still codes.
 */
#include "internal/pkg/audioProcessor/g711/g711_encoder.h"

#include <utility>

#include "internal/pkg/audioProcessor/g711/tables.h"
#include "internal/pkg/audioProcessor/resampler/sample_format.h"

namespace audioProcessor::g711 {

const customErrors::Error ErrUnknownPayloadType = customErrors::Error::New("unknown payload type");
const customErrors::Error ErrIncorrectBufSize = customErrors::Error::New("incorrect buf size");

namespace {

// Codes each sample (converted by toInt16) into out, which holds at least samples.size() bytes.
template <class Sample, class ToInt16>
customErrors::Error Code(std::uint8_t payloadType, std::span<const Sample> samples,
                         std::span<std::uint8_t> out, ToInt16 toInt16) {
  // The payload type is first checked here, on every call rather than at creation; any value other
  // than 0 or 8 fails with ErrUnknownPayloadType.
  switch (payloadType) {
    case kPayloadTypePCMU:
      for (std::size_t i = 0; i < samples.size(); ++i) out[i] = UlawOf(toInt16(samples[i]));
      return {};
    case kPayloadTypePCMA:
      for (std::size_t i = 0; i < samples.size(); ++i) out[i] = AlawOf(toInt16(samples[i]));
      return {};
    default:
      return ErrUnknownPayloadType;
  }
}

}  // namespace

customErrors::Result<std::unique_ptr<Encoder>> NewEncoder(std::uint8_t payloadType,
                                                          int inSampleRate, int sampleRate,
                                                          int channels, int quality) {
  auto r = resampler::NewResampler(channels, quality, inSampleRate, sampleRate);
  // A resampler that cannot be made is returned as its error, and no encoder is built.
  if (!r.ok()) return r.error();
  return std::make_unique<Encoder>(payloadType, std::move(r).value());
}

Encoder::Encoder(std::uint8_t payloadType, std::unique_ptr<resampler::Resampler> resampler)
    : payloadType_(payloadType), resampler_(std::move(resampler)) {}

customErrors::Result<std::size_t> Encoder::EncodeFloat32(std::span<const float> samples,
                                                         std::span<std::uint8_t> buf) {
  // Coding runs while the resampler still holds its output, so the table step never reads a
  // buffer that another conversion is refilling.
  return resampler_->ChangeRateFloat32(
      samples, [&](std::span<const float> pcm8k) -> customErrors::Result<std::size_t> {
        // The size check comes before any byte is written, so a short buffer leaves buf untouched.
        // A 20 ms frame of 960 samples at 48 kHz becomes 160 samples at 8 kHz and needs 160 bytes.
        if (buf.size() < pcm8k.size()) return ErrIncorrectBufSize;
        // The result is the sample count, one code byte per sample; bytes of buf past that count
        // are left as they were.
        if (auto err = Code(payloadType_, pcm8k, buf, resampler::FloatToInt16)) return err;
        return pcm8k.size();
      });
}

customErrors::Result<std::size_t> Encoder::EncodeInt16(std::span<const std::int16_t> samples,
                                                       std::span<std::uint8_t> buf) const {
  if (buf.size() < samples.size()) return ErrIncorrectBufSize;
  // The samples are already 16-bit, so the conversion is the identity, and the same size and
  // payload checks apply as for float input.
  if (auto err = Code(payloadType_, samples, buf, [](std::int16_t s) { return s; })) return err;
  return samples.size();
}

// Returns the resampler's own Close result; later EncodeFloat32 calls fail through the closed
// resampler.
customErrors::Error Encoder::Close() { return resampler_->Close(); }

}  // namespace audioProcessor::g711
