// A participant on an in-memory link: its gauges, its two track slots and their replacement,
// the noise-suppression rule for SIP terminals, and the voice questions a peer hub answers.
#include "internal/pkg/mixhall/user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/metrics/metrics_testkit.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "pkg/udpconnectors/errors.h"

namespace mixhall {
namespace {

using testkit::CaptureLink;

constexpr double kToneHz = 400;

// The gauge of an event without creating its series; nullopt when there is none.
std::optional<double> GaugeOf(const prometheus::Family<prometheus::Gauge>& family, const std::string& eventID) {
  auto series = metrics::testkit::FindSeries(family, {{"event_id", eventID}});
  return series ? std::optional<double>(series->gauge.value) : std::nullopt;
}

// Reads a missing series as 0, so a series that was never created and a gauge at zero look alike
// here; a case that must tell them apart calls GaugeOf itself, as
// UnsupportedCodecFailsAndCountsNothing does.
double Mic(const std::string& ev) { return GaugeOf(metrics::MicOnline(), ev).value_or(0); }
double Users(const std::string& ev) { return GaugeOf(metrics::EventsCount(), ev).value_or(0); }
double Peers(const std::string& ev) { return GaugeOf(metrics::InterconnectCount(), ev).value_or(0); }

// A VAD getter that a case steers between calls: a set err wins over answer, and clearing err with
// {} brings the stored answer back.
class FakeVADGetter final : public udpconnectors::UDPVADGetter {
 public:
  customErrors::Result<udpconnectors::VADResult> GetVAD() override {
    // The error is returned as it is; User::VADRealSpeaker is what wraps it with "make vad
    // request".
    if (err) return err;
    return answer;
  }
  customErrors::Error err;
  udpconnectors::VADResult answer;
};

// Defaults give an Opus web client that is a local speaker, with its microphone and noise
// suppression off and no VAD getter; cases override single fields with designated initializers.
struct UserSetup {
  Codec codec = ::proto::OPUS;
  bool mic = false;
  bool noiseSuppression = false;
  ::signalling::ClientName client = ::signalling::WEB;
  bool peerHub = false;
  std::shared_ptr<udpconnectors::UDPVADGetter> vadGetter = nullptr;
};

class UserTest : public ::testing::Test {
 protected:
  // The manual timers and clock_ are handed to every track through TrackOptions in TryNew, so Play
  // and the probe decide when time passes.
  UserTest() : timers_(tools::Timers::NewManual()) {}

  // Every user made through TryNew is stopped before its event's series is released, so Stop's
  // uncounts land before the release. A user a case already stopped returns early from its second
  // Stop.
  void TearDown() override {
    for (auto& u : users_) u->Stop();
    users_.clear();
    // The gauges are process-wide; as the hub does, leave no series of these events behind.
    for (auto& [ev, series] : events_) series->Release();
  }

  // A fresh event id, so gauges of one case never see another's.
  std::string Event() {
    // The id joins the case name and the count of events made so far, so each call in a case
    // differs: the first is "user-test-<name>-0" and the next ends in "-1".
    const std::string ev = fmt::format("user-test-{}-{}",
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name(), events_.size());
    // The series must exist before any user of the event, because TryNew takes it with events_.at,
    // which throws for an id not made here.
    events_.emplace(ev, std::make_shared<metrics::EventSeries>(ev, cfg_->Organization));
    return ev;
  }

  // A negative codecValue keeps s.codec. Any other value is sent as it is, so a case can send a
  // codec value the enum does not name.
  customErrors::Result<UserPtr> TryNew(const std::string& ev, const UserSetup& s, int codecValue = -1) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid("speaker-1");
    req.set_userid("capi-1");
    req.set_sfuid("sfu-1");
    req.set_audiocodec(static_cast<::proto::CodecsEnum>(codecValue >= 0 ? codecValue : s.codec));
    // This SSRC becomes the SSRC of the user's send template, which
    // EveryCodecGetsItsHeaderTemplate and MixedOutputGoesToTheUsersLink check as 5.
    req.set_mixedtrackssrc(5);
    req.set_micstate(s.mic);
    req.set_noisesuppressionstate(s.noiseSuppression);
    req.set_clientname(s.client);
    User::Options o;
    o.track.clock = &clock_;
    o.track.timers = timers_.get();
    // The option wraps the fixture member instead of copying it, so a case can set or clear
    // whileStoringMainTrack_ after the user exists, and each store reads it afresh.
    o.whileStoringMainTrack = [this] {
      if (whileStoringMainTrack_) whileStoringMainTrack_();
    };
    // All users of a case share link_ and take an empty logger; only users that were created are
    // kept for TearDown.
    auto u = User::New(req, cfg_, {}, link_, s.vadGetter, s.peerHub, ev, events_.at(ev), o);
    if (u.ok()) users_.push_back(*u);
    return u;
  }

