// The hub driven tick by tick: speakers' packets go straight into their tracks, listeners'
// output is captured by an in-memory link and checked by decoding it.
#include "internal/pkg/mixhall/mixhall.h"

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/metrics/metrics_testkit.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "logger/capture_testkit.h"
#include "pkg/udpconnectors/errors.h"

namespace mixhall {
namespace {

using testkit::CaptureLink;
using testkit::MeasureReceived;
using testkit::Speaker;

// True when the gauge has a series of the event.
bool HasSeries(const prometheus::Collectable& family, const std::string& eventID) {
  return metrics::testkit::FindSeries(family, {{"event_id", eventID}}).has_value();
}

// The event's gauge; 0 when it has no series.
double GaugeOf(const prometheus::Collectable& family, const std::string& eventID) {
  auto s = metrics::testkit::FindSeries(family, {{"event_id", eventID}});
  return s ? s->gauge.value : 0;
}

class HubTest : public ::testing::Test, protected testkit::TickedHub {
 protected:
  // Heard = the tone stands out in the decoded stream; not heard = far below it.
  void ExpectHears(Codec codec, std::uint32_t ssrc, std::initializer_list<double> heard,
                   std::initializer_list<double> notHeard, const std::string& key = "sfu-1") {
    auto got = Link(key).For(ssrc);
    ASSERT_FALSE(got.empty()) << "nothing sent to ssrc " << ssrc;
    for (double f : heard) EXPECT_GT(MeasureReceived(codec, got, f).amplitude, 0.05) << ssrc << " should hear " << f;
    for (double f : notHeard)
      EXPECT_LT(MeasureReceived(codec, got, f).amplitude, 0.01) << ssrc << " should not hear " << f;
  }
};

TEST_F(HubTest, SilentHubSendsEachCodecItsSilenceRhythm) {
  Attach("opus", ::proto::OPUS, 11, false);
  Attach("g722", ::proto::G722, 12, true);
  Attach("pcmu", ::proto::G711_PCMU, 13, false);
  Ticks(45);

  auto opus = Link().For(11);
  ASSERT_EQ(opus.size(), 2u);  // ticks 21 and 41
  for (std::size_t i = 0; i < opus.size(); ++i) {
    EXPECT_TRUE(opus[i].viaChunk);
    EXPECT_FALSE(opus[i].header.Marker);
    EXPECT_EQ(opus[i].header.Timestamp, 19200u * (i + 1));
    EXPECT_EQ(opus[i].header.SequenceNumber, i + 1);
    EXPECT_EQ(opus[i].header.PayloadType, 111);
    EXPECT_FALSE(opus[i].payload.empty());
  }
  for (std::uint32_t ssrc : {12u, 13u}) {
    auto got = Link().For(ssrc);
    ASSERT_EQ(got.size(), 45u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].viaChunk);  // silence travels in the chunks, microphone on or off
      EXPECT_EQ(got[i].header.Timestamp, 160u * i);
      EXPECT_EQ(got[i].header.SequenceNumber, i + 1);
      EXPECT_EQ(got[i].payload.size(), 160u);
    }
  }
  EXPECT_EQ(Link().For(13)[0].header.PayloadType, 0);
}

TEST_F(HubTest, FirstAudioAfterKeepalivesCarriesMarker) {
  Attach("listener", ::proto::OPUS, 21, false);
  auto speaker = Attach("speaker", ::proto::OPUS, 22, true);
  Ticks(25);  // keepalive at tick 21
  Speak(speaker, 5, 440);
  Ticks(30);
  auto got = Link().For(21);
  ASSERT_GE(got.size(), 3u);
  EXPECT_FALSE(got[0].header.Marker);
  std::size_t firstAudio = 1;
  EXPECT_TRUE(got[firstAudio].header.Marker);
  EXPECT_EQ(got[firstAudio].header.SequenceNumber, got[0].header.SequenceNumber + 1);
  for (std::size_t i = firstAudio + 1; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].header.Marker);
    EXPECT_EQ(got[i].header.Timestamp - got[i - 1].header.Timestamp, 960u);
  }
}

