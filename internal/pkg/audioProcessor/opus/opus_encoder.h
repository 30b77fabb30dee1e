// Opus encoder over libopus: 48 kHz mono, tuned for speech over lossy links (in-band FEC,
// expected loss 25 %, complexity 10, VBR, no DTX). No lock: one task encodes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/customErrors/error.h"

struct OpusEncoder;

namespace audioProcessor::opus {

inline constexpr int kSampleRate = 48000;

class OpusEncoder final : public audioProcessor::Encoder {
 public:
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  // The native state lives exactly as long as this object.
  ~OpusEncoder() override = default;

  // Encodes the whole input as one frame (960 samples = 20 ms in the system) into one packet no
  // longer than buf. Empty input or buffer is refused; a refusal by libopus carries its text.
  customErrors::Result<std::size_t> EncodeFloat32(std::span<const float> samples,
                                                  std::span<std::uint8_t> buf) override;
  // Does nothing: the encoder keeps working until it is destroyed.
  customErrors::Error Close() override;
  // One setting as libopus reports it, by its getter request (an OPUS_GET_*_REQUEST).
  customErrors::Result<std::int32_t> Setting(int getRequest) const;

 private:
  friend customErrors::Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder(int);
  struct NativeDeleter {
    void operator()(::OpusEncoder* encoder) const;
  };
  using NativePtr = std::unique_ptr<::OpusEncoder, NativeDeleter>;
  explicit OpusEncoder(NativePtr encoder) : encoder_(std::move(encoder)) {}

  const NativePtr encoder_;
};

// Creates the encoder at the given bit rate (bits per second); the first libopus step that
// fails ends the construction with libopus's error text.
customErrors::Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder(int bitrate);

}  // namespace audioProcessor::opus
