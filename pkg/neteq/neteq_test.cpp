/*
 * Drives the NetEq wrapper end to end with encoded tone packets. The tests cover round trips per
 * codec, loss concealment, reordering, long gaps with muted state on and off, flushing,
 * statistics, init refusals, and calls after Close. Stream ties one wrapper to its own ManualClock
 * and tone encoder and numbers packets itself. Each Pull takes 20 ms of audio and then advances
 * the clock 20 ms, so an insert-then-pull loop runs at real-time pace. Decoded audio is judged
 * with MeasureTone (amplitude, purity, rms) rather than by exact sample values.
 */
#include "pkg/neteq/neteq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "pkg/neteq/test_codecs.h"

namespace neteq {
namespace {

using testkit::AllCodecs;
using testkit::CodecCase;
using testkit::ConfigFor;

constexpr double kToneHz = 400;  // whole cycles in every 10 ms piece
constexpr double kToneAmplitude = 0.5;
// These frames are pulled before any check is made; in the concealment tests no packet is lost
// before them either.
constexpr int kWarmUpFrames = 15;

struct Packet {
  RtpHeader header;
  std::vector<uint8_t> payload;
};

// One track's traffic against one jitter buffer, on a clock that moves 20 ms per tick.
class Stream {
 public:
  // Muted state is on by default; the long-gap test builds streams with it both on and off.
  explicit Stream(const CodecCase& c, bool mutedState = true) : Stream(c, ConfigFor(c, mutedState)) {}
  Stream(const CodecCase& c, const NetEqConfig& cfg)
      : codec_(c), encoder_(testkit::MakeToneEncoder(c, kToneHz, kToneAmplitude)) {
    // Init is given the stream's own clock, so time moves only through Pull.
    auto created = InitNetEQ(cfg, &clock_);
    EXPECT_TRUE(created.ok()) << created.error().Text();
    if (created.ok()) neteq_ = std::move(created).value();
  }

  NetEq& neteq() { return *neteq_; }

  // The next 20 ms of the tone as an RTP packet.
  Packet Encode(uint8_t payloadType) {
    Packet p;
    p.header.payloadType = payloadType;
    // Each packet takes the next sequence number and the current timestamp, which then moves on by
    // the codec's step for 20 ms.
    p.header.sequenceNumber = seq_++;
    p.header.timestamp = ts_;
    p.header.ssrc = 0x1234;
    ts_ += codec_.tsStep;
    auto bytes = encoder_->Next();
    p.payload.assign(bytes.begin(), bytes.end());
    return p;
  }
  Packet Encode() { return Encode(codec_.payloadType); }

  customErrors::Error Insert(const Packet& p) { return neteq_->InsertPacket(p.header, p.payload); }

  // Pulls 20 ms, then lets 20 ms pass.
  customErrors::Result<Audio> Pull() {
    // The audio is requested before the clock moves, so the first pull happens at the clock's
    // starting time.
    auto audio = neteq_->GetAudio20ms(buffer_);
    clock_.AdvanceMs(20);
    return audio;
  }
  // The view is valid only until the next Pull, because every pull overwrites buffer_.
  std::span<const int16_t> Last(const Audio& a) const { return {buffer_.data(), a.samples}; }

 private:
  CodecCase codec_;
  ManualClock clock_;
  std::unique_ptr<NetEq> neteq_;
  std::unique_ptr<testkit::ToneEncoder> encoder_;
  std::array<int16_t, NetEq::kAudio20msRoom> buffer_{};
  uint16_t seq_ = 65000;  // wraps during the longer runs
  uint32_t ts_ = 4'294'000'000u;
};

// Samples in 20 ms: for example 48000 / 50 = 960 and 8000 / 50 = 160.
size_t FrameSamples(int rate) { return static_cast<size_t>(rate / 50); }

// Any of the three concealment speech types counts, whether the library or the codec fills the
// loss.
bool IsConcealment(SpeechType t) {
  return t == SpeechType::PLC || t == SpeechType::PLCCNG || t == SpeechType::CodecPLC;
}

std::string CodecName(const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; }

// --- Decoding through the jitter buffer -------------------------------------------------------

struct RoundTripCase {
  CodecCase codec;
  bool foreignPayloadType;  // packets carry a payload type other than the configured one
};
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.codec.name << (c.foreignPayloadType ? " foreign payload type" : "");
}

class ToneRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ToneRoundTrip, SameToneComesOutAtTheDecoderRate) {
  const auto& [c, foreign] = GetParam();
  Stream s(c);

