/*
 * Supplies per-codec fixtures for jitter-buffer tests: a fixed table of codec cases, a config for
 * each, and tone encoders and decoders built on Opus, spandsp and the project's G.711 tables. Each
 * encoder fills a reused PCM buffer from a ToneStream at the case's encodeRate and encodes into a
 * reused output buffer, so the returned span is overwritten by the next call. Decoders append to
 * the caller's vector and report a fixed rate. Both factories choose the class by switching on the
 * case's codec.
 */
#include "pkg/neteq/test_codecs.h"

#include "internal/pkg/audioProcessor/g711/tables.h"

#include <cmath>
#include <stdexcept>

// After <cmath>: spandsp redeclares the rounding functions.
#include <opus/opus.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

namespace neteq::testkit {

const std::vector<CodecCase>& AllCodecs() {
  // Built once on first use and never freed, so references to it stay valid. Fields follow
  // CodecCase order: for G.722 the 8000 Hz RTP clock steps 160 per 20 ms, while the encoder takes
  // 320 samples at 16000 Hz.
  static const std::vector<CodecCase> cases = {
      {"opus", CodecType::Opus, 111, 48000, 48000, 960, 960, 48000},
      {"g722", CodecType::G722, 9, 8000, 16000, 160, 320, 16000},
      {"pcmu", CodecType::PCMU, 0, 8000, 8000, 160, 160, 8000},
      {"pcma", CodecType::PCMA, 8, 8000, 8000, 160, 160, 8000},
  };
  return cases;
}

// Linear search; a codec missing from the table throws.
const CodecCase& CaseOf(CodecType codec) {
  for (const auto& c : AllCodecs())
    if (c.codec == codec) return c;
  throw std::invalid_argument("no codec case");
}

// Only the payload type, codec and clock rates vary by case. Fast accelerate is off, and the
// 50-packet and 500 ms limits are the same for every codec.
NetEqConfig ConfigFor(const CodecCase& c, bool mutedState) {
  NetEqConfig cfg;
  cfg.payloadType = c.payloadType;
  cfg.enableFastAccelerate = false;
  cfg.enableMutedState = mutedState;
  cfg.maxPacketsInBuffer = 50;
  cfg.maxDelayMs = 500;
  cfg.codec = c.codec;
  cfg.inClockRate = c.inClockRate;
  cfg.outClockRate = c.outClockRate;
  return cfg;
}

namespace {

using audioProcessor::testutil::ToneStream;

class OpusTone : public ToneEncoder {
 public:
  OpusTone(const CodecCase& c, double freq, double amplitude)
      : tone_(freq, c.encodeRate, amplitude), pcm_(c.encodeSamples), out_(1500) {
    int err = 0;
    // Mono at the case's rate. The 1500 bytes of out_ bound the payload, and an encode error
    // throws instead of returning a span.
    enc_ = opus_encoder_create(c.encodeRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK) throw std::runtime_error("opus_encoder_create");
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(64000));
  }
  ~OpusTone() override { opus_encoder_destroy(enc_); }
  std::span<const uint8_t> Next() override {
    tone_.Fill(pcm_);
    const int n = opus_encode(enc_, pcm_.data(), static_cast<int>(pcm_.size()), out_.data(),
                              static_cast<opus_int32>(out_.size()));
    if (n < 0) throw std::runtime_error("opus_encode");
    return {out_.data(), static_cast<size_t>(n)};
  }

 private:
  OpusEncoder* enc_ = nullptr;
  ToneStream tone_;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> out_;
};

class G722Tone : public ToneEncoder {
 public:
  G722Tone(const CodecCase& c, double freq, double amplitude)
      : tone_(freq, c.encodeRate, amplitude), pcm_(c.encodeSamples), out_(c.encodeSamples) {
    // 16 kHz input at 64 kbit/s: 320 samples make 160 bytes.
    enc_ = g722_encode_init(nullptr, 64000, 0);
    if (enc_ == nullptr) throw std::runtime_error("g722_encode_init");
  }
  ~G722Tone() override { g722_encode_free(enc_); }
  std::span<const uint8_t> Next() override {
    tone_.Fill(pcm_);
    const int n = g722_encode(enc_, out_.data(), pcm_.data(), static_cast<int>(pcm_.size()));
    return {out_.data(), static_cast<size_t>(n)};
  }

