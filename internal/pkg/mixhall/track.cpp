/*
 * Builds one track's processing chain and runs a pull of it once per tick. New checks the codec,
 * opens the jitter buffer, adds a resampler for codecs other than Opus and a denoiser when the
 * config asks for one, and starts a once-a-second jitter report. WriteRTP feeds packets into the
 * jitter buffer. GetPcmData pulls 20 ms, converts it to float, gates silence, resamples to a whole
 * frame, denoises or only scores voice, limits the peak and stamps the user's voice power. Stop
 * closes everything once, and the destructor calls it.
 */
#include "internal/pkg/mixhall/track.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/pkg/metrics/metrics.h"
#include "pkg/udpconnectors/inner_id.h"

namespace mixhall {
namespace {

using customErrors::Error;

// Built once, so these two frequent silent outcomes hand back a shared value instead of allocating
// on each tick.
const Error ErrMicDisabled = Error::New("empty data, not error, micDisabled");
const Error ErrIsMuted = Error::New("empty data, not error, isMuted");

constexpr std::size_t kRnnoiseBlock = 480;
constexpr float kInt16Full = 32767.0f;
constexpr double kSilenceLevel = 10.0;  // 32768 x RMS below this is silence

Error LengthError(std::size_t n) { return Error::New(fmt::format("error len pcmFloat32!! n={}", n)); }

}  // namespace

Error PcmResult::ToError() const {
  switch (status) {
    case PcmStatus::kOk: return {};
    case PcmStatus::kMicDisabled: return ErrMicDisabled;
    case PcmStatus::kMuted: return ErrIsMuted;
    // The text carries the measured level, so an all-zero frame reads "empty data, not error,
    // verySilence =0".
    case PcmStatus::kVerySilence: return Error::New(fmt::format("empty data, not error, verySilence ={}", level));
    case PcmStatus::kError: break;
  }
  return err;
}

customErrors::Result<std::shared_ptr<Track>> Track::New(const ::proto::AddTrackReq& req, logger::Sugared log,
                                                        std::shared_ptr<const configs::Config> cfg, Codec codec,
                                                        std::shared_ptr<audioProcessor::VAD> vad, bool useRnnoise,
                                                        std::string eventID, std::string userID, Options options) {
  // Refused before anything is built, so an unknown codec leaves no native state or timer behind.
  if (!IsKnownCodec(codec)) return ErrUnsupportedCodec;
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Track> t(new Track());
  t->innerID_ = udpconnectors::NewInnerID();
  t->ssrc_ = req.ssrctrack();
  t->isMainTrack_ = req.ismaintrack();
  t->eventID_ = std::move(eventID);
  t->userID_ = std::move(userID);
  t->jitter_.emplace(metrics::JitterSeries(t->innerID_, t->eventID_, t->userID_));
  t->logger_ = std::move(log);
  t->config_ = std::move(cfg);
  t->vad_ = std::move(vad);

  const neteq::NetEqConfig nc = JitterBufferConfig(codec, *t->config_);
  auto jb = neteq::InitNetEQ(nc, options.clock);
  if (!jb.ok()) return jb.error();
  t->netEqJitter_ = std::move(jb).value();

  // A failure below leaves what was built to ~Track.
  if (codec != ::proto::OPUS) {
    // Other codecs come out of the jitter buffer at its output rate, and this lifts them to 48
    // kHz.
    auto rs = audioProcessor::resampler::NewResampler(1, 10, nc.outClockRate, 48000);
    if (!rs.ok()) return rs.error();
    t->resampler_ = std::move(rs).value();
  }
  if (t->config_->IsUseRnnoise) {
    auto rn = rnnoise::NewRnnoise();
    if (!rn.ok()) return rn.error();
    t->rnnoise_ = std::move(rn).value();
  }
  // Only a main track denoises or scores voice; an auxiliary track never feeds the shared VAD.
  t->useRnnoise_.store(t->isMainTrack_ && useRnnoise);
  t->useVad_.store(t->isMainTrack_);

  tools::Timers& timers = options.timers ? *options.timers : tools::Timers::Default();
  std::weak_ptr<Track> weak = t;
  // Through a weak pointer the timer does not keep the track alive; once the track is gone the
  // callback does nothing.
  t->jitterTimer_ = timers.Every(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->ReportJitter();
  });
  return t;
}

Track::~Track() { Stop(); }

Error Track::WriteRTP(const rtp::Packet& packet) {
  // With the microphone flag honoured and switched off, packets are dropped without error, so
  // nothing is buffered while the microphone is off.
  if (config_->UseMicState && !isMicEnabled_.load(std::memory_order_relaxed)) return {};
  std::span<const std::uint8_t> payload;
  // A payload shorter than 2 bytes goes in as an empty span, an insert with nothing to decode.
  if (packet.Payload.size() >= 2) payload = packet.Payload.span();
  Error err = netEqJitter_->InsertPacket(ToJitterHeader(packet.Header), payload);
  if (err) logger_.Warn(err.Text());
  return err;
}

void Track::GateToVad() {
  // Probability 0 makes a gated frame count as unvoiced.
  if (useVad_.load(std::memory_order_relaxed)) vad_->AnalyzeVoice(0);
}