TEST_F(HubTest, SpeakersHearEachOtherAndMicOffListenersHearAll) {
  auto a = Attach("a", ::proto::OPUS, 31, true);
  auto b = Attach("b", ::proto::OPUS, 32, true);
  Attach("c", ::proto::OPUS, 33, false);
  Attach("d", ::proto::OPUS, 34, false);
  Attach("g722", ::proto::G722, 35, false);
  Attach("pcma", ::proto::G711_PCMA, 36, false);
  Speak(a, 1, 440);
  Speak(b, 2, 1000);
  Ticks(60);

  ExpectHears(::proto::OPUS, 31, {1000}, {440});
  ExpectHears(::proto::OPUS, 32, {440}, {1000});
  ExpectHears(::proto::OPUS, 33, {440, 1000}, {});
  ExpectHears(::proto::G722, 35, {440, 1000}, {});
  ExpectHears(::proto::G711_PCMA, 36, {440, 1000}, {});
  EXPECT_FALSE(Link().For(31).back().viaChunk);  // own mix, sent at once
  EXPECT_TRUE(Link().For(33).back().viaChunk);

  // The microphone-off Opus listeners share one payload: one chunk per tick with both headers.
  auto c = Link().For(33), d = Link().For(34);
  ASSERT_EQ(c.size(), d.size());
  EXPECT_EQ(c.back().payload, d.back().payload);
  int shared = 0;
  for (const auto& chunk : Link().Chunks())
    if (chunk[0] == 2 && chunk.size() > 1 + 24 + 2) ++shared;
  EXPECT_GE(shared, 50);
}

TEST_F(HubTest, AuxiliaryTrackMakesAnIndividualMixWithoutOwnAudio) {
  auto c = testkit::TestConfig();
  c.UseMicState = false;  // a's main track delivers although its microphone is off
  Rebuild(c);
  auto a = Attach("a", ::proto::OPUS, 41, false);
  auto b = Attach("b", ::proto::OPUS, 42, true);
  Speak(a, 1, 440, /*main=*/true);
  Speak(a, 2, 700, /*main=*/false);
  Speak(b, 3, 1000);
  Ticks(60);
  ExpectHears(::proto::OPUS, 41, {1000}, {440, 700});
  EXPECT_FALSE(Link().For(41).back().viaChunk);
  ExpectHears(::proto::OPUS, 42, {440, 700}, {1000});
}

TEST_F(HubTest, PeerHubsNeverHearEachOther) {
  AddLink("peer-1");
  AddLink("peer-2");
  auto p1 = Attach("p1", ::proto::OPUS, 51, true, "peer-1", true);
  auto p2 = Attach("p2", ::proto::OPUS, 52, true, "peer-2", true);
  auto local = Attach("local", ::proto::OPUS, 53, true);
  Speak(p1, 1, 300, false);
  Speak(p2, 2, 500, false);
  Speak(local, 3, 1000);
  Ticks(60);
  ExpectHears(::proto::OPUS, 51, {1000}, {300, 500}, "peer-1");
  ExpectHears(::proto::OPUS, 52, {1000}, {300, 500}, "peer-2");
  ExpectHears(::proto::OPUS, 53, {300, 500}, {1000});
}

TEST_F(HubTest, EmptySpeakerIDJoinsIndividualMixesOnly) {
  auto anon = Attach("", ::proto::OPUS, 61, true);
  auto b = Attach("b", ::proto::OPUS, 62, true);
  Attach("c", ::proto::OPUS, 63, false);
  Speak(anon, 1, 600);
  Speak(b, 2, 1000);
  Ticks(60);
  ExpectHears(::proto::OPUS, 62, {600}, {1000});
  ExpectHears(::proto::OPUS, 63, {1000}, {600});
}

TEST_F(HubTest, G7xxSpeakerAloneGetsComfortNoiseEveryTick) {
  auto a = Attach("a", ::proto::G722, 71, true);
  auto o = Attach("o", ::proto::OPUS, 72, true);
  Speak(a, 1, 440);
  Ticks(40);
  auto got = Link().For(71);
  // Once a's own audio flows, it has nothing to hear yet still gets a frame every tick.
  ASSERT_GE(got.size(), 40u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].header.Timestamp - got[i - 1].header.Timestamp, 160u);
  EXPECT_LT(MeasureReceived(::proto::G722, got, 440).amplitude, 0.01);
  ExpectHears(::proto::OPUS, 72, {440}, {});
}

TEST_F(HubTest, LinkMissingAtFlushDropsItsChunksSilently) {
  logger::testkit::CapturedLog log;
  Rebuild(testkit::TestConfig(), log.Log());
  Attach("g722", ::proto::G722, 81, false);
  AddLink("sfu-2");
  Attach("pcmu", ::proto::G711_PCMU, 82, false, "sfu-2");
  Link().Stop();  // the registry's watcher removes the stopped link
  ASSERT_TRUE(testkit::Eventually([&] { return !hub_->Links().GetUDPConnector("sfu-1").ok(); }));
  Ticks(3);
  EXPECT_TRUE(Link().For(81).empty());
  EXPECT_EQ(Link("sfu-2").For(82).size(), 3u) << "the other link's chunks still go";
  EXPECT_TRUE(log.Messages("warn").empty()) << log.Messages("warn").front();
  EXPECT_TRUE(log.Messages("error").empty()) << log.Messages("error").front();
}

