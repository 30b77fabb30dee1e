// The codec-neutral face of an encoder: one 20 ms frame of float samples in, one RTP payload out.
// The hub and the users hold their Opus, G.722 and G.711 encoders only through this interface.
// An encoder serves one task at a time; Close may come from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/pkg/customErrors/error.h"

namespace audioProcessor {

class Encoder {
 public:
  virtual ~Encoder() = default;

  // Releases the native state; a second call does nothing.
  virtual customErrors::Error Close() = 0;

  // Encodes samples (at the rate the encoder was made for) into the start of buf and returns
  // the number of bytes written.
  virtual customErrors::Result<std::size_t> EncodeFloat32(std::span<const float> samples,
                                                          std::span<std::uint8_t> buf) = 0;
};

}  // namespace audioProcessor
