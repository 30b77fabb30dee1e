// A track driven packet by packet on a manual clock: what each codec's frame looks like, which
// gate stops a frame and with what text, the peak limiter, the denoiser and voice scoring, and
// what is left after Stop.
#include "internal/pkg/mixhall/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "internal/pkg/audioProcessor/g711/tables.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/metrics/metrics_testkit.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "pkg/neteq/test_codecs.h"

namespace mixhall {
namespace {

using testkit::Speaker;

constexpr double kToneHz = 400;  // whole cycles in every 10 ms
constexpr double kToneAmplitude = 0.3;
constexpr int kWarmUp = 15;  // ticks before the jitter buffer plays steadily
constexpr const char* kEvent = "track-test-event";
constexpr const char* kUser = "track-test-user";

std::vector<std::int16_t> ToInt16(std::span<const float> frame) {
  std::vector<std::int16_t> out;
  out.reserve(frame.size());
  for (float v : frame) out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
  return out;
}

// A packet of a given payload, in the same sequence as a speaker's packets would run.
class RawSender {
 public:
  explicit RawSender(std::uint8_t payloadType, std::uint32_t tsStep) : pt_(payloadType), step_(tsStep) {}
  rtp::Packet Next(std::vector<std::uint8_t> payload) {
    rtp::Packet p;
    p.Header.PayloadType = pt_;
    p.Header.SequenceNumber = seq_++;
    p.Header.Timestamp = ts_;
    p.Header.SSRC = 77;
    ts_ += step_;
    p.Payload = rtp::SharedBytes::Take(std::move(payload));
    return p;
  }

 private:
  std::uint8_t pt_;
  std::uint32_t step_;
  std::uint16_t seq_ = 1;
  std::uint32_t ts_ = 1000;
};

// 160 samples of PCMU, 20 ms at 8 kHz, from a per-sample function.
std::vector<std::uint8_t> Pcmu(const std::function<std::int16_t(int)>& sample) {
  std::vector<std::uint8_t> out(160);
  for (int i = 0; i < 160; ++i) out[i] = audioProcessor::g711::UlawOf(sample(i));
  return out;
}

struct TrackSetup {
  Codec codec = ::proto::OPUS;
  bool main = true;
  bool useRnnoise = false;  // what the user passes
  bool isUseRnnoise = false;  // IS_USE_RNNOISE
  bool useMicState = true;    // USE_MIC_STATE
  std::int64_t vadAttemptsTrue = 2;
  std::int64_t vadAttemptsFalse = 1000;
  float vadThreshold = 0.5f;
};

// One track with its own clock, timers and voice decision.
class Rig {
 public:
  explicit Rig(const TrackSetup& s) : timers_(tools::Timers::NewManual()) {
    auto c = testkit::TestConfig();
    c.IsUseRnnoise = s.isUseRnnoise;
    c.UseMicState = s.useMicState;
    cfg_ = std::make_shared<const configs::Config>(c);
    vad_ = std::make_shared<audioProcessor::VAD>(s.vadAttemptsTrue, s.vadAttemptsFalse, s.vadThreshold, [] { return 0; });
    ::proto::AddTrackReq req;
    req.set_ssrctrack(77);
    req.set_ismaintrack(s.main);
    TrackOptions o;
    o.clock = &clock_;
    o.timers = timers_.get();
    auto t = Track::New(req, {}, cfg_, s.codec, vad_, s.useRnnoise, kEvent, kUser, o);
    EXPECT_TRUE(t.ok()) << t.error().Text();
    if (t.ok()) track_ = *t;
  }
  ~Rig() {
    if (track_) track_->Stop();
  }

  Track& track() { return *track_; }
  audioProcessor::VAD& vad() { return *vad_; }

  // One tick: the packet (if any) arrives, 20 ms pass, the hub pulls a frame.
  PcmResult Tick(const std::optional<rtp::Packet>& packet = std::nullopt) {
    if (packet) {
      EXPECT_FALSE(track_->WriteRTP(*packet)) << "insert refused";
    }
    clock_.AdvanceMs(20);
    timers_->Advance(std::chrono::milliseconds(20));
    return track_->GetPcmData(pcm_);
  }
  PcmResult Tick(Speaker& s) { return Tick(s.Next()); }
  const PCM& pcm() const { return pcm_; }