TEST_F(HubTest, UserReplacementStopsTheOldOneAndKeepsTheNew) {
  auto first = Attach("same", ::proto::OPUS, 91, true);
  auto second = Attach("same", ::proto::OPUS, 92, true);
  EXPECT_FALSE(first->IsWork());
  // The first user's watcher runs on the pool; it must not remove the replacement.
  DrainPool();
  EXPECT_EQ(hub_->UserCount(), 1u);
  auto got = hub_->GetUser("same");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->InnerID(), second->InnerID());
  EXPECT_EQ(GaugeOf(metrics::EventsCount(), "event-1"), 1);
}

TEST_F(HubTest, DetachAndLookups) {
  ::proto::DetachSpeakerReq detach;
  detach.set_speakerid("nobody");
  EXPECT_TRUE(hub_->DeleteUser(detach).Is(customErrors::ErrUserNotExist));
  EXPECT_TRUE(hub_->GetUser("nobody").error().Is(customErrors::ErrUserNotExist));

  auto u = Attach("x", ::proto::OPUS, 1, false);
  detach.set_speakerid("x");
  EXPECT_FALSE(hub_->DeleteUser(detach));
  WaitForUserCount(0);

  ::proto::AttachSpeakerReq req;
  req.set_speakerid("y");
  req.set_sfuid("unknown-sfu");
  EXPECT_TRUE(hub_->AddUserWithReplace(req).error().Is(udpconnectors::ErrConnectorNotExist));
}

TEST_F(HubTest, DeleteAllUsersFromSFUStopsOnlyThatSFUsUsers) {
  AddLink("sfu-2");
  auto a = Attach("a", ::proto::OPUS, 1, false, "sfu-1");
  auto b = Attach("b", ::proto::OPUS, 2, false, "sfu-2");
  ::proto::DeleteAllSpeakersFromSFUReq req;
  req.set_sfuid("sfu-1");
  EXPECT_FALSE(hub_->DeleteAllUsersFromSFU(req));
  EXPECT_FALSE(a->IsWork());
  EXPECT_TRUE(b->IsWork());
  EXPECT_FALSE(Link("sfu-1").IsStopped());  // a user's stop leaves its link up
}

TEST_F(HubTest, EveryOperationOnAStoppedHubAnswersEventDone) {
  hub_->Stop();
  hub_->Stop();  // idempotent
  EXPECT_FALSE(hub_->IsWork());
  const auto& done = customErrors::ErrEventDone;
  EXPECT_TRUE(hub_->AddUserWithReplace({}).error().Is(done));
  EXPECT_TRUE(hub_->DeleteUser({}).Is(done));
  EXPECT_TRUE(hub_->GetUser("x").error().Is(done));
  EXPECT_TRUE(hub_->DeleteAllUsersFromSFU({}).Is(done));
  EXPECT_TRUE(hub_->ConnectSFUDirect({}).error().Is(done));
  EXPECT_FALSE(hub_->Ping());
  EXPECT_TRUE(Link().IsStopped());  // the hub's stop stops its links
}

TEST_F(HubTest, StopStopsUsersAndClearsTheirGauges) {
  auto a = Attach("a", ::proto::OPUS, 1, true);
  EXPECT_EQ(GaugeOf(metrics::MicOnline(), "event-1"), 1);
  hub_->Stop();
  EXPECT_FALSE(a->IsWork());
  // The registry is process-wide: look only at this hub's event.
  EXPECT_FALSE(HasSeries(metrics::MicOnline(), "event-1"));
  EXPECT_FALSE(HasSeries(metrics::EventsCount(), "event-1"));
}

TEST_F(HubTest, PingWatchdogStopsTheHub) {
  auto c = testkit::TestConfig();
  c.MaxPingTime = 1000;
  Rebuild(c);
  timers_->Advance(std::chrono::milliseconds(900));
  EXPECT_TRUE(hub_->Ping());
  timers_->Advance(std::chrono::milliseconds(900));
  DrainPool();  // a watchdog that fired anyway has stopped the hub by now
  EXPECT_TRUE(hub_->IsWork());  // the ping renewed it
  timers_->Advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(hub_->Done()->WaitFor(testkit::kPatience));  // the stop runs on the pool
}

