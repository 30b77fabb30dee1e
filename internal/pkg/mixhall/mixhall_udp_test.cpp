// End to end over loopback: a fake SFU of real sockets sends speakers' RTP to a hub's direct
// UDP link in real time, receives the hub's chunks, splits them per listener and decodes them.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "pkg/tools/udp_peer_testkit.h"
#include "pkg/udpconnectors/direct_udp_answerer.h"
#include "tools/pkg/portgetter/port_run_testkit.h"

namespace mixhall {
namespace {

using portgetter::testkit::PortRun;
using testkit::Received;
using tools::testkit::UDPPeer;

TEST(MixHallOverUDP, SpeakersAndListenersOfEveryCodecThroughADirectLink) {
  auto cfg = std::make_shared<const configs::Config>(testkit::TestConfig());
  PortRun run;
  ASSERT_NE(run.Base(), 0) << "no free run of ports";
  MixHall::Collaborators with;
  with.portGetter = run.Getter();
  auto made = MixHall::NewMixhall("event-udp", "hub-udp", {}, cfg, with);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<MixHall> hub = std::move(*made);

  testkit::PacketStore store;
  testkit::FakeSFU sfu(store.Sink());
  ASSERT_TRUE(sfu.Bound());
  ::proto::ConnectSFUDirectReq connect;
  connect.set_sfuid("sfu-1");
  connect.set_sfuudpaddress(sfu.Address());
  auto port = hub->ConnectSFUDirect(connect);
  ASSERT_TRUE(port.ok()) << port.error().Text();

  struct Member {
    const char* id;
    Codec codec;
    std::uint32_t mixedSSRC;
    bool mic;
    std::uint32_t trackSSRC;  // 0: listens only
    double freq;
  };
  const Member members[] = {
      {"opus-speaker", ::proto::OPUS, 1001, true, 1, 440},
      {"g722-speaker", ::proto::G722, 1002, true, 2, 1000},
      {"pcmu-listener", ::proto::G711_PCMU, 1003, false, 0, 0},
      {"opus-listener", ::proto::OPUS, 1004, false, 0, 0},
  };
  std::vector<std::unique_ptr<testkit::Speaker>> speakers;
  for (const auto& m : members) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid(m.id);
    req.set_sfuid("sfu-1");
    req.set_audiocodec(m.codec);
    req.set_mixedtrackssrc(m.mixedSSRC);
    req.set_micstate(m.mic);
    auto user = hub->AddUserWithReplace(req);
    ASSERT_TRUE(user.ok()) << user.error().Text();
    if (!m.trackSSRC) continue;
    ::proto::AddTrackReq track;
    track.set_speakerid(m.id);
    track.set_ssrctrack(m.trackSSRC);
    track.set_ismaintrack(true);
    ASSERT_TRUE((*user)->AddTrackWithReplace(track).ok());
    speakers.push_back(std::make_unique<testkit::Speaker>(m.codec, m.trackSSRC, m.freq));
  }

  // A stranger on another loopback address sends a loud 3 kHz tone under a speaker's SSRC.
  UDPPeer stranger("127.0.0.2");
  testkit::Speaker intruder(::proto::OPUS, 1, 3000, 0.9);

  const std::uint8_t garbage[][3] = {{0x80, 0x6f, 0x00}, {0xff, 0xff, 0xff}, {0x00, 0x00, 0x00}};
  // What each listener got, taken while the speakers still speak: once they stop, the hub
  // goes on sending silence, and how much of it a later look would catch depends on the
  // machine's speed. A loaded machine may also starve a jitter buffer for a while (a sender,
  // reader or tick thread not scheduled in time), which plays as silence. So: at least 1.5 s of
  // audio in real time, and on until every listener has had well over the half second that is
  // measured and its latest packets give that much unbroken sound. A slow machine drops ticks:
  // the counts are waited for, not expected within a time.
  const std::pair<std::uint32_t, Codec> listeners[] = {
      {1001, ::proto::OPUS}, {1002, ::proto::G722}, {1003, ::proto::G711_PCMU}, {1004, ::proto::OPUS}};
  constexpr std::size_t kSoundRun = 30, kEnough = 60;
  constexpr int kMinTicks = 75, kMaxTicks = 1500;
  std::map<std::uint32_t, std::vector<Received>> got;
  std::map<std::uint32_t, testkit::AudibleRun> runs;
  for (auto [ssrc, codec] : listeners) runs.try_emplace(ssrc, codec);
  auto next = std::chrono::steady_clock::now();
  for (int tick = 0; tick < kMaxTicks; ++tick) {
    for (auto& s : speakers) {
      auto bytes = s->Next().Marshal();
      ASSERT_TRUE(bytes.ok());
      ASSERT_TRUE(sfu.Send(*port, *bytes));
    }
    if (stranger.Bound()) {
      auto bytes = intruder.Next().Marshal();
      stranger.SendTo(*port, *bytes);
    }
    if (tick % 10 == 0) (void)sfu.Send(*port, garbage[(tick / 10) % 3]);  // malformed: dropped, no harm
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    bool sounding = true;
    for (auto [ssrc, codec] : listeners) {
      auto fresh = store.Since(ssrc, got[ssrc].size());
      sounding = runs.at(ssrc).Update(fresh) >= kSoundRun && sounding;
      got[ssrc].insert(got[ssrc].end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
      sounding = sounding && got[ssrc].size() >= kEnough;
    }
    if (tick + 1 >= kMinTicks && sounding) break;
  }

  auto measure = [&](std::uint32_t ssrc, Codec codec, double f) {
    return testkit::MeasureReceived(codec, got[ssrc], f, 0.5).amplitude;
  };
  EXPECT_GT(measure(1001, ::proto::OPUS, 1000), 0.05);
  EXPECT_LT(measure(1001, ::proto::OPUS, 440), 0.01);
  EXPECT_GT(measure(1002, ::proto::G722, 440), 0.05);
  EXPECT_LT(measure(1002, ::proto::G722, 1000), 0.01);
  for (auto [ssrc, codec] : {std::pair{1003u, ::proto::G711_PCMU}, std::pair{1004u, ::proto::OPUS}}) {
    EXPECT_GT(measure(ssrc, codec, 440), 0.05) << ssrc;
    EXPECT_GT(measure(ssrc, codec, 1000), 0.05) << ssrc;
    if (codec == ::proto::OPUS) {
      EXPECT_LT(measure(ssrc, codec, 3000), 0.01) << "foreign audio reached " << ssrc;
    }
  }
  EXPECT_EQ(sfu.BadChunks(), 0);
  EXPECT_GT(got[1003].size(), 50u);

  auto link = hub->Links().GetUDPConnector("sfu-1");
  ASSERT_TRUE(link.ok());
  auto direct = std::dynamic_pointer_cast<udpconnectors::DirectUDPAnswerer>(*link);
  ASSERT_TRUE(direct);
  if (stranger.Bound()) {
    // Counted by the link's reader thread as it gets to them.
    testkit::Eventually([&] { return direct->ForeignDatagramsDropped() > 50u; });
    EXPECT_GT(direct->ForeignDatagramsDropped(), 50u);
  }

  hub->Stop();
  // The users' removals on the pool hold the hub for a moment; the last reference is to end here.
  EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
  hub.reset();
}

}  // namespace
}  // namespace mixhall
