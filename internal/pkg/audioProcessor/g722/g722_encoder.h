// G.722 encoder over spandsp: resamples a 48 kHz frame to the codec rate and codes it. With the
// system's arguments (48000 -> 8000) it runs at 64 kbit/s on 8 kHz input, one byte per sample.
// destroyMutex_ is held for each whole conversion and for Close; the resampler's lock is taken
// only under it, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/audioProcessor/resampler/resampler.h"
#include "internal/pkg/customErrors/error.h"

struct g722_encode_state_s;

namespace audioProcessor::g722 {

// "incorrect buf size": the buffer has fewer bytes than the frame has 8 kHz samples.
extern const customErrors::Error ErrIncorrectBufSize;

class G722Encoder final : public audioProcessor::Encoder {
 public:
  G722Encoder(const G722Encoder&) = delete;
  G722Encoder& operator=(const G722Encoder&) = delete;
  ~G722Encoder() override;

  // Resamples, converts to 16 bits (saturating) and codes; after Close it fails with
  // "was destroyed!". A short buffer fails before anything is written.
  customErrors::Result<std::size_t> EncodeFloat32(std::span<const float> samples,
                                                  std::span<std::uint8_t> buf) override;
  // Destroys the codec state once, then closes the resampler and returns its result.
  customErrors::Error Close() override;

 private:
  friend customErrors::Result<std::unique_ptr<G722Encoder>> NewG722Encoder(int, int, int, int);
  G722Encoder(std::unique_ptr<resampler::Resampler> resampler, g722_encode_state_s* encoder);

  // Fixed at creation.
  const std::unique_ptr<resampler::Resampler> resampler_;

  std::mutex destroyMutex_;
  // Guarded by destroyMutex_.
  g722_encode_state_s* encoder_;
  bool isDestroyed_ = false;
};

// A resampler from inSampleRate to sampleRate, then the codec state: sampleRate also picks the
// codec's bit rate (48000: 6 bits, 56000: 7 bits, otherwise 8 bits per code) and 8000 selects
// 8 kHz input. The system passes 48000, 8000, 1, 10.
customErrors::Result<std::unique_ptr<G722Encoder>> NewG722Encoder(int inSampleRate,
                                                                  int sampleRate, int channels,
                                                                  int quality);

}  // namespace audioProcessor::g722