  // Nothing decoded yet: the output runs at the configured (RTP clock) rate.
  auto first = s.Pull();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->samples, FrameSamples(c.inClockRate));

  std::vector<int16_t> steady;
  for (int i = 0; i < 60; ++i) {
    // Foreign cases stamp 96 on every packet instead of the configured type, and all the same
    // checks must still pass.
    ASSERT_TRUE(s.Insert(s.Encode(foreign ? 96 : c.payloadType)).ok());
    auto a = s.Pull();
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_FALSE(a->muted);
    // After warm-up, every 20 ms pull must come out at the decoder's rate as normal speech, and
    // only those frames feed the tone measurement.
    if (i >= kWarmUpFrames) {
      ASSERT_EQ(a->samples, FrameSamples(c.outClockRate)) << "frame " << i;
      EXPECT_EQ(a->speechType, SpeechType::Normal) << "frame " << i;
      auto pcm = s.Last(*a);
      steady.insert(steady.end(), pcm.begin(), pcm.end());
    }
  }
  const auto m = testkit::MeasureTone(steady, c.outClockRate, kToneHz);
  // The amplitude may be off by 10 percent; purity must stay above 0.95.
  EXPECT_NEAR(m.amplitude, kToneAmplitude, 0.1 * kToneAmplitude);
  EXPECT_GT(m.purity, 0.95);
}