  neteq::ManualClock clock_;
  std::unique_ptr<tools::Timers> timers_;

 private:
  std::shared_ptr<const configs::Config> cfg_;
  std::shared_ptr<audioProcessor::VAD> vad_;
  TrackPtr track_;
  PCM pcm_;
};

// --- Frames per codec ---------------------------------------------------------------------

class CodecFrames : public ::testing::TestWithParam<Codec> {};

TEST_P(CodecFrames, ToneComesOutAs960SamplesAt48kHz) {
  Rig rig({.codec = GetParam()});
  Speaker speaker(GetParam(), 77, kToneHz, kToneAmplitude);
  std::vector<std::int16_t> steady;
  for (int i = 0; i < 50; ++i) {
    PcmResult r = rig.Tick(speaker);
    if (i < kWarmUp) continue;
    ASSERT_TRUE(r.ok()) << "tick " << i << ": " << r.ToError().Text();
    auto s = ToInt16(rig.pcm().pcm);
    steady.insert(steady.end(), s.begin(), s.end());
  }
  // Any rate other than 48 kHz would move the tone off the probed frequency.
  const auto m = neteq::testkit::MeasureTone(steady, 48000, kToneHz);
  EXPECT_NEAR(m.amplitude, kToneAmplitude, 0.15 * kToneAmplitude);
  EXPECT_GT(m.purity, 0.9);
}

// Before any packet the jitter buffer plays silence at its initial rate (160 samples for G.722
// at 8 kHz): a gate stops it, never the length check.
TEST_P(CodecFrames, SilenceBeforeTheFirstPacketEndsAtAGate) {
  Rig rig({.codec = GetParam()});
  for (int i = 0; i < 5; ++i) {
    PcmResult r = rig.Tick();
    EXPECT_TRUE(r.status == PcmStatus::kVerySilence || r.status == PcmStatus::kMuted)
        << "tick " << i << ": " << r.ToError().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecFrames,
                         ::testing::Values(::proto::OPUS, ::proto::G722, ::proto::G711_PCMU, ::proto::G711_PCMA),
                         [](const auto& info) { return std::string(::proto::CodecsEnum_Name(info.param)); });

TEST(TrackNew, RefusesCodecsOutsideTheTable) {
  auto cfg = std::make_shared<const configs::Config>(testkit::TestConfig());
  auto vad = std::make_shared<audioProcessor::VAD>(2, 30, 0.5f);
  auto timers = tools::Timers::NewManual();
  TrackOptions o;
  o.timers = timers.get();
  auto t = Track::New({}, {}, cfg, static_cast<Codec>(4), vad, false, kEvent, kUser, o);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(ErrUnsupportedCodec));
  EXPECT_EQ(t.error().Text(), "unsupported codec");
}

// --- Gates --------------------------------------------------------------------------------

struct GateCase {
  const char* name;
  Codec codec;
  // Drives the rig and returns the outcome to check.
  std::function<PcmResult(Rig&)> drive;
  PcmStatus status;
  const char* text;
};

PcmResult DriveMicOff(Rig& rig) {
  Speaker s(::proto::OPUS, 77, kToneHz);
  for (int i = 0; i < 20; ++i) rig.Tick(s);
  rig.track().ChangeIsAudioEnabled(false);
  return rig.Tick(s);
}

PcmResult DriveStreamStops(Rig& rig) {
  Speaker s(::proto::OPUS, 77, kToneHz);
  for (int i = 0; i < 20; ++i) rig.Tick(s);
  PcmResult r;
  for (int i = 0; i < 60; ++i) r = rig.Tick();  // 1.2 s without packets
  return r;
}

PcmResult DriveZeros(Rig& rig) {
  RawSender s(0, 160);
  PcmResult r;
  for (int i = 0; i < 25; ++i) r = rig.Tick(s.Next(Pcmu([](int) { return std::int16_t{0}; })));
  return r;
}

class Gates : public ::testing::TestWithParam<GateCase> {};

// Each gate first reports a voice probability of 0, so a speaker who went quiet stops counting
// as voiced: one report flips a decision that needs a single agreeing call.
TEST_P(Gates, SilentOutcomesCarryTheirTextsAndReportNoVoice) {
  const GateCase& c = GetParam();
  Rig rig({.codec = c.codec, .vadAttemptsTrue = 1, .vadAttemptsFalse = 1});
  PcmResult r = c.drive(rig);
  EXPECT_EQ(r.status, c.status);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.ToError().Text(), c.text);