  // Records a failure and hands back null instead of ending the case, so every caller checks the
  // result with ASSERT_TRUE.
  UserPtr NewUser(const std::string& ev, const UserSetup& s = {}) {
    auto u = TryNew(ev, s);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? *u : nullptr;
  }

  static customErrors::Result<TrackPtr> AddTrack(User& u, std::uint32_t ssrc, bool main) {
    ::proto::AddTrackReq req;
    req.set_speakerid(u.ID());
    req.set_ssrctrack(ssrc);
    req.set_ismaintrack(main);
    return u.AddTrackWithReplace(req);
  }

  // Sends n packets of a tone through the link as an SFU would, pulling a frame per tick;
  // returns how many frames played.
  int Play(Track& track, testkit::Speaker& speaker, int n) {
    // Each packet goes through whatever writer the link holds for its SSRC; when there is none,
    // because the track was replaced or refused, the packet is dropped without a failure.
    int played = 0;
    PCM out;
    for (int i = 0; i < n; ++i) {
      rtp::Packet p = speaker.Next();
      if (auto w = link_->GetRemoteWriter(p.Header.SSRC); w.ok()) {
        EXPECT_FALSE((*w)->WriteRTP(p));
      }
      // The clock moves 20 ms per packet before a single frame is pulled; a gated track yields no
      // frame, so it counts 0.
      clock_.AdvanceMs(20);
      if (track.GetPcmData(out).ok()) ++played;
    }
    return played;
  }

  // Only users made afterwards see the new config; earlier users keep the pointer they were given.
  void UseConfig(configs::Config c) { cfg_ = std::make_shared<const configs::Config>(c); }

  neteq::ManualClock clock_;
  std::unique_ptr<tools::Timers> timers_;
  std::shared_ptr<const configs::Config> cfg_ = std::make_shared<const configs::Config>(testkit::TestConfig());
  std::shared_ptr<CaptureLink> link_ = std::make_shared<CaptureLink>();
  std::vector<UserPtr> users_;
  std::map<std::string, std::shared_ptr<metrics::EventSeries>> events_;
  std::function<void()> whileStoringMainTrack_;
};

// --- Gauges -------------------------------------------------------------------------------

TEST_F(UserTest, MicrophoneGaugeCountsEachUserOnceAtMost) {
  // Each step is followed by the gauge value it must leave, and the case checks it right after
  // that step.
  enum Op { On, Off, Stop };
  struct Step {
    Op op;
    double mic;  // gauge after the step
  };
  struct Case {
    const char* name;
    bool createdWithMic;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"created on counts once", true, {}},
      {"created off counts nothing", false, {}},
      {"on, on: no change", true, {{On, 1}, {On, 1}}},
      {"off: minus one, once", true, {{Off, 0}, {Off, 0}, {On, 1}}},
      {"off user turned on", false, {{On, 1}, {Off, 0}}},
      {"stop with mic on: minus one", true, {{Stop, 0}, {Stop, 0}}},
      {"stop with mic off: nothing", false, {{Stop, 0}}},
      {"off then stop", true, {{Off, 0}, {Stop, 0}}},
      {"changes after stop change nothing", true, {{Stop, 0}, {On, 0}, {Off, 0}, {On, 0}}},
      {"stopped with mic off, switched on later", false, {{Stop, 0}, {On, 0}}},
  };
  // A fresh event per case, so its gauges start with no series.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ev = Event();
    UserPtr u = NewUser(ev, {.mic = c.createdWithMic});
    ASSERT_TRUE(u);
    EXPECT_EQ(Mic(ev), c.createdWithMic ? 1 : 0);
    EXPECT_EQ(Users(ev), 1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i].op) {
        case On: u->SetIsAudioEnabled(true); break;
        case Off: u->SetIsAudioEnabled(false); break;
        case Stop: u->Stop(); break;
      }
      EXPECT_EQ(Mic(ev), c.steps[i].mic) << "after step " << i;
      // The users gauge follows IsWork: 1 until the first Stop, 0 afterwards, whatever the
      // microphone did.
      EXPECT_EQ(Users(ev), u->IsWork() ? 1 : 0) << "after step " << i;
    }
  }
}

