// The per-codec facts the engine needs: RTP payload type, timestamp step per 20 ms, how its
// jitter buffer is set up, and the encoder a listener of that codec gets.
#pragma once

#include <cstdint>
#include <memory>

#include "configs/config.h"
#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/customErrors/error.h"
#include "mixhall/mixhall.pb.h"
#include "pkg/neteq/neteq.h"
#include "pkg/rtp/packet.h"

namespace mixhall {

using Codec = ::proto::CodecsEnum;
inline constexpr int kCodecCount = 4;  // OPUS, G722, G711_PCMU, G711_PCMA, in that order

struct CodecInfo {
  std::uint8_t payloadType;
  std::uint32_t timestampStep;
  neteq::CodecType jitterCodec;  // the jitter buffer's number for it
  int clockRate;                 // RTP clock rate
  int decodeRate;                // rate its decoder delivers, resampled to 48 kHz unless already
};

// "unsupported codec" for any value outside the four.
extern const customErrors::Error ErrUnsupportedCodec;

bool IsKnownCodec(int codec);
// Only for known codecs.
CodecInfo CodecTable(Codec codec);
// The jitter-buffer setup of an incoming track of this (known) codec.
neteq::NetEqConfig JitterBufferConfig(Codec codec, const configs::Config& cfg);
// The fields of an RTP header a jitter-buffer insert uses.
neteq::RtpHeader ToJitterHeader(const rtp::Header& header);
// The encoder of a listener or of an all-mix of this codec.
customErrors::Result<std::unique_ptr<audioProcessor::Encoder>> NewCodecEncoder(Codec codec,
                                                                               const configs::Config& cfg);

}  // namespace mixhall