  rig.vad().AnalyzeVoice(1.0f);
  ASSERT_TRUE(rig.vad().GetVAD().first);
  PcmResult again = rig.Tick();  // the gate still holds
  ASSERT_EQ(again.status, c.status) << again.ToError().Text();
  EXPECT_FALSE(rig.vad().GetVAD().first) << "the gate reported no probability of 0";
}

INSTANTIATE_TEST_SUITE_P(
    Track, Gates,
    ::testing::Values(GateCase{"MicOff", ::proto::OPUS, DriveMicOff, PcmStatus::kMicDisabled,
                               "empty data, not error, micDisabled"},
                      GateCase{"StreamStopped", ::proto::OPUS, DriveStreamStops, PcmStatus::kMuted,
                               "empty data, not error, isMuted"},
                      GateCase{"AllZeroFrame", ::proto::G711_PCMU, DriveZeros, PcmStatus::kVerySilence,
                               "empty data, not error, verySilence =0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcmResultText, OkIsNoErrorAndErrorsPassThrough) {
  EXPECT_TRUE(PcmResult{}.ToError().ok());
  const auto cause = customErrors::Error::New("boom");
  EXPECT_TRUE((PcmResult{PcmStatus::kError, 0, cause}.ToError().Is(cause)));
}

// The silence level is 32768 x RMS of the pulled 16-bit frame; 10 is the first level that plays.
// PCMU decodes these bytes exactly: 8 and 16 are on its finest step.
TEST(SilenceGate, LevelTenIsTheThreshold) {
  struct Case {
    const char* name;
    int loudPer80;  // samples of 16 in every 10 ms, the rest are 8
    bool plays;
    double level;
  };
  const Case cases[] = {
      {"just below: mean square 97.6", 14, false, 32768.0 / 32767.0 * std::sqrt(97.6)},
      {"just above: mean square 100", 15, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.codec = ::proto::G711_PCMU});
    RawSender s(0, 160);
    const auto payload = Pcmu([&](int i) { return std::int16_t(i % 80 < c.loudPer80 ? 16 : 8); });
    PcmResult r;
    for (int i = 0; i < 30; ++i) r = rig.Tick(s.Next(payload));
    if (c.plays) {
      EXPECT_TRUE(r.ok()) << r.ToError().Text();
    } else {
      ASSERT_EQ(r.status, PcmStatus::kVerySilence);
      EXPECT_NEAR(r.level, c.level, 1e-3);
      const std::string text = r.ToError().Text();
      const std::string prefix = "empty data, not error, verySilence =";
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_NEAR(std::stod(text.substr(prefix.size())), c.level, 1e-3) << text;
    }
  }
}

// --- Inserts ------------------------------------------------------------------------------

// One loud sample decoded from a 1-byte payload would lift the frame far above the silence
// level; as an empty-packet insert nothing is decoded at all.
TEST(WriteRTP, OneBytePayloadIsAnEmptyPacketTwoBytesGoInWhole) {
  struct Case {
    std::size_t bytes;
    bool plays;
  };
  for (const Case c : {Case{1, false}, Case{2, true}, Case{0, false}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " byte payload");
    Rig rig({.codec = ::proto::G711_PCMU});
    RawSender s(0, 160);
    int played = 0;
    for (int i = 0; i < 30; ++i) {
      PcmResult r = rig.Tick(s.Next(std::vector<std::uint8_t>(c.bytes, 0x80)));
      if (r.ok()) ++played;
      // The jitter buffer may refuse its first pull after a whole 2-byte packet; an empty
      // insert never troubles it.
      if (!c.plays) {
        EXPECT_NE(r.status, PcmStatus::kError) << r.ToError().Text();
      }
    }
    if (c.plays)
      EXPECT_GT(played, 0);
    else
      EXPECT_EQ(played, 0);
  }
}

// --- Microphone flag ----------------------------------------------------------------------

TEST(MicFlag, MattersOnlyWithUseMicState) {
  struct Case {
    bool useMicState;
    bool mic;
    bool plays;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, false, true},
                       Case{false, true, true}}) {
    SCOPED_TRACE(testing::Message() << "USE_MIC_STATE " << c.useMicState << " mic " << c.mic);
    Rig rig({.useMicState = c.useMicState});
    // Set before the first packet: an off microphone with the flag honoured must also keep
    // packets out of the jitter buffer.
    rig.track().ChangeIsAudioEnabled(c.mic);
    Speaker s(::proto::OPUS, 77, kToneHz);
    PcmResult r;
    for (int i = 0; i < 30; ++i) r = rig.Tick(s);
    EXPECT_EQ(r.ok(), c.plays) << r.ToError().Text();
    if (!c.plays) {
      EXPECT_EQ(r.status, PcmStatus::kMicDisabled);
    }

    // Back on: with the flag honoured nothing was buffered while off, so the first frames are
    // silence; otherwise the stream simply goes on.
    rig.track().ChangeIsAudioEnabled(true);
    PcmResult next = rig.Tick();
    if (c.useMicState && !c.mic) {
      EXPECT_FALSE(next.ok());
    }
  }
}