// Four switchers and one stopper race on the same user. Whichever order they take, Stop must leave
// the microphone gauge at 0 and later switches must not count again.
TEST_F(UserTest, ConcurrentMicSwitchesAndStopNeverDoubleCount) {
  const std::string ev = Event();
  constexpr int kRounds = 40;
  constexpr int kSwitchers = 4;
  constexpr int kSwitches = 50;
  for (int round = 0; round < kRounds; ++round) {
    UserPtr u = NewUser(ev, {.mic = round % 2 == 0});
    ASSERT_TRUE(u);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kSwitchers; ++k) {
      // Each thread checks in and then spins until all five have, so all of them start switching
      // or stopping together.
      threads.emplace_back([&, k] {
        ready.fetch_add(1);
        while (ready.load() < kSwitchers + 1) std::this_thread::yield();
        // Thread k begins with on when k is even, so the switchers pull the flag both ways at
        // once.
        for (int i = 0; i < kSwitches; ++i) u->SetIsAudioEnabled((i + k) % 2 == 0);
      });
    }
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kSwitchers + 1) std::this_thread::yield();
      // From 0 to 6 yields, varied by round, move the point among the switches where the stop
      // lands.
      for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
      u->Stop();
    });
    for (auto& t : threads) t.join();
    ASSERT_EQ(Mic(ev), 0) << "round " << round;
  }
  // All 40 users were stopped, so the users gauge of the shared event is back to 0.
  EXPECT_EQ(Users(ev), 0);
}

TEST_F(UserTest, PeerHubCountsAsInterconnectNotAsUser) {
  const std::string ev = Event();
  UserPtr peer = NewUser(ev, {.peerHub = true});
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->IsAnotherMixhallUser());
  EXPECT_EQ(Peers(ev), 1);
  EXPECT_EQ(Users(ev), 0);
  peer->Stop();
  EXPECT_EQ(Peers(ev), 0);
}

TEST_F(UserTest, UnsupportedCodecFailsAndCountsNothing) {
  const std::string ev = Event();
  // Value 4 is refused by IsKnownCodec, so New returns before any gauge is counted.
  auto u = TryNew(ev, {.mic = true}, 4);
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(u.error().Is(ErrUnsupportedCodec));
  EXPECT_EQ(u.error().Text(), "unsupported codec");
  // No series exists at all, which shows that nothing was incremented and then decremented again.
  EXPECT_FALSE(GaugeOf(metrics::MicOnline(), ev));
  EXPECT_FALSE(GaugeOf(metrics::EventsCount(), ev));
}

TEST_F(UserTest, EveryCodecGetsItsHeaderTemplate) {
  struct Case {
    Codec codec;
    std::uint8_t payloadType;
  };
  // The payload type of each codec comes from CodecTable through the User constructor into the
  // send template.
  for (const Case c : {Case{::proto::OPUS, 111}, Case{::proto::G722, 9}, Case{::proto::G711_PCMU, 0},
                       Case{::proto::G711_PCMA, 8}}) {
    SCOPED_TRACE(::proto::CodecsEnum_Name(c.codec));
    UserPtr u = NewUser(Event(), {.codec = c.codec});
    ASSERT_TRUE(u);
    EXPECT_EQ(u->AudioCodec(), c.codec);
    EXPECT_EQ(u->InnerID().size(), 36u);
    EXPECT_EQ(u->Send().Template().PayloadType, c.payloadType);
    EXPECT_EQ(u->Send().Template().SSRC, 5u);
  }
}

// --- Track slots --------------------------------------------------------------------------