// Each codec is run twice, once with its own payload type and once with a foreign one.
std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> out;
  for (const auto& c : AllCodecs()) {
    out.push_back({c, false});
    out.push_back({c, true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ToneRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) {
                           return std::string(info.param.codec.name) +
                                  (info.param.foreignPayloadType ? "_ForeignPayloadType" : "");
                         });

class Concealment : public ::testing::TestWithParam<CodecCase> {};

// Measured per 20 ms: concealment and time stretching shift the phase between frames.
void ExpectToneFrame(const testkit::ToneMeasure& m, double minPurity, int frame) {
  EXPECT_NEAR(m.amplitude, kToneAmplitude, 0.5 * kToneAmplitude) << "frame " << frame;
  EXPECT_GT(m.purity, minPurity) << "frame " << frame;
}

TEST_P(Concealment, LostPacketsAreConcealedWithoutHoles) {
  const auto& c = GetParam();
  Stream s(c);
  int concealed = 0;
  for (int i = 0; i < 80; ++i) {
    Packet p = s.Encode();
    // From frame 15 on, every fifth packet is withheld (15, 20, ..., 75): 13 losses in 80 frames.
    const bool lost = i >= kWarmUpFrames && i % 5 == 0;
    if (!lost) {
      ASSERT_TRUE(s.Insert(p).ok());
    }
    auto a = s.Pull();
    ASSERT_TRUE(a.ok()) << a.error().Text();
    if (i < kWarmUpFrames) continue;
    ASSERT_EQ(a->samples, FrameSamples(c.outClockRate)) << "frame " << i;
    EXPECT_FALSE(a->muted);
    if (IsConcealment(a->speechType)) ++concealed;
    // Every 20 ms still carries the tone: the loss is filled, not left silent.
    ExpectToneFrame(testkit::MeasureTone(s.Last(*a), c.outClockRate, kToneHz), 0.6, i);
  }
  EXPECT_GE(concealed, 10);  // one concealed piece at least per lost packet
}

TEST_P(Concealment, ReorderedPacketsWithinTheBufferPlayWithoutConcealment) {
  const auto& c = GetParam();
  Stream s(c);
  std::vector<Packet> packets;
  for (int i = 0; i < 84; ++i) packets.push_back(s.Encode());
  // A 60 ms head start, then each pair arrives swapped.
  std::vector<std::vector<size_t>> arrivals = {{0, 1, 2}};
  for (size_t i = 3; i + 1 < packets.size(); i += 2) {
    arrivals.push_back({i + 1});
    arrivals.push_back({i});
  }
  for (size_t t = 0; t < arrivals.size(); ++t) {
    for (size_t idx : arrivals[t]) ASSERT_TRUE(s.Insert(packets[idx]).ok());
    auto a = s.Pull();
    ASSERT_TRUE(a.ok());
    // Warm-up here counts pulls, not packets.
    if (t < kWarmUpFrames) continue;
    ASSERT_EQ(a->samples, FrameSamples(c.outClockRate));
    EXPECT_EQ(a->speechType, SpeechType::Normal) << "frame " << t;
    ExpectToneFrame(testkit::MeasureTone(s.Last(*a), c.outClockRate, kToneHz), 0.9,
                    static_cast<int>(t));
  }
}

TEST_P(Concealment, LongGapGoesMutedOnlyWithMutedStateAndRecovers) {
  const auto& c = GetParam();
  for (bool mutedState : {true, false}) {
    SCOPED_TRACE(mutedState ? "muted state on" : "muted state off");
    Stream s(c, mutedState);
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(s.Insert(s.Encode()).ok());
      ASSERT_TRUE(s.Pull().ok());
    }
    // The sender stops for 2 s; its clock runs on.
    int mutedAt = -1;
    for (int i = 0; i < 100; ++i) {
      // Encoding without inserting keeps sequence numbers and timestamps moving, so the packets
      // that come after the gap carry it.
      s.Encode();
      auto a = s.Pull();
      ASSERT_TRUE(a.ok());
      ASSERT_EQ(a->samples, FrameSamples(c.outClockRate));
      // Once the stream has muted, every later pull must stay muted; an unmuted pull after that
      // fails the check in the else branch.
      if (a->muted) {
        // The flag is the second piece's: on the frame it turns, only that half is zeros.
        auto pcm = s.Last(*a);
        if (mutedAt < 0) {
          mutedAt = i;
          pcm = pcm.subspan(pcm.size() / 2);
        }
        EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t x) { return x == 0; }));
      } else {
        EXPECT_LT(mutedAt, 0) << "unmuted again at " << i << " without packets";
      }
    }
    if (mutedState) {
      EXPECT_GE(mutedAt, 5);  // concealment first, muting only after a while
    } else {
      EXPECT_EQ(mutedAt, -1);
    }
    // The sender resumes: the tone comes back.
    bool tone = false;
    // Recovery gets up to 30 packets; the tone counts as back once a pull is unmuted normal speech
    // with rms above a quarter of the amplitude.
    for (int i = 0; i < 30 && !tone; ++i) {
      ASSERT_TRUE(s.Insert(s.Encode()).ok());
      auto a = s.Pull();
      ASSERT_TRUE(a.ok());
      tone = !a->muted && a->speechType == SpeechType::Normal &&
             testkit::MeasureTone(s.Last(*a), c.outClockRate, kToneHz).rms > 0.25 * kToneAmplitude;
    }
    EXPECT_TRUE(tone);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Concealment, ::testing::ValuesIn(AllCodecs()), CodecName);

// --- Buffer control -----------------------------------------------------------------------------

// Feeds the stream's next packets until one pulls as normal speech.
bool PlaysWithin20Packets(Stream& s) {
  // A failed insert or pull also returns false.
  for (int i = 0; i < 20; ++i) {
    if (!s.Insert(s.Encode()).ok()) return false;
    auto b = s.Pull();
    if (!b.ok()) return false;
    if (b->speechType == SpeechType::Normal) return true;
  }
  return false;
}

