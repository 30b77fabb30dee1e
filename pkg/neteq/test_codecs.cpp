#include "pkg/neteq/test_codecs.h"

#include "internal/pkg/audioProcessor/g711/tables.h"

#include <cmath>
#include <stdexcept>

// After <cmath>: spandsp redeclares the rounding functions.
#include <opus/opus.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>

namespace neteq::testkit {

const std::vector<CodecCase>& AllCodecs() {
  static const std::vector<CodecCase> cases = {
      {"opus", CodecType::Opus, 111, 48000, 48000, 960, 960, 48000},
      {"g722", CodecType::G722, 9, 8000, 16000, 160, 320, 16000},
      {"pcmu", CodecType::PCMU, 0, 8000, 8000, 160, 160, 8000},
      {"pcma", CodecType::PCMA, 8, 8000, 8000, 160, 160, 8000},
  };
  return cases;
}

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

constexpr double kPi = 3.14159265358979323846;

class SineTone {
 public:
  SineTone(double freq, double amplitude, int rate)
      : step_(2 * kPi * freq / rate), amplitude_(amplitude) {}
  void Fill(std::span<int16_t> out) {
    for (auto& s : out) {
      s = static_cast<int16_t>(std::lround(amplitude_ * 32767.0 * std::sin(phase_)));
      phase_ += step_;
      if (phase_ > 2 * kPi) phase_ -= 2 * kPi;
    }
  }

 private:
  double step_;
  double amplitude_;
  double phase_ = 0;
};

class OpusTone : public ToneEncoder {
 public:
  OpusTone(const CodecCase& c, double freq, double amplitude)
      : tone_(freq, amplitude, c.encodeRate), pcm_(c.encodeSamples), out_(1500) {
    int err = 0;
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
  SineTone tone_;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> out_;
};

class G722Tone : public ToneEncoder {
 public:
  G722Tone(const CodecCase& c, double freq, double amplitude)
      : tone_(freq, amplitude, c.encodeRate), pcm_(c.encodeSamples), out_(c.encodeSamples) {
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
  SineTone tone_;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> out_;
};

class G711Tone : public ToneEncoder {
 public:
  G711Tone(const CodecCase& c, double freq, double amplitude)
      : tone_(freq, amplitude, c.encodeRate),
        ulaw_(c.codec == CodecType::PCMU),
        pcm_(c.encodeSamples),
        out_(c.encodeSamples) {}
  std::span<const uint8_t> Next() override {
    tone_.Fill(pcm_);
    for (size_t i = 0; i < pcm_.size(); ++i) {
      out_[i] = ulaw_ ? audioProcessor::g711::UlawOf(pcm_[i]) : audioProcessor::g711::AlawOf(pcm_[i]);
    }
    return out_;
  }

 private:
  SineTone tone_;
  bool ulaw_;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> out_;
};

}  // namespace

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

ToneMeasure MeasureTone(std::span<const int16_t> pcm, int sampleRate, double freqHz) {
  ToneMeasure m;
  if (pcm.empty()) return m;
  double energy = 0;
  double re = 0;
  double im = 0;
  const double w = 2 * kPi * freqHz / sampleRate;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double x = pcm[i] / 32767.0;
    energy += x * x;
    re += x * std::cos(w * static_cast<double>(i));
    im -= x * std::sin(w * static_cast<double>(i));
  }
  const double n = static_cast<double>(pcm.size());
  const double meanSquare = energy / n;
  m.rms = std::sqrt(meanSquare);
  m.amplitude = 2 * std::sqrt(re * re + im * im) / n;
  m.purity = meanSquare > 0 ? (m.amplitude * m.amplitude / 2) / meanSquare : 0;
  return m;
}

}  // namespace neteq::testkit