TEST_F(UserTest, SecondMainTrackReplacesTheFirstAndTakesTheMicFlag) {
  // With the same SSRC the link's writer for 10 is taken over by the new track; with a new SSRC
  // the link must no longer hold a writer for 10.
  for (bool sameSSRC : {false, true}) {
    SCOPED_TRACE(sameSSRC ? "same ssrc" : "new ssrc");
    UserPtr u = NewUser(Event(), {.mic = false});
    ASSERT_TRUE(u);
    auto first = AddTrack(*u, 10, true);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    const std::uint32_t ssrc2 = sameSSRC ? 10 : 11;
    auto second = AddTrack(*u, ssrc2, true);
    ASSERT_TRUE(second.ok()) << second.error().Text();

    // AddTrackWithReplace stops the old track before the new one is stored.
    EXPECT_FALSE((*first)->IsWork());
    auto main = u->GetMainTrack();
    ASSERT_TRUE(main.ok());
    EXPECT_EQ(main->get(), second->get());
    auto w = link_->GetRemoteWriter(ssrc2);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->get(), second->get());
    if (!sameSSRC) {
      EXPECT_TRUE(link_->GetRemoteWriter(10).error().Is(udpconnectors::ErrWriterNotExist));
    }

    // The microphone is off: the new track gates, and plays once it is switched on.
    testkit::Speaker speaker(::proto::OPUS, ssrc2, kToneHz);
    // The new track got the flag while it was stored, off here, so none of the 20 ticks plays;
    // after the switch, more than half must play.
    EXPECT_EQ(Play(**second, speaker, 20), 0);
    u->SetIsAudioEnabled(true);
    EXPECT_GT(Play(**second, speaker, 20), 10);
    // The link is shared across both rounds, so its writers are cleared before SSRC 10 is used
    // again.
    link_->Clear();
  }
}

// A switch that lands while a main track is being stored must still reach that track: else a
// muted speaker stays audible to everybody, or an unmuted one stays silent.
TEST_F(UserTest, MicSwitchLandingWhileTheMainTrackIsStoredReachesIt) {
  constexpr int kRounds = 5;
  // The store waits a bounded window for the switch; where the switch has to wait for the
  // store, the window closes after it.
  for (bool from : {true, false}) {
    SCOPED_TRACE(from ? "switched off" : "switched on");
    for (int round = 0; round < kRounds; ++round) {
      UserPtr u = NewUser(Event(), {.mic = from});
      ASSERT_TRUE(u);
      std::atomic<bool> inWindow{false}, switched{false};
      // The switcher starts only once the hook runs. At that point SetTrack holds the main slot's
      // lock, so SetIsAudioEnabled blocks until the track is in its slot and then finds it there.
      std::thread switcher([&] {
        while (!inWindow.load()) std::this_thread::yield();
        u->SetIsAudioEnabled(!from);
        switched.store(true);
      });
      // The hook waits a bounded time for the switch. The switch cannot finish while the lock is
      // held, so the wait ends and the store goes on.
      whileStoringMainTrack_ = [&] {
        inWindow.store(true);
        (void)tools::testkit::YieldsUntilSet(switched);
      };
      // Each round uses a fresh SSRC, because link_ is not cleared between rounds.
      const std::uint32_t ssrc = 30 + round;
      auto track = AddTrack(*u, ssrc, true);
      switcher.join();
      whileStoringMainTrack_ = nullptr;
      ASSERT_TRUE(track.ok()) << track.error().Text();
      // Both the user's flag and what the track plays must reflect the switch.
      ASSERT_EQ(u->IsAudioEnabled(), !from);
      testkit::Speaker speaker(::proto::OPUS, ssrc, kToneHz);
      const int played = Play(**track, speaker, 20);
      if (from) {
        EXPECT_EQ(played, 0) << "round " << round << ": the muted speaker's track still plays";
      } else {
        EXPECT_GT(played, 10) << "round " << round << ": the unmuted speaker's track stays gated";
      }
      u->Stop();
    }
  }
}

TEST_F(UserTest, AuxiliaryTrackIgnoresTheMicFlag) {
  UserPtr u = NewUser(Event(), {.mic = false});
  ASSERT_TRUE(u);
  auto aux = AddTrack(*u, 20, false);
  ASSERT_TRUE(aux.ok());
  EXPECT_TRUE(u->GetMainTrack().error().Is(ErrMainTrackNil));
  testkit::Speaker speaker(::proto::OPUS, 20, kToneHz);
  EXPECT_GT(Play(**aux, speaker, 20), 10);
  u->SetIsAudioEnabled(false);  // touches only the main track
  // All 10 ticks still play after the microphone goes off, because the switch reaches only the
  // main slot.
  EXPECT_EQ(Play(**aux, speaker, 10), 10);

  auto aux2 = AddTrack(*u, 21, false);
  ASSERT_TRUE(aux2.ok());
  // Replacing the auxiliary track stops the old one, just as replacing the main one does.
  EXPECT_FALSE((*aux)->IsWork());
  EXPECT_EQ(u->GetAuxiliaryTrack()->get(), aux2->get());
}