// An empty-packet insert only tells the library that a packet came; with NACK off this
// library's decision logic keeps nothing of it, so it cannot be told apart from no insert at
// all here (the native layer's test sees it, with NACK on). What can be seen: it succeeds,
// buffers nothing, and the stream plays on around it.
TEST(NetEqBuffer, EmptyPayloadIsAnEmptyPacketInsert) {
  Stream s(AllCodecs()[0]);
  Packet p = s.Encode();
  // An empty span and a zero-length view of real bytes are both empty inserts.
  EXPECT_TRUE(s.neteq().InsertPacket(p.header, {}).ok());
  EXPECT_TRUE(s.neteq().InsertPacket(p.header, std::span<const uint8_t>(p.payload.data(), 0)).ok());
  EXPECT_EQ(s.neteq().GetBufSize(), 0) << "an empty insert must buffer nothing";
  auto a = s.Pull();
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->speechType, SpeechType::Normal);  // nothing to decode
  EXPECT_TRUE(PlaysWithin20Packets(s)) << "the stream after an empty insert does not play";
}

TEST(NetEqBuffer, FlushDropsBufferedAudioAndStaysUsable) {
  const auto& c = AllCodecs()[2];  // pcmu: no codec state to carry over
  Stream s(c);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.Insert(s.Encode()).ok());
    ASSERT_TRUE(s.Pull().ok());
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.Insert(s.Encode()).ok());  // buffered, unplayed
  EXPECT_GT(s.neteq().GetBufSize(), 0);
  EXPECT_EQ(s.neteq().FlushBuffers(), 0);
  EXPECT_EQ(s.neteq().GetBufSize(), 0);
  auto a = s.Pull();
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->speechType, SpeechType::Normal);  // old audio is gone
  EXPECT_TRUE(PlaysWithin20Packets(s)) << "new packets do not play again";
}

TEST(NetEqBuffer, StatsAccumulateOverEmittedSamples) {
  const auto& c = AllCodecs()[0];
  Stream s(c);
  auto before = s.neteq().GetStats();
  ASSERT_TRUE(before.ok());
  // No samples have been emitted before the first pull.
  EXPECT_EQ(before->JitterBufferEmittedCount, 0u);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(s.Insert(s.Encode()).ok());
    ASSERT_TRUE(s.Pull().ok());
  }
  auto after = s.neteq().GetStats();
  ASSERT_TRUE(after.ok());
  EXPECT_GT(after->JitterBufferEmittedCount, 0u);
  // The upper bound is 50 pulls of 960 samples each.
  EXPECT_LE(after->JitterBufferEmittedCount, 50u * 960u);
  // Average delay per sample stays within the configured maximum.
  EXPECT_LE(after->JitterBufferDelay / after->JitterBufferEmittedCount, 500u);
}

TEST(NetEqBuffer, PullNeedsRoomForTwoPieces) {
  Stream s(AllCodecs()[0]);
  // One sample short of kAudio20msRoom is refused with the wrapper's fixed message, while
  // kAudioDefaultRoom is enough for a single 10 ms pull of 480 samples.
  std::vector<int16_t> small(NetEq::kAudio20msRoom - 1);
  auto a = s.neteq().GetAudio20ms(small);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "error get audio!");
  std::vector<int16_t> piece(NetEq::kAudioDefaultRoom);
  auto b = s.neteq().GetAudioDefault(piece);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->samples, 480u);
}

// --- Creation and lifetime -----------------------------------------------------------------------

