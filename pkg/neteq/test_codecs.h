// Test and benchmark helpers: real encoders that turn a sine tone into 20 ms RTP payloads per
// codec, real decoders for what a listener receives, and a tone measurement for the result.
// Only the jitter buffer's plain types are used: linking this does not pull the WebRTC library,
// so the encoders' own tests take their reference decoders from here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "pkg/neteq/neteq.h"

namespace neteq::testkit {

// One codec as the jitter buffer sees it.
struct CodecCase {
  const char* name;
  CodecType codec;
  uint8_t payloadType;
  int inClockRate;      // RTP clock rate
  int outClockRate;     // decoder output rate
  uint32_t tsStep;      // RTP timestamp step per 20 ms
  size_t encodeSamples; // samples per 20 ms fed to the encoder, at encodeRate
  int encodeRate;
};

const std::vector<CodecCase>& AllCodecs();
// The case of one codec.
const CodecCase& CaseOf(CodecType codec);
inline void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

NetEqConfig ConfigFor(const CodecCase& c, bool mutedState = true);

// Encodes a continuous sine tone 20 ms at a time.
class ToneEncoder {
 public:
  virtual ~ToneEncoder() = default;
  // The next 20 ms payload; valid until the next call.
  virtual std::span<const uint8_t> Next() = 0;
};
std::unique_ptr<ToneEncoder> MakeToneEncoder(const CodecCase& c, double freqHz, double amplitude);

// Decodes payloads of one codec into 16-bit samples: Opus at 48 kHz, G.722 in its 8 kHz mode
// (the low band, as the hub codes it for listeners), G.711 at 8 kHz.
class ToneDecoder {
 public:
  virtual ~ToneDecoder() = default;
  // Appends the payload's samples to out; false, appending nothing, when the library refused it.
  virtual bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) = 0;
  virtual int Rate() const = 0;
};
// Throws when the library cannot make the decoder.
std::unique_ptr<ToneDecoder> MakeToneDecoder(const CodecCase& c);

using audioProcessor::testutil::MeasureTone;
using audioProcessor::testutil::ToneMeasure;

}  // namespace neteq::testkit