TEST_F(UserTest, LinkRefusingTheWriterLeavesTheSlotEmpty) {
  struct Case {
    const char* name;
    bool main;
    bool hadTrack;  // a track was in the slot before
  };
  const Case cases[] = {
      {"main, empty slot", true, false},
      {"main, replacing", true, true},
      {"auxiliary, empty slot", false, false},
      {"auxiliary, replacing", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writers are accepted again before each case, so the earlier track can be added before the
    // link starts refusing.
    link_->RefuseWriters(false);
    UserPtr u = NewUser(Event());
    ASSERT_TRUE(u);
    TrackPtr old;
    if (c.hadTrack) {
      auto t = AddTrack(*u, 30, c.main);
      ASSERT_TRUE(t.ok());
      old = *t;
    }
    link_->RefuseWriters(true);
    auto t = AddTrack(*u, 31, c.main);
    ASSERT_FALSE(t.ok());
    // The link's error reaches the caller unchanged.
    EXPECT_EQ(t.error().Text(), "can't add more then 1 writer in track mode");
    // The old track was already stopped before the link was asked, so a failed replacement still
    // ends it.
    if (old) {
      EXPECT_FALSE(old->IsWork());
    }
    // The new track was stored and then stopped. The slot must be empty again, which SetTrack's
    // close callback does when the inner id still matches.
    if (c.main) {
      EXPECT_EQ(u->GetMainTrack().error().Text(), "main track is nil");
    } else {
      EXPECT_EQ(u->GetAuxiliaryTrack().error().Text(), "auxiliaryTrack is nil");
    }
    EXPECT_TRUE(link_->GetRemoteWriter(31).error().Is(udpconnectors::ErrWriterNotExist));
  }
}

TEST_F(UserTest, StopStopsBothTracksButNotTheLink) {
  UserPtr u = NewUser(Event(), {.mic = true});
  ASSERT_TRUE(u);
  auto main = AddTrack(*u, 40, true);
  auto aux = AddTrack(*u, 41, false);
  ASSERT_TRUE(main.ok() && aux.ok());
  u->Stop();
  EXPECT_FALSE(u->IsWork());
  EXPECT_TRUE(u->Done()->IsClosed());
  EXPECT_FALSE((*main)->IsWork());
  EXPECT_FALSE((*aux)->IsWork());
  EXPECT_TRUE(u->GetMainTrack().error().Is(ErrMainTrackNil));
  EXPECT_TRUE(u->GetAuxiliaryTrack().error().Is(ErrAuxiliaryTrackNil));
  // Stop leaves the link open, since the user did not create it.
  EXPECT_FALSE(link_->IsStopped());
  // The IsWork check refuses any add after Stop, before a track is built.
  EXPECT_TRUE(AddTrack(*u, 42, true).error().Is(customErrors::ErrEventDone));
}

// A Stop landing after an add passed its check and before it stores the new track (here: run
// by the replaced track's stop) must not leave that track working, in its slot or the link.
TEST_F(UserTest, StopLandingBeforeAReplacementIsStoredStopsTheNewTrack) {
  for (bool main : {true, false}) {
    SCOPED_TRACE(main ? "main" : "auxiliary");
    UserPtr u = NewUser(Event());
    ASSERT_TRUE(u);
    auto old = AddTrack(*u, 50, main);
    ASSERT_TRUE(old.ok()) << old.error().Text();
    // Registered after the user's own callback, which empties the slot first.
    (*old)->Done()->OnClose([u] { u->Stop(); });
    auto replacement = AddTrack(*u, 51, main);
    ASSERT_FALSE(replacement.ok()) << "the new track outlives its stopped user";
    EXPECT_TRUE(replacement.error().Is(customErrors::ErrEventDone));
    EXPECT_FALSE(u->IsWork());
    // The old track left its slot through its own callback, and the new one was never stored.
    EXPECT_FALSE(u->HasAnyTrack());
    EXPECT_TRUE(link_->GetRemoteWriter(51).error().Is(udpconnectors::ErrWriterNotExist));
  }
}

// Mixed output is forwarded to the link with its header and payload as they are, and the capture
// keeps it under header SSRC 5.
TEST_F(UserTest, MixedOutputGoesToTheUsersLink) {
  UserPtr u = NewUser(Event());
  ASSERT_TRUE(u);
  rtp::Header h;
  h.SSRC = 5;
  h.PayloadType = 111;
  const std::vector<std::uint8_t> payload{1, 2, 3};
  ASSERT_FALSE(u->WriteMixedOutput(h, payload));
  auto got = link_->For(5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, payload);
  EXPECT_FALSE(got[0].viaChunk);
}

// --- Noise suppression --------------------------------------------------------------------

// The user's main track beside a plain track fed the same packets: their frames differ only
// when the user's track denoises.
class DenoiseProbe {
 public:
  // The reference track has the same SSRC but no denoise and a VAD of its own. It is fed directly,
  // so the link keeps only the user's track's writer.
  DenoiseProbe(TrackPtr track, neteq::ManualClock& clock, tools::Timers& timers)
      : track_(std::move(track)), clock_(clock), speaker_(::proto::OPUS, track_->SSRC(), kToneHz) {
    ::proto::AddTrackReq req;
    req.set_ssrctrack(track_->SSRC());
    req.set_ismaintrack(true);
    TrackOptions o;
    o.clock = &clock;
    o.timers = &timers;
    auto cfg = std::make_shared<const configs::Config>(testkit::TestConfig());
    auto ref = Track::New(req, {}, cfg, ::proto::OPUS, vad_, false, "probe", "probe", o);
    EXPECT_TRUE(ref.ok());
    ref_ = *ref;
  }
  // The reference belongs to no user, so the probe stops it itself.
  ~DenoiseProbe() { ref_->Stop(); }

  // True when any of the next frames differs from the plain track's.
  bool Denoises(int ticks = 10) {
    bool differs = false;
    PCM a, b;
    for (int i = 0; i < ticks; ++i) {
      rtp::Packet p = speaker_.Next();
      EXPECT_FALSE(track_->WriteRTP(p));
      EXPECT_FALSE(ref_->WriteRTP(p));
      clock_.AdvanceMs(20);
      // Both tracks must give or miss a frame on the same tick; only their samples may differ.
      const bool okA = track_->GetPcmData(a).ok(), okB = ref_->GetPcmData(b).ok();
      EXPECT_EQ(okA, okB);
      if (okA && okB && a.pcm != b.pcm) differs = true;
    }
    return differs;
  }

 private:
  TrackPtr track_;
  neteq::ManualClock& clock_;
  testkit::Speaker speaker_;
  std::shared_ptr<audioProcessor::VAD> vad_ = std::make_shared<audioProcessor::VAD>(2, 30, 0.5f);
  TrackPtr ref_;
};

// A SIP device takes UseNoiseSuppressionForSIPTerminals and ignores its state; WEB and SIP_PSTN
// follow their state.
TEST_F(UserTest, SipTerminalsTakeTheConfiguredDenoiseUntilSwitched) {
  struct Case {
    const char* name;
    ::signalling::ClientName client;
    bool sipSetting;  // USE_NOISE_SUPPRESSION_FOR_SIP_TERMINALS
    bool state;       // NoiseSuppressionState
    bool denoised;
  };
  const Case cases[] = {
      {"sip device, setting on, state off", ::signalling::SIP_DEVICE, true, false, true},
      {"sip device, setting off, state on", ::signalling::SIP_DEVICE, false, true, false},
      {"web, setting on, state off", ::signalling::WEB, true, false, false},
      {"web, setting off, state on", ::signalling::WEB, false, true, true},
      {"sip pstn follows its state", ::signalling::SIP_PSTN, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = testkit::TestConfig();
    cfg.IsUseRnnoise = true;
    cfg.UseNoiseSuppressionForSIPTerminals = c.sipSetting;
    UseConfig(cfg);
    UserPtr u = NewUser(Event(), {.mic = true, .noiseSuppression = c.state, .client = c.client});
    ASSERT_TRUE(u);
    auto t = AddTrack(*u, 50, true);
    ASSERT_TRUE(t.ok());
    DenoiseProbe probe(*t, clock_, *timers_);
    EXPECT_EQ(probe.Denoises(), c.denoised);
    // The switch applies to the live track, with no terminal rule.
    u->SetIsNoiseSuppressionEnabled(!c.denoised);
    EXPECT_EQ(probe.Denoises(), !c.denoised);
  }
}

// --- Voice activity -----------------------------------------------------------------------

TEST_F(UserTest, VoiceQuestionsOfPeerHubs) {
  // One getter serves both the local user and the peer, so only isAnotherMixhallUser decides
  // whether it is asked.
  auto getter = std::make_shared<FakeVADGetter>();
  const auto cause = customErrors::Error::New("request timeout");

  UserPtr local = NewUser(Event(), {.vadGetter = getter});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->VADRealSpeaker().error().Text(), "not mixhall user");
  EXPECT_EQ(local->SpeechRecorderSpeaker()->ID, "speaker-1");
  EXPECT_EQ(local->SpeechRecorderSpeaker()->UserID, "capi-1");
  auto self = local->VADSelfSpeaker();
  EXPECT_EQ(self.SpeakerID, "speaker-1");
  EXPECT_EQ(self.UserID, "capi-1");
  // With nothing played, the VAD is not voiced, and VADSelfSpeaker reports power 0.
  EXPECT_EQ(self.Power, 0);

  UserPtr noGetter = NewUser(Event(), {.peerHub = true});
  ASSERT_TRUE(noGetter);
  EXPECT_EQ(noGetter->VADRealSpeaker().error().Text(), "udpVADGetter is nil");

  UserPtr peer = NewUser(Event(), {.peerHub = true, .vadGetter = getter});
  ASSERT_TRUE(peer);
  // Before any answer the peer's audio is its own.
  getter->err = cause;
  auto failed = peer->VADRealSpeaker();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "make vad request: request timeout");
  // The wrapped error still matches its cause, and a failed question keeps the speaker identity
  // the user was created with.
  EXPECT_TRUE(failed.error().Is(cause));
  EXPECT_EQ(peer->SpeechRecorderSpeaker()->UserID, "capi-1");

  getter->err = {};
  // Fields in order: speaker id, user id, power.
  getter->answer = {"remote-speaker", "remote-user", 0.7};
  auto answered = peer->VADRealSpeaker();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->SpeakerID, "remote-speaker");
  EXPECT_EQ(answered->Power, 0.7);
  // The speaker id stays the peer's own; only the user id comes from the answer.
  EXPECT_EQ(peer->SpeechRecorderSpeaker()->ID, "speaker-1");
  EXPECT_EQ(peer->SpeechRecorderSpeaker()->UserID, "remote-user");

  // A failed question keeps the last answer.
  getter->err = cause;
  EXPECT_FALSE(peer->VADRealSpeaker().ok());
  EXPECT_EQ(peer->SpeechRecorderSpeaker()->UserID, "remote-user");
  getter->err = {};
  getter->answer = {"other", "other-user", 0.2};
  ASSERT_TRUE(peer->VADRealSpeaker().ok());
  EXPECT_EQ(peer->SpeechRecorderSpeaker()->UserID, "other-user");
}

// The denoiser scores a steady tone as voice; turning the microphone off forgets the decision
// at once, and turning it on again does not bring it back.
TEST_F(UserTest, MicOffResetsTheVoiceDecision) {
  auto cfg = testkit::TestConfig();
  cfg.IsUseRnnoise = true;
  UseConfig(cfg);
  UserPtr u = NewUser(Event(), {.mic = true});
  ASSERT_TRUE(u);
  auto t = AddTrack(*u, 60, true);
  ASSERT_TRUE(t.ok());
  testkit::Speaker speaker(::proto::OPUS, 60, kToneHz);
  ASSERT_EQ(Play(**t, speaker, 10), 10);
  const auto voiced = u->VADSelfSpeaker();
  // The tone raises the power above the configured threshold.
  EXPECT_GT(voiced.Power, cfg.VADthreshold);
  u->SetIsAudioEnabled(false);
  // Turning the microphone off calls SetVadFalse, so the power drops at once, and turning it back
  // on does not restore it.
  EXPECT_EQ(u->VADSelfSpeaker().Power, 0);
  u->SetIsAudioEnabled(true);
  EXPECT_EQ(u->VADSelfSpeaker().Power, 0);
}

}  // namespace
}  // namespace mixhall