 private:
  g722_encode_state_t* enc_ = nullptr;
  ToneStream tone_;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> out_;
};

class G711Tone : public ToneEncoder {
 public:
  G711Tone(const CodecCase& c, double freq, double amplitude)
      : tone_(freq, c.encodeRate, amplitude),
        ulaw_(c.codec == CodecType::PCMU),
        pcm_(c.encodeSamples),
        out_(c.encodeSamples) {}
  // One byte per sample, so 160 samples make a 160-byte payload. The law was fixed at
  // construction: PCMU chooses mu-law and PCMA A-law.
  std::span<const uint8_t> Next() override {
    tone_.Fill(pcm_);
    for (size_t i = 0; i < pcm_.size(); ++i) {
      out_[i] = ulaw_ ? audioProcessor::g711::UlawOf(pcm_[i]) : audioProcessor::g711::AlawOf(pcm_[i]);
    }
    return out_;
  }

 private:
  ToneStream tone_;
  bool ulaw_;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> out_;
};

class OpusDecoding : public ToneDecoder {
 public:
  OpusDecoding() {
    int err = 0;
    dec_ = opus_decoder_create(48000, 1, &err);
    if (err != OPUS_OK || dec_ == nullptr) throw std::runtime_error("opus_decoder_create");
  }
  ~OpusDecoding() override { opus_decoder_destroy(dec_); }
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
    // FEC off; n counts samples per channel, which for this mono decoder is the number of samples
    // to append.
    const int n = opus_decode(dec_, payload.data(), static_cast<opus_int32>(payload.size()), buf_, kMaxFrame, 0);
    if (n < 0) return false;
    out.insert(out.end(), buf_, buf_ + n);
    return true;
  }
  int Rate() const override { return 48000; }

 private:
  static constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz, the longest Opus packet
  OpusDecoder* dec_ = nullptr;
  int16_t buf_[kMaxFrame];
};

class G722Decoding : public ToneDecoder {
 public:
  // 8 kHz output mode, matching the 8000 that Rate reports.
  G722Decoding() : dec_(g722_decode_init(nullptr, 64000, G722_SAMPLE_RATE_8000)) {
    if (dec_ == nullptr) throw std::runtime_error("g722_decode_init");
  }
  ~G722Decoding() override { g722_decode_free(dec_); }
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
    const size_t at = out.size();
    out.resize(at + 2 * payload.size());  // room for the 16 kHz mode too
    const int n = g722_decode(dec_, out.data() + at, payload.data(), static_cast<int>(payload.size()));
    // Trims to what was decoded; a negative count leaves nothing appended.
    out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    return n >= 0;
  }
  int Rate() const override { return 8000; }

 private:
  g722_decode_state_t* dec_ = nullptr;
};

class G711Decoding : public ToneDecoder {
 public:
  explicit G711Decoding(bool ulaw) : ulaw_(ulaw) {}
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
    // Each byte yields one sample, and this decoder never reports failure.
    for (uint8_t b : payload) out.push_back(ulaw_ ? ulaw_to_linear(b) : alaw_to_linear(b));
    return true;
  }
  int Rate() const override { return 8000; }

 private:
  bool ulaw_;
};

}  // namespace

// Both G.711 laws share one class, told apart by a flag; the throw covers a value outside the
// listed enumerators.
std::unique_ptr<ToneDecoder> MakeToneDecoder(const CodecCase& c) {
  switch (c.codec) {
    case CodecType::Opus:
      return std::make_unique<OpusDecoding>();
    case CodecType::G722:
      return std::make_unique<G722Decoding>();
    case CodecType::PCMU:
    case CodecType::PCMA:
      return std::make_unique<G711Decoding>(c.codec == CodecType::PCMU);
  }
  throw std::invalid_argument("no decoder for the codec");
}

// A codec outside the listed ones yields nullptr here rather than an exception.
std::unique_ptr<ToneEncoder> MakeToneEncoder(const CodecCase& c, double freqHz, double amplitude) {
  switch (c.codec) {
    case CodecType::Opus:
      return std::make_unique<OpusTone>(c, freqHz, amplitude);
    case CodecType::G722:
      return std::make_unique<G722Tone>(c, freqHz, amplitude);
    case CodecType::PCMU:
    case CodecType::PCMA:
      return std::make_unique<G711Tone>(c, freqHz, amplitude);
  }
  return nullptr;
}

}  // namespace neteq::testkit
