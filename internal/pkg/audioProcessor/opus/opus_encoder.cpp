/*
 * Builds a libopus encoder for 48 kHz mono speech and wraps its encode call. NewOpusEncoder
 * creates the native state, applies eight settings in a fixed order and stops at the first
 * refusal. It hands ownership to an OpusEncoder only when every setting succeeds; on an early
 * return the NativePtr destroys the half-configured state. EncodeFloat32 passes the whole input as
 * one frame and returns the packet length libopus reports, and Setting reads one value back
 * through a getter request.
 */
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"

#include <algorithm>
#include <limits>

#include <opus.h>

namespace audioProcessor::opus {

namespace {

const customErrors::Error ErrEmptyInput = customErrors::Error::New("opus: no samples to encode");
const customErrors::Error ErrEmptyBuffer = customErrors::Error::New("opus: empty output buffer");

customErrors::Error LibError(int code) { return customErrors::Error::New(opus_strerror(code)); }

}  // namespace

customErrors::Result<std::unique_ptr<OpusEncoder>> NewOpusEncoder(int bitrate) {
  int err = OPUS_OK;
  OpusEncoder::NativePtr enc(opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &err));
  // The error code is checked before the pointer, so a failed create reports its own code; a null
  // result with no error code is reported as an allocation failure.
  if (err != OPUS_OK) return LibError(err);
  if (!enc) return LibError(OPUS_ALLOC_FAIL);

  struct Step {
    int request;
    opus_int32 value;
  };
  // Bitrate is applied like any other step, so an unusable value such as 0 or -5 fails here with
  // libopus's "invalid argument".
  const Step steps[] = {
      {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE},
      {OPUS_SET_DTX_REQUEST, 0},
      {OPUS_SET_INBAND_FEC_REQUEST, 1},
      {OPUS_SET_MAX_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_FULLBAND},
      {OPUS_SET_BITRATE_REQUEST, bitrate},
      {OPUS_SET_COMPLEXITY_REQUEST, 10},
      {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 25},
      {OPUS_SET_VBR_REQUEST, 1},
  };
  for (const Step& step : steps) {
    if (int r = opus_encoder_ctl(enc.get(), step.request, step.value); r != OPUS_OK) {
      return LibError(r);
    }
  }
  return std::unique_ptr<OpusEncoder>(new OpusEncoder(std::move(enc)));
}

customErrors::Result<std::int32_t> OpusEncoder::Setting(int getRequest) const {
  opus_int32 value = 0;
  if (int r = opus_encoder_ctl(encoder_.get(), getRequest, &value); r != OPUS_OK) return LibError(r);
  return static_cast<std::int32_t>(value);
}

void OpusEncoder::NativeDeleter::operator()(::OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

customErrors::Result<std::size_t> OpusEncoder::EncodeFloat32(std::span<const float> samples,
                                                             std::span<std::uint8_t> buf) {
  if (samples.empty()) return ErrEmptyInput;
  if (buf.empty()) return ErrEmptyBuffer;
  // libopus takes int lengths; anything longer than that is no Opus frame anyway.
  constexpr std::size_t kMaxLen = std::numeric_limits<opus_int32>::max();
  // The frame size is the sample count, so a 960-sample block is one 20 ms frame; lengths libopus
  // does not accept, such as 100, are refused by libopus itself.
  const int frameSize = static_cast<int>(std::min(samples.size(), kMaxLen));
  const auto maxPacket = static_cast<opus_int32>(std::min(buf.size(), kMaxLen));
  const opus_int32 n =
      opus_encode_float(encoder_.get(), samples.data(), frameSize, buf.data(), maxPacket);
  // Negative results are libopus error codes, turned into their text; a result of zero or more is
  // the number of bytes written into buf.
  if (n < 0) return LibError(n);
  return static_cast<std::size_t>(n);
}

customErrors::Error OpusEncoder::Close() { return {}; }

}  // namespace audioProcessor::opus