TEST(MicFlag, SwitchingOffFlushesTheJitterBufferOnDoesNot) {
  for (bool off : {true, false}) {
    SCOPED_TRACE(off ? "switched off" : "switched on");
    // The flag is not honoured here, so only the flush can silence the buffered frames.
    Rig rig({.useMicState = false});
    Speaker s(::proto::OPUS, 77, kToneHz);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig.Tick(s).ok() || i < kWarmUp);
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(rig.track().WriteRTP(s.Next()));
    rig.track().ChangeIsAudioEnabled(!off);
    int played = 0;
    for (int i = 0; i < 5; ++i) played += rig.Tick().ok() ? 1 : 0;
    if (off)
      EXPECT_EQ(played, 0);
    else
      EXPECT_EQ(played, 5);
  }
}

// --- Peak limiter -------------------------------------------------------------------------

// What the track should hand out, computed from a second jitter buffer and resampler fed the
// same packets at the same times.
class Reference {
 public:
  Reference(Codec codec, neteq::ManualClock& clock) {
    const neteq::NetEqConfig nc = JitterBufferConfig(codec, testkit::TestConfig());
    auto n = neteq::InitNetEQ(nc, &clock);
    EXPECT_TRUE(n.ok());
    neteq_ = std::move(n).value();
    if (codec != ::proto::OPUS) {
      auto r = audioProcessor::resampler::NewResampler(1, 10, nc.outClockRate, 48000);
      EXPECT_TRUE(r.ok());
      resampler_ = std::move(r).value();
    }
  }

  void Insert(const rtp::Packet& p) {
    ASSERT_FALSE(neteq_->InsertPacket(ToJitterHeader(p.Header), p.Payload.span()));
  }

  // The pulled peak and the frame before limiting, or nothing when the frame is gated.
  struct Out {
    float pulledPeak = 0;
    std::vector<float> frame;
  };
  std::optional<Out> Pull() {
    std::array<std::int16_t, neteq::NetEq::kAudio20msRoom> buf{};
    auto a = neteq_->GetAudio20ms(buf);
    EXPECT_TRUE(a.ok());
    if (!a.ok() || a->muted) return std::nullopt;
    std::vector<float> x(a->samples);
    double energy = 0;
    Out out;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(buf[i]) * (1.0f / 32767.0f);
      energy += double(x[i]) * x[i];
      out.pulledPeak = std::max(out.pulledPeak, std::fabs(x[i]));
    }
    if (x.empty() || 32768.0 * std::sqrt(energy / double(x.size())) < 10) return std::nullopt;
    if (resampler_) {
      auto up = resampler_->ChangeRateFloat32(x);
      EXPECT_TRUE(up.ok());
      out.frame.assign(up->begin(), up->end());
    } else {
      out.frame = std::move(x);
    }
    return out;
  }

 private:
  std::unique_ptr<neteq::NetEq> neteq_;
  std::unique_ptr<audioProcessor::resampler::Resampler> resampler_;
};