PcmResult Track::GetPcmData(PCM& out) {
  if (config_->UseMicState && !isMicEnabled_.load(std::memory_order_relaxed)) {
    GateToVad();
    return {PcmStatus::kMicDisabled, 0, {}};
  }
  auto pulled = netEqJitter_->GetAudio20ms(pulled_);
  if (!pulled.ok()) return {PcmStatus::kError, 0, pulled.error()};
  if (pulled->muted) {
    GateToVad();
    return {PcmStatus::kMuted, 0, {}};
  }
  const std::size_t n = pulled->samples;
  // Without a resampler a whole frame converts straight into out; anything else is staged.
  const bool direct = !resampler_ && n == kFrameSamples;
  float* const converted = direct ? out.pcm.data() : converted_.data();
  float peak = 0;
  double energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(pulled_[i]) / kInt16Full;
    converted[i] = x;
    peak = std::max(peak, std::fabs(x));
    energy += static_cast<double>(x) * x;
  }
  // Example: every sample at 8 gives 32768 x 8/32767, about 8.0, which is silenced; an empty pull
  // gives level 0.
  const double level = n ? 32768.0 * std::sqrt(energy / static_cast<double>(n)) : 0.0;
  if (level < kSilenceLevel) {
    GateToVad();
    return {PcmStatus::kVerySilence, level, {}};
  }

  Error err;
  if (resampler_) {
    // The resampler must hand back exactly one frame; any other length fails the pull.
    err = resampler_->ChangeRateFloat32(std::span<const float>(converted, n), [&](std::span<const float> up) -> Error {
      if (up.size() != kFrameSamples) return LengthError(up.size());
      std::copy(up.begin(), up.end(), out.pcm.begin());
      return {};
    });
  } else if (!direct) {
    // No resampler and a pull that is not a whole frame cannot be turned into output.
    err = LengthError(n);
  }
  if (err) {
    logger_.Warn(err.Text());
    return {PcmStatus::kError, 0, err};
  }

  // Without a denoiser neither denoising nor scoring has anything to do.
  if (rnnoise_) {
    if (useRnnoise_.load(std::memory_order_relaxed)) {
      if (Error e = ProcessWithRNNoise(out.pcm)) return {PcmStatus::kError, 0, e};
    } else if (useVad_.load(std::memory_order_relaxed)) {
      vadCopy_ = out.pcm;  // scored only; the frame leaves undenoised
      if (Error e = ProcessWithRNNoise(vadCopy_)) return {PcmStatus::kError, 0, e};
    }
  }

  // Only the pulled peak decides; the limiter then measures the processed frame.
  if (peak > kPeakLimit) LimitPeak(out.pcm);
  auto [voiced, power] = vad_->GetVAD();
  // The power is passed on only while the user's VAD says voiced, so an unvoiced frame carries 0.
  out.vadPower = voiced ? power : 0.0;
  return {};
}

Error Track::ProcessWithRNNoise(std::span<float> frame) {
  // The length is checked before the denoiser is, so a bad length fails even on a track without a
  // denoiser.
  if (frame.size() % kRnnoiseBlock != 0) {
    Error err = Error::New(fmt::format("decode result must be multiplay {}, curr {}", kRnnoiseBlock, frame.size()));
    logger_.Warn(err.Text());
    return err;
  }
  if (!rnnoise_) return {};
  const bool feedVad = useVad_.load(std::memory_order_relaxed);
  // Each 480-sample block is denoised in place, so a 960-sample frame hands the VAD two
  // probabilities when scoring is on.
  for (std::size_t off = 0; off < frame.size(); off += kRnnoiseBlock) {
    std::span<float> block = frame.subspan(off, kRnnoiseBlock);
    auto prob = rnnoise_->ProcessFrame(block, block);
    if (!prob.ok()) {
      logger_.Warn(prob.error().Text());
      return prob.error();
    }
    if (feedVad) vad_->AnalyzeVoice(*prob);
  }
  return {};
}

void Track::ChangeIsAudioEnabled(bool enabled) {
  SetMicEnabled(enabled);
  // Only switching off flushes; switching on keeps whatever is already buffered.
  if (!enabled) FlushJitterBuffer();
}

void Track::FlushJitterBuffer() { netEqJitter_->FlushBuffers(); }

std::uint64_t Track::GetStat() {
  auto stats = netEqJitter_->GetStats();
  if (!stats.ok()) {
    logger_.Warnf("failed to get neteq stats: {}", stats.error().Text());
    return 0;
  }
  // Mean delay is total delay over emitted frames; checking both against zero avoids dividing by
  // zero and reporting a mean of 0.
  if (stats->JitterBufferEmittedCount != 0 && stats->JitterBufferDelay != 0)
    return stats->JitterBufferDelay / stats->JitterBufferEmittedCount;
  logger_.Debug("nil neteq stats");
  return 0;
}

void Track::ReportJitter() {
  // A tick that fires after Stop reports nothing.
  if (done_->IsClosed()) return;
  if (std::uint64_t ms = GetStat()) jitter_->Get().Observe(static_cast<double>(ms));
}

void Track::Stop() {
  // call_once makes a second Stop, and the destructor's call after an explicit Stop, do nothing.
  std::call_once(stopOnce_, [&] {
    done_->Close();
    jitterTimer_.Cancel();
    if (jitter_) jitter_->Release();  // after the loop's end: no observation follows
    if (netEqJitter_) netEqJitter_->Close();
    if (resampler_) resampler_->Close();
    if (rnnoise_) rnnoise_->Close();
  });
}

}  // namespace mixhall
