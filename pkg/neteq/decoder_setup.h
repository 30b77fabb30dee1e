// How a jitter buffer is told about its codec: the decoder factory and the format registered for
// each codec. Internal to the native layer; the binding benchmark's bare-library baseline uses
// the same two, so it measures exactly what the binding sets up. Includes the library's headers.
#pragma once

#include <optional>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_format.h"
#include "api/scoped_refptr.h"
#include "pkg/neteq/neteq.h"

namespace neteq::native {

// Exactly the system's decoders; stateless, shared by every jitter buffer.
const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& DecoderFactory();

// The format registered for codec at the given RTP clock rate; none for a codec outside
// CodecType.
std::optional<webrtc::SdpAudioFormat> FormatFor(CodecType codec, int sampleRate);

}  // namespace neteq::native