std::function<rtp::Packet()> OpusTone(double amplitude) {
  auto s = std::make_shared<Speaker>(::proto::OPUS, 77, kToneHz, amplitude);
  return [s] { return s->Next(); };
}

// A 400 Hz square wave: resampling rings above its level.
std::function<rtp::Packet()> PcmuSquare(std::int16_t level) {
  auto s = std::make_shared<RawSender>(0, 160);
  return [s, level] {
    return s->Next(Pcmu([level](int i) { return std::int16_t(i % 20 < 10 ? level : -level); }));
  };
}

TEST(PeakLimiter, ScalesOnlyWhenThePulledPeakIsAbove096) {
  struct Case {
    const char* name;
    Codec codec;
    std::function<rtp::Packet()> next;
    bool scaled;
    float minPulledPeak, maxPulledPeak;
  };
  const Case cases[] = {
      // Opus clips a full-scale tone at 32767 (or -32768, which is 1.00003 here): pulled and
      // processed peak are the same.
      {"opus pulled 1.0", ::proto::OPUS, OpusTone(1.0), true, 1.0f, 32768.0f / 32767.0f},
      {"opus pulled 0.5", ::proto::OPUS, OpusTone(0.5), false, 0.4f, 0.6f},
      // 32124 is PCMU's largest level: pulled 0.98, resampled higher still.
      {"pcmu pulled 0.98", ::proto::G711_PCMU, PcmuSquare(32124), true, 0.98f, 0.99f},
      // 31100 is the next PCMU level down: pulled 0.949; resampling lifts samples above 0.96,
      // but only the pulled peak decides.
      {"pcmu pulled 0.949", ::proto::G711_PCMU, PcmuSquare(31100), false, 0.949f, 0.95f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.codec = c.codec});
    Reference ref(c.codec, rig.clock_);
    int compared = 0;
    float maxProcessed = 0;
    for (int i = 0; i < 40; ++i) {
      rtp::Packet p = c.next();
      ref.Insert(p);
      PcmResult r = rig.Tick(p);
      auto want = ref.Pull();
      ASSERT_EQ(r.ok(), want.has_value()) << "tick " << i << ": " << r.ToError().Text();
      if (!want || i < kWarmUp) continue;
      ASSERT_EQ(want->frame.size(), kFrameSamples);
      EXPECT_GE(want->pulledPeak, c.minPulledPeak);
      EXPECT_LE(want->pulledPeak, c.maxPulledPeak);
      const float q = Peak(want->frame);
      maxProcessed = std::max(maxProcessed, q);
      const float gain = c.scaled ? kPeakLimit / q : 1.0f;
      for (std::size_t k = 0; k < kFrameSamples; ++k)
        ASSERT_FLOAT_EQ(rig.pcm().pcm[k], want->frame[k] * gain) << "tick " << i << " sample " << k;
      if (c.scaled) {
        EXPECT_NEAR(Peak(rig.pcm().pcm), kPeakLimit, 1e-6);
      }
      ++compared;
    }
    EXPECT_GT(compared, 20);
    // The unscaled PCMU square must really have gone past the limit, or the case proves nothing.
    if (c.codec == ::proto::G711_PCMU && !c.scaled) {
      EXPECT_GT(maxProcessed, kPeakLimit);
    }
  }
}

// --- Denoiser and voice scoring -----------------------------------------------------------

