#include "internal/pkg/mixhall/codecs.h"

#include "internal/pkg/audioProcessor/g711/g711_encoder.h"
#include "internal/pkg/audioProcessor/g722/g722_encoder.h"
#include "internal/pkg/audioProcessor/opus/opus_encoder.h"

namespace mixhall {

const customErrors::Error ErrUnsupportedCodec = customErrors::Error::New("unsupported codec");

bool IsKnownCodec(int codec) { return codec >= 0 && codec < kCodecCount; }

CodecInfo CodecTable(Codec codec) {
  switch (codec) {
    case ::proto::OPUS: return {111, 960};
    case ::proto::G722: return {9, 160};
    case ::proto::G711_PCMU: return {0, 160};
    default: return {8, 160};
  }
}

customErrors::Result<std::unique_ptr<audioProcessor::Encoder>> NewCodecEncoder(Codec codec,
                                                                               const configs::Config& cfg) {
  using EncoderPtr = std::unique_ptr<audioProcessor::Encoder>;
  auto wrap = [](auto r) -> customErrors::Result<EncoderPtr> {
    if (!r.ok()) return r.error();
    return EncoderPtr(std::move(r).value());
  };
  switch (codec) {
    case ::proto::OPUS: return wrap(audioProcessor::opus::NewOpusEncoder(cfg.TargetOutputBitrate));
    case ::proto::G722: return wrap(audioProcessor::g722::NewG722Encoder(48000, 8000, 1, 10));
    case ::proto::G711_PCMU:
      return wrap(audioProcessor::g711::NewEncoder(audioProcessor::g711::kPayloadTypePCMU, 48000, 8000, 1, 10));
    case ::proto::G711_PCMA:
      return wrap(audioProcessor::g711::NewEncoder(audioProcessor::g711::kPayloadTypePCMA, 48000, 8000, 1, 10));
    default: return ErrUnsupportedCodec;
  }
}

}  // namespace mixhall