TEST(MixHallLoop, TicksInRealTimeAndStopsCleanly) {
  auto cfg = std::make_shared<const configs::Config>(testkit::TestConfig());
  auto hub = MixHall::NewMixhall("event-loop", "hub-loop", {}, cfg, {});
  ASSERT_TRUE(hub.ok());
  auto link = std::make_shared<CaptureLink>();
  ASSERT_FALSE((*hub)->Links().AddWithReplace("sfu", [link](const udpconnectors::LinkContext&) {
    return customErrors::Result<udpconnectors::UDPConnectorPtr>(link);
  }));
  ::proto::AttachSpeakerReq req;
  req.set_speakerid("g");
  req.set_sfuid("sfu");
  req.set_audiocodec(::proto::G711_PCMU);
  req.set_mixedtrackssrc(5);
  ASSERT_TRUE((*hub)->AddUserWithReplace(req).ok());
  // The loop's own thread ticks; a loaded machine may be slow to run it.
  testkit::Eventually([&] { return link->For(5).size() >= 5; });
  EXPECT_GE(link->For(5).size(), 5u);
  (*hub)->Stop();
  // The user's removal on the pool holds the hub for a moment; the last reference is to end here.
  EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
  (*hub).reset();
}

// The registry lets a launch of the event in once the old hub's done signal closed, while that
// hub still stops: the old hub's stop leaves the new hub's series, and its own counts, alone.
TEST(MixHallSeries, AHubOfTheSameEventKeepsItsSeriesWhileTheOldOneStops) {
  auto cfg = std::make_shared<const configs::Config>(testkit::TestConfig());
  MixHall::Options o;
  o.startLoop = false;
  auto launch = [&](const std::string& hubID, const std::string& speaker) {
    auto hub = MixHall::NewMixhall("event-again", hubID, {}, cfg, {}, o);
    EXPECT_TRUE(hub.ok());
    auto link = std::make_shared<CaptureLink>();
    EXPECT_FALSE((*hub)->Links().AddWithReplace("sfu", [link](const udpconnectors::LinkContext&) {
      return customErrors::Result<udpconnectors::UDPConnectorPtr>(link);
    }));
    ::proto::AttachSpeakerReq req;
    req.set_speakerid(speaker);
    req.set_sfuid("sfu");
    req.set_audiocodec(::proto::G711_PCMU);
    req.set_mixedtrackssrc(5);
    req.set_micstate(true);
    EXPECT_TRUE((*hub)->AddUserWithReplace(req).ok());
    return *hub;
  };
  auto old = launch("hub-old", "a");
  auto again = launch("hub-again", "b");
  EXPECT_EQ(GaugeOf(metrics::EventsCount(), "event-again"), 2);
  EXPECT_EQ(GaugeOf(metrics::MicOnline(), "event-again"), 2);
  old->Stop();
  EXPECT_EQ(GaugeOf(metrics::EventsCount(), "event-again"), 1);
  EXPECT_EQ(GaugeOf(metrics::MicOnline(), "event-again"), 1);
  again->Stop();
  EXPECT_FALSE(HasSeries(metrics::EventsCount(), "event-again"));
  EXPECT_FALSE(HasSeries(metrics::MicOnline(), "event-again"));
  EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
}

TEST(MixHallConstruction, EncoderFailureIsReturnedAndNothingRuns) {
  logger::testkit::CapturedLog log;
  auto timers = tools::Timers::NewManual();
  auto c = testkit::TestConfig();
  c.TargetOutputBitrate = 0;  // an empty TARGET_OPUS_BITRATE: libopus refuses it
  c.MaxPingTime = 1000;
  MixHall::Options o;  // the loop would start, were the hub made
  o.timers = timers.get();
  auto hub = MixHall::NewMixhall("event-bad", "hub-bad", log.Log(), std::make_shared<const configs::Config>(c), {}, o);
  ASSERT_FALSE(hub.ok());
  EXPECT_FALSE(hub.error().Text().empty());
  // No watchdog fires, no ticker or loop ran (each logs as it ends), no series was made.
  timers->Advance(std::chrono::milliseconds(5000));
  EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  for (const prometheus::Collectable* family : std::initializer_list<const prometheus::Collectable*>{
           &metrics::EventsCount(), &metrics::MicOnline(), &metrics::ProcessingLatencyUs()})
    EXPECT_FALSE(HasSeries(*family, "event-bad"));
}

TEST(EncodeBufferSize, FollowsBitrate) {
  EXPECT_EQ(EncodeBufferSize(64000), 240u);
  EXPECT_EQ(EncodeBufferSize(32000), 160u);
  EXPECT_EQ(EncodeBufferSize(128000), 480u);
  EXPECT_EQ(EncodeBufferSize(0), 160u);
}

}  // namespace
}  // namespace mixhall