// How many probabilities one pulled frame hands the voice decision. With threshold 0 every
// probability is voiced, so a decision that needs n agreeing calls flips iff at least n came.
int ProbabilitiesPerFrame(TrackSetup setup, bool gated) {
  setup.vadThreshold = 0.0f;
  for (int n = 1; n <= 4; ++n) {
    setup.vadAttemptsTrue = n;
    Rig rig(setup);
    Speaker s(setup.codec, 77, kToneHz);
    for (int i = 0; i < 20; ++i) rig.Tick(s);
    if (gated) rig.track().ChangeIsAudioEnabled(false);
    rig.vad().SetVadFalse();
    PcmResult r = rig.Tick(s);
    EXPECT_EQ(r.ok(), !gated) << r.ToError().Text();
    if (!rig.vad().GetVAD().first) return n - 1;
  }
  return 4;
}

TEST(VoiceScoring, ProbabilitiesPerFrame) {
  struct Case {
    const char* name;
    TrackSetup setup;
    bool gated;
    int want;
  };
  const Case cases[] = {
      {"denoiser built, denoise off: scored on a copy", {.useRnnoise = false, .isUseRnnoise = true}, false, 2},
      {"denoiser built, denoise on", {.useRnnoise = true, .isUseRnnoise = true}, false, 2},
      {"no denoiser built", {.useRnnoise = true, .isUseRnnoise = false}, false, 0},
      {"auxiliary track never scores", {.main = false, .useRnnoise = true, .isUseRnnoise = true}, false, 0},
      {"gated frame gives one zero", {.isUseRnnoise = true}, true, 1},
      {"gated auxiliary frame gives nothing", {.main = false, .isUseRnnoise = true}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbabilitiesPerFrame(c.setup, c.gated), c.want);
  }
}

// The denoise switch decides what leaves the track; scoring alone leaves the frame untouched.
// Three tracks take the same packets, so their jitter buffers pull the same samples.
TEST(VoiceScoring, DenoiseSwitchChangesTheFrameScoringDoesNot) {
  Rig plain({.isUseRnnoise = false});
  Rig scored({.useRnnoise = false, .isUseRnnoise = true});
  Rig denoised({.useRnnoise = true, .isUseRnnoise = true});
  Speaker s(::proto::OPUS, 77, kToneHz, kToneAmplitude);
  auto meanDiff = [](const Frame& a, const Frame& b) {
    double d = 0;
    for (std::size_t k = 0; k < kFrameSamples; ++k) d += std::fabs(a[k] - b[k]);
    return d / kFrameSamples;
  };
  for (int i = 0; i < 60; ++i) {
    if (i == 30) denoised.track().SetUseRnnoise(false);
    rtp::Packet p = s.Next();
    PcmResult a = plain.Tick(p), b = scored.Tick(p), d = denoised.Tick(p);
    ASSERT_TRUE(a.ok() && b.ok() && d.ok()) << "tick " << i;
    EXPECT_EQ(plain.pcm().pcm, scored.pcm().pcm) << "tick " << i;
    if (i < 30)
      EXPECT_GT(meanDiff(plain.pcm().pcm, denoised.pcm().pcm), 1e-3) << "tick " << i;
    else
      EXPECT_EQ(plain.pcm().pcm, denoised.pcm().pcm) << "tick " << i;
  }
}

TEST(VoiceScoring, AuxiliaryFrameCarriesTheUsersVoicePower) {
  Rig rig({.main = false, .isUseRnnoise = true, .vadAttemptsTrue = 2, .vadThreshold = 0.5f});
  // The user's main track found voice.
  rig.vad().AnalyzeVoice(0.7f);
  rig.vad().AnalyzeVoice(0.7f);
  Speaker s(::proto::OPUS, 77, kToneHz);
  PcmResult r;
  for (int i = 0; i < 20; ++i) r = rig.Tick(s);
  ASSERT_TRUE(r.ok()) << r.ToError().Text();
  EXPECT_DOUBLE_EQ(rig.pcm().vadPower, 0.7f);
  rig.vad().SetVadFalse();
  ASSERT_TRUE(rig.Tick(s).ok());
  EXPECT_EQ(rig.pcm().vadPower, 0);
}

// --- Statistics and Stop ------------------------------------------------------------------

