// G.711 µ-law (payload type 0) and A-law (payload type 8) encoder: resamples a frame to 8 kHz and
// codes it by table, one byte per sample. It has no lock of its own: conversions are serialised
// by its resampler, and the table step works on call-local data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/audioProcessor/resampler/resampler.h"
#include "internal/pkg/customErrors/error.h"

namespace audioProcessor::g711 {

inline constexpr std::uint8_t kPayloadTypePCMU = 0;
inline constexpr std::uint8_t kPayloadTypePCMA = 8;

// "unknown payload type": neither µ-law nor A-law.
extern const customErrors::Error ErrUnknownPayloadType;
// "incorrect buf size": the buffer cannot hold one code per sample.
extern const customErrors::Error ErrIncorrectBufSize;

class Encoder final : public audioProcessor::Encoder {
 public:
  Encoder(std::uint8_t payloadType, std::unique_ptr<resampler::Resampler> resampler);

  // Resamples to 8 kHz, converts to 16 bits (saturating) and codes by payload type. After
  // Close it fails with "was destroyed!".
  customErrors::Result<std::size_t> EncodeFloat32(std::span<const float> samples,
                                                  std::span<std::uint8_t> buf) override;
  // The table step alone, for 16-bit samples already at 8 kHz.
  customErrors::Result<std::size_t> EncodeInt16(std::span<const std::int16_t> samples,
                                                std::span<std::uint8_t> buf) const;
  // Closes the resampler; a second call does nothing.
  customErrors::Error Close() override;

 private:
  const std::uint8_t payloadType_;  // checked when encoding, not at creation
  const std::unique_ptr<resampler::Resampler> resampler_;
};

// A resampler from inSampleRate to sampleRate (the system passes 48000, 8000, 1, 10) in front of
// the table coder; the payload type is validated only when encoding.
customErrors::Result<std::unique_ptr<Encoder>> NewEncoder(std::uint8_t payloadType,
                                                          int inSampleRate, int sampleRate,
                                                          int channels, int quality);

}  // namespace audioProcessor::g711