TEST(NetEqInit, RefusesWhatTheDecodersCannotServe) {
  struct Case {
    const char* what;
    void (*change)(NetEqConfig&);
  };
  // Each case changes one field of a valid config for AllCodecs()[0]; each refusal shows up as the
  // native -1 in the error text.
  const Case cases[] = {
      {"codec outside the table", [](NetEqConfig& c) { c.codec = static_cast<CodecType>(4); }},
      {"negative codec", [](NetEqConfig& c) { c.codec = static_cast<CodecType>(-1); }},
      {"opus at 16 kHz", [](NetEqConfig& c) { c.inClockRate = 16000; }},
      {"pcmu at 48 kHz", [](NetEqConfig& c) { c.codec = CodecType::PCMU; }},
      {"g722 at 16 kHz clock",
       [](NetEqConfig& c) { c.codec = CodecType::G722, c.inClockRate = 16000; }},
      {"odd sample rate", [](NetEqConfig& c) { c.inClockRate = 44100; }},
      {"zero rate", [](NetEqConfig& c) { c.inClockRate = 0; }},
      {"no packet room", [](NetEqConfig& c) { c.maxPacketsInBuffer = 0; }},
      {"negative max delay", [](NetEqConfig& c) { c.maxDelayMs = -1; }},
      {"payload type above 127", [](NetEqConfig& c) { c.payloadType = 200; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    NetEqConfig cfg = ConfigFor(AllCodecs()[0]);
    tc.change(cfg);
    auto r = InitNetEQ(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "can't init neteq! resInit=-1");
  }
}

TEST(NetEqInit, KeepsOutClockRateForTheTrack) {
  for (const auto& c : AllCodecs()) {
    auto r = InitNetEQ(ConfigFor(c));
    ASSERT_TRUE(r.ok()) << c.name;
    // The wrapper must report each codec's decoder rate, not its RTP clock rate.
    EXPECT_EQ(r.value()->OutClockRate(), c.outClockRate);
  }
}

TEST(NetEqLifetime, EveryCallAfterCloseIsRefused) {
  Stream s(AllCodecs()[0]);
  ASSERT_TRUE(s.Insert(s.Encode()).ok());
  // After Close, data calls answer with ErrNetEqDestroyed, while FlushBuffers, GetBufSize and a
  // second Close return 0.
  EXPECT_EQ(s.neteq().Close(), 0);

  std::array<int16_t, NetEq::kAudio20msRoom> buf{};
  Packet p = s.Encode();
  const customErrors::Error errors[] = {
      s.neteq().InsertPacket(p.header, p.payload),
      s.neteq().InsertPacket(p.header, {}),
      s.neteq().GetAudio20ms(buf).error(),
      s.neteq().GetAudioDefault(buf).error(),
      s.neteq().GetStats().error(),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.Text(), "netEq destroyed!");
    EXPECT_TRUE(e.Is(ErrNetEqDestroyed));
  }
  EXPECT_EQ(s.neteq().FlushBuffers(), 0);
  EXPECT_EQ(s.neteq().GetBufSize(), 0);
  EXPECT_EQ(s.neteq().Close(), 0);
}

TEST(NetEqLifetime, ConcurrentInsertsPullsAndClose) {
  const auto& c = AllCodecs()[2];
  Stream s(c);
  std::vector<Packet> packets;
  for (int i = 0; i < 400; ++i) packets.push_back(s.Encode());

  // refused counts inserts made after Close; other counts any other error, which must stay at
  // zero.
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The four inserters take interleaved quarters of the packets: thread t sends t, t + 4, t +
      // 8, and so on.
      for (size_t i = t; i < packets.size(); i += 4) {
        auto e = s.Insert(packets[i]);
        if (e.Is(ErrNetEqDestroyed)) {
          ++refused;
        } else if (e) {
          ++other;
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::array<int16_t, NetEq::kAudio20msRoom> buf{};
    for (int i = 0; i < 200; ++i) {
      auto a = s.neteq().GetAudio20ms(buf);
      if (!a.ok() && !a.error().Is(ErrNetEqDestroyed)) ++other;
      // Close comes in the middle of the pulls, so the inserts on the other threads race it.
      if (i == 100) s.neteq().Close();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  // Once every thread has joined, the wrapper stays closed.
  auto e = s.Insert(packets[0]);
  EXPECT_TRUE(e.Is(ErrNetEqDestroyed));
}

}  // namespace
}  // namespace neteq