std::optional<prometheus::ClientMetric> JitterSeries(const std::string& trackID) {
  return metrics::testkit::FindSeries(metrics::JitterDelayMs(), {{"track_id", trackID}});
}

TEST(TrackStats, JitterDelayIsReportedEverySecondAndRemovedOnStop) {
  Rig rig({});
  const std::string id = rig.track().InnerID();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rig.track().GetStat(), 0u);  // nothing emitted yet

  // A second without audio: nothing to report.
  for (int i = 0; i < 50; ++i) rig.Tick();
  EXPECT_FALSE(JitterSeries(id));

  Speaker s(::proto::OPUS, 77, kToneHz);
  for (int i = 0; i < 50; ++i) rig.Tick(s);
  const std::uint64_t stat = rig.track().GetStat();
  EXPECT_GT(stat, 0u);
  EXPECT_LT(stat, 500u);
  auto series = JitterSeries(id);
  ASSERT_TRUE(series);
  EXPECT_GE(series->histogram.sample_count, 1u);
  std::map<std::string, std::string> labels;
  for (const auto& l : series->label) labels[l.name] = l.value;
  EXPECT_EQ(labels["event_id"], kEvent);
  EXPECT_EQ(labels["user_id"], kUser);

  rig.track().Stop();
  EXPECT_FALSE(JitterSeries(id));
  rig.timers_->Advance(std::chrono::seconds(3));  // the stopped track reports no more
  EXPECT_FALSE(JitterSeries(id));
}

TEST(TrackStop, EverythingAfterStopIsRefused) {
  Rig rig({});
  Speaker s(::proto::OPUS, 77, kToneHz);
  for (int i = 0; i < 20; ++i) rig.Tick(s);
  EXPECT_TRUE(rig.track().IsWork());
  rig.track().Stop();
  rig.track().Stop();  // once only
  EXPECT_FALSE(rig.track().IsWork());
  EXPECT_TRUE(rig.track().Done()->IsClosed());

  customErrors::Error w = rig.track().WriteRTP(s.Next());
  EXPECT_TRUE(w.Is(neteq::ErrNetEqDestroyed));
  EXPECT_EQ(w.Text(), "netEq destroyed!");
  PCM out;
  PcmResult r = rig.track().GetPcmData(out);
  EXPECT_EQ(r.status, PcmStatus::kError);
  EXPECT_TRUE(r.ToError().Is(neteq::ErrNetEqDestroyed));
  EXPECT_EQ(rig.track().GetStat(), 0u);
  rig.track().ChangeIsAudioEnabled(false);  // harmless
}

// Links write from several threads at once while the tick pulls and a control call switches the
// microphone and stops the track; every call either works or is refused cleanly. The jitter
// buffer itself refuses pulls after a flush that follows its very first packet, until the next
// packet comes; that failure is passed on as it is.
TEST(TrackStop, ConcurrentWritesPullsAndStop) {
  const std::string kPullRefused = "error get audio!";
  Rig rig({.useMicState = false});
  std::vector<rtp::Packet> packets;
  Speaker s(::proto::OPUS, 77, kToneHz);
  for (int i = 0; i < 200; ++i) packets.push_back(s.Next());
  std::atomic<int> unexpected{0};
  auto writer = [&](int from) {
    for (int i = from; i < 200; i += 4) {
      customErrors::Error e = rig.track().WriteRTP(packets[i]);
      if (e && !e.Is(neteq::ErrNetEqDestroyed)) ++unexpected;
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(writer, k);
  threads.emplace_back([&] {
    PCM out;
    for (int i = 0; i < 100; ++i) {
      PcmResult r = rig.track().GetPcmData(out);
      if (r.status == PcmStatus::kError && !r.ToError().Is(neteq::ErrNetEqDestroyed) &&
          r.ToError().Text() != kPullRefused) {
        ++unexpected;
      }
      rig.clock_.AdvanceMs(1);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) rig.track().ChangeIsAudioEnabled(i % 2 == 0);
    rig.track().Stop();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(rig.track().IsWork());
}

}  // namespace
}  // namespace mixhall
