/*
 * Maps each of the four protocol codecs to its fixed RTP and jitter-buffer facts through a table
 * indexed by the codec's enum value. From those facts it builds jitter-buffer settings, and it
 * copies RTP header fields into the jitter buffer's header form. It also creates the matching
 * encoder, where only Opus takes a setting, its bitrate, from the config.
 */
#include "internal/pkg/mixhall/codecs.h"

#include "internal/pkg/audioProcessor/g711/g711_encoder.h"
#include "internal/pkg/audioProcessor/g722/g722_encoder.h"
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"

namespace mixhall {

const customErrors::Error ErrUnsupportedCodec = customErrors::Error::New("unsupported codec");

// Known means a valid index into kCodecs, 0 to kCodecCount - 1.
bool IsKnownCodec(int codec) { return codec >= 0 && codec < kCodecCount; }

namespace {

// Indexed by Codec. G.722 runs its RTP clock at 8 kHz but decodes to 16 kHz.
constexpr CodecInfo kCodecs[kCodecCount] = {
    {111, 960, neteq::CodecType::Opus, 48000, 48000},
    {9, 160, neteq::CodecType::G722, 8000, 16000},
    {0, 160, neteq::CodecType::PCMU, 8000, 8000},
    {8, 160, neteq::CodecType::PCMA, 8000, 8000},
};
// Ties the table's row order to the enum values, so indexing kCodecs by codec stays correct.
static_assert(::proto::OPUS == 0 && ::proto::G722 == 1 && ::proto::G711_PCMU == 2 && ::proto::G711_PCMA == 3);

}  // namespace

// An unknown codec falls back to the PCMA row rather than reading past the table: codec 7 gives
// kCodecs[3].
CodecInfo CodecTable(Codec codec) { return kCodecs[IsKnownCodec(codec) ? codec : ::proto::G711_PCMA]; }

neteq::NetEqConfig JitterBufferConfig(Codec codec, const configs::Config& cfg) {
  const CodecInfo info = CodecTable(codec);
  neteq::NetEqConfig nc;
  nc.payloadType = info.payloadType;
  nc.codec = info.jitterCodec;
  nc.inClockRate = info.clockRate;
  // Differs from inClockRate only for G.722, which is 8000 in and 16000 out.
  nc.outClockRate = info.decodeRate;
  nc.maxPacketsInBuffer = cfg.NetEQMaxPacketsInBuffer;
  nc.maxDelayMs = cfg.NetEQMaxDelayMS;
  nc.enableFastAccelerate = cfg.NetEQEnableFastAccelerate;
  nc.enableMutedState = cfg.NetEQEnableMutedState;
  return nc;
}

neteq::RtpHeader ToJitterHeader(const rtp::Header& header) {
  neteq::RtpHeader h;
  h.marker = header.Marker;
  h.payloadType = header.PayloadType;
  h.sequenceNumber = header.SequenceNumber;
  h.timestamp = header.Timestamp;
  h.ssrc = header.SSRC;
  return h;
}

customErrors::Result<std::unique_ptr<audioProcessor::Encoder>> NewCodecEncoder(Codec codec,
                                                                               const configs::Config& cfg) {
  using EncoderPtr = std::unique_ptr<audioProcessor::Encoder>;
  // Turns a result holding a concrete encoder into one holding the base-class pointer, passing an
  // error through unchanged.
  auto wrap = [](auto r) -> customErrors::Result<EncoderPtr> {
    if (!r.ok()) return r.error();
    return EncoderPtr(std::move(r).value());
  };
  switch (codec) {
    case ::proto::OPUS: return wrap(audioProcessor::opus::NewOpusEncoder(cfg.TargetOutputBitrate));
    // The G.722 and G.711 encoders take fixed arguments and ignore cfg.
    case ::proto::G722: return wrap(audioProcessor::g722::NewG722Encoder(48000, 8000, 1, 10));
    case ::proto::G711_PCMU:
      return wrap(audioProcessor::g711::NewEncoder(audioProcessor::g711::kPayloadTypePCMU, 48000, 8000, 1, 10));
    case ::proto::G711_PCMA:
      return wrap(audioProcessor::g711::NewEncoder(audioProcessor::g711::kPayloadTypePCMA, 48000, 8000, 1, 10));
    // Any value outside the four returns ErrUnsupportedCodec.
    default: return ErrUnsupportedCodec;
  }
}

}  // namespace mixhall
