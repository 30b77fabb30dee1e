// Test and benchmark helpers: real encoders that turn a sine tone into 20 ms RTP payloads per
// codec, and a tone measurement for decoded output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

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

struct ToneMeasure {
  double rms = 0;        // over all samples, full scale 1.0
  double amplitude = 0;  // of the component at the probed frequency
  double purity = 0;     // share of the signal's power at the probed frequency, 0..1
};
ToneMeasure MeasureTone(std::span<const int16_t> pcm, int sampleRate, double freqHz);

}  // namespace neteq::testkit
