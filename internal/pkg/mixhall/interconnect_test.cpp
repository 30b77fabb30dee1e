// Hubs over WebRTC, in real time on loopback: an SFU (aiortc) in mode "dch" on its data
// channel and on an audio track; a peer hub (aiortc) that offers or answers in mode "track";
// hubs of one event cascaded through a media controller, two and three in a chain. Who hears
// whom is checked by frequency: every talker has its own tone.
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/metrics/metrics_testkit.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "internal/pkg/grpcclients/media_controller.h"
#include "logger/capture_testkit.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"
#include "pkg/udpconnectors/pc_link.h"
#include "pkg/udpconnectors/pc_offerer.h"
#include "pkg/udpconnectors/webrtc_peer.h"
#include "pkg/udpconnectors/webrtc_peer_testkit.h"

namespace mixhall {
namespace {

using nlohmann::json;
using testkit::Eventually;
using udpconnectors::testing::PyPeer;
using udpconnectors::testing::FullWindow;
using udpconnectors::testing::ToneShare;

// Speech for the voice detector: the build's espeak-ng sentence, Opus at 48 kHz, looped.
class SpeechSource {
 public:
  SpeechSource() {
    std::ifstream f(MIXHALL_TEST_SPEECH, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(f.tellg());
    f.seekg(0);
    pcm_.resize(bytes / 2);
    f.read(reinterpret_cast<char*>(pcm_.data()), static_cast<std::streamsize>(pcm_.size() * 2));
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  }
  ~SpeechSource() { opus_encoder_destroy(enc_); }
  bool ok() const { return pcm_.size() > 48000 && enc_; }
  std::vector<std::uint8_t> Next() {
    std::int16_t frame[960];
    for (auto& s : frame) {
      s = pcm_[pos_];
      pos_ = (pos_ + 1) % pcm_.size();
    }
    std::vector<std::uint8_t> out(1500);
    const int n = opus_encode(enc_, frame, 960, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  std::vector<std::int16_t> pcm_;
  std::size_t pos_ = 0;
  OpusEncoder* enc_ = nullptr;
};

// Feeds tracks in real time, one 20 ms packet each per period, as an SFU would.
class Feeder {
 public:
  ~Feeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Tone(TrackPtr track, std::uint32_t ssrc, double freq) {
    auto speaker = std::make_shared<testkit::Speaker>(::proto::OPUS, ssrc, freq);
    Add(track, [speaker] { return speaker->Next(); });
  }
  void Speech(TrackPtr track, std::uint32_t ssrc) {
    auto speech = std::make_shared<SpeechSource>();
    ASSERT_TRUE(speech->ok()) << "no test speech";
    auto seq = std::make_shared<std::uint16_t>(0);
    Add(track, [speech, seq, ssrc] {
      rtp::Packet p;
      p.Header.PayloadType = 111;
      p.Header.SSRC = ssrc;
      p.Header.SequenceNumber = (*seq)++;
      p.Header.Timestamp = 960u * p.Header.SequenceNumber;
      p.Payload = rtp::SharedBytes::Take(speech->Next());
      return p;
    });
  }
  // Ends one track's feed (its speaker goes quiet).
  void Silence(const TrackPtr& track) {
    std::lock_guard lock(mu_);
    std::erase_if(feeds_, [&](const Feed& f) { return f.track == track; });
  }

 private:
  struct Feed {
    TrackPtr track;
    std::function<rtp::Packet()> next;
  };
  void Add(TrackPtr track, std::function<rtp::Packet()> next) {
    {
      std::lock_guard lock(mu_);
      feeds_.push_back({std::move(track), std::move(next)});
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  void Run() {
    auto at = std::chrono::steady_clock::now();
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        for (auto& f : feeds_) (void)f.track->WriteRTP(f.next());
      }
      at += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(at);
    }
  }
  std::mutex mu_;
  std::vector<Feed> feeds_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

configs::Config LiveConfig() {
  configs::Config c = testkit::TestConfig();
  c.IsUseRnnoise = true;  // scores voice activity; nobody's audio is denoised (their switch is off)
  c.MinInternalUDPPort = 0;
  c.MaxInternalUDPPort = 0;
  return c;
}

// The media controller: the project's fake of the called services on loopback gRPC, reached
// through the real client. Relay decides the answer to each relayed offer.
struct MediaController {
  using Relay = std::function<customErrors::Result<std::string>(const ::proto::ConnectAnotherMixhallReq&)>;
  MediaController() {
    configs::Config c;
    grpcclients::testkit::UseFakes(c, fake);
    auto made = grpcclients::NewMediaControllerGrpcClient(c);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (made.ok()) client = *made;
  }
  void OnOffer(Relay relay) {
    fake.OnCall(grpcclients::testkit::method::kConnectAnotherMixhall,
                [relay](const google::protobuf::Message& req, google::protobuf::Message* resp) {
                  auto answer = relay(dynamic_cast<const ::proto::ConnectAnotherMixhallReq&>(req));
                  if (!answer.ok()) return grpc::Status(grpc::StatusCode::NOT_FOUND, answer.error().Text());
                  dynamic_cast<::proto::ConnectAnotherMixhallResp*>(resp)->set_answer(*answer);
                  return grpc::Status::OK;
                });
  }
  std::vector<::proto::ConnectAnotherMixhallReq> Relayed() const {
    return fake.Requests<::proto::ConnectAnotherMixhallReq>(grpcclients::testkit::method::kConnectAnotherMixhall);
  }
  grpcclients::testkit::FakeServices fake;
  std::shared_ptr<grpcclients::MediaControllerGrpcClient> client;
};

// A hub that mixes in real time, with one in-memory SFU link for its local participants.
struct LiveHub {
  LiveHub(const std::string& event, const std::string& id,
          std::shared_ptr<grpcclients::MediaControllerGrpcClient> mediaController = nullptr) {
    MixHall::Collaborators with;
    with.mediaController = std::move(mediaController);
    auto made = MixHall::NewMixhall(event, id, log.Log(), std::make_shared<const configs::Config>(LiveConfig()), with);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    hub = std::move(*made);
    sfu = std::make_shared<testkit::CaptureLink>();
    EXPECT_FALSE(hub->Links().AddWithReplace("sfu-" + id, [this](const udpconnectors::LinkContext&) {
      return customErrors::Result<udpconnectors::UDPConnectorPtr>(sfu);
    }));
    sfuID = "sfu-" + id;
  }
  // Tears the hub down here: the removals its users' and links' stops posted hold it while they
  // run, and one that let go last would destroy it on a worker, perhaps after main returned,
  // with its last tick still touching the process's statics.
  ~LiveHub() {
    hub->Stop();
    std::weak_ptr<MixHall> gone = hub;
    hub.reset();
    // Expired first, drained after: the task that dropped the last reference has also finished
    // the destructor it ran.
    if (!Eventually([&] { return gone.expired() && testkit::DrainPool(tools::WorkerPool::Default()); }))
      ADD_FAILURE() << "the hub was still held after its stop";
  }

  // On the in-memory link unless another SFU's link is named.
  UserPtr Attach(const std::string& speaker, std::uint32_t mixedSSRC, bool mic, const std::string& sfu = {}) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid(speaker);
    req.set_sfuid(sfu.empty() ? sfuID : sfu);
    req.set_audiocodec(::proto::OPUS);
    req.set_mixedtrackssrc(mixedSSRC);
    req.set_micstate(mic);
    auto user = hub->AddUserWithReplace(req);
    EXPECT_TRUE(user.ok()) << user.error().Text();
    return user.ok() ? *user : nullptr;
  }
  TrackPtr Track(const UserPtr& user, std::uint32_t ssrc) {
    ::proto::AddTrackReq req;
    req.set_speakerid(user->ID());
    req.set_ssrctrack(ssrc);
    req.set_ismaintrack(true);
    auto track = user->AddTrackWithReplace(req);
    EXPECT_TRUE(track.ok()) << track.error().Text();
    return track.ok() ? *track : nullptr;
  }
  // The amplitude of freq in the last half second a listener was sent.
  double Heard(std::uint32_t listenerSSRC, double freq) const {
    auto got = sfu->For(listenerSSRC);
    if (got.size() < 40) return 0;
    return testkit::MeasureReceived(::proto::OPUS, got, freq, 0.5).amplitude;
  }
  static logger::Config Warnings() {
    logger::Config c;
    c.Level = "warn";
    return c;
  }
  logger::testkit::CapturedLog log{Warnings()};  // what the hub warns of
  std::shared_ptr<MixHall> hub;
  std::shared_ptr<testkit::CaptureLink> sfu;
  std::string sfuID;
};

// Asks the hubs (named says whether their answers are right) until no question to a peer hub
// timed out, at most a bounded number of times. A peer answers late on a loaded machine and the
// hub then names its local speaker; an answer that came, right or wrong, is final.
bool UntilAnswered(std::initializer_list<const LiveHub*> hubs, const std::function<bool()>& named) {
  auto timedOut = [&] {
    std::size_t n = 0;
    for (const LiveHub* h : hubs) n += h->log.Count("failed to get remote vad: err=make vad request: timeout context");
    return n;
  };
  for (int attempt = 0; attempt < 30; ++attempt) {
    const std::size_t before = timedOut();
    if (named()) return true;
    if (timedOut() == before) return false;
  }
  return false;
}

// The event's mixhall_interconnect_count.
double Interconnects(const std::string& event) {
  auto series = metrics::testkit::FindSeries(metrics::InterconnectCount(), {{"event_id", event}});
  return series ? series->gauge.value : 0;
}

constexpr double kHeard = 0.05;    // a talker's tone arrives at about 0.2-0.3
constexpr double kSilent = 0.01;

class InterconnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { udpconnectors::UseLoopbackOnlyForICE(); }
};

TEST_F(InterconnectTest, SfuOverDataChannelsHearsEachSpeakerTheRightMix) {
  LiveHub h("event-pc", "hub-1");
  auto sfu = PyPeer::Start({"sfu", "--speakers", "1:440,2:660", "--probe", "440,660"});
  ASSERT_TRUE(sfu);
  ::proto::ConnectSFUPCReq connect;
  connect.set_sfuid("sfu-pc");
  connect.set_sdp(sfu->Read().value("offer", ""));
  auto answer = h.hub->ConnectSFUPC(connect);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_TRUE(h.Track(h.Attach("s1", 1001, true, "sfu-pc"), 1));
  ASSERT_TRUE(h.Track(h.Attach("s2", 1002, true, "sfu-pc"), 2));
  ASSERT_TRUE(h.Attach("listener", 1003, false, "sfu-pc"));
  ASSERT_EQ(sfu->Command({{"cmd", "answer"}, {"answer", *answer}}).value("ok", ""), "answer");
  json report;
  ASSERT_TRUE(Eventually([&] {
    report = sfu->Command({{"cmd", "report"}});
    return FullWindow(report, "1001") && FullWindow(report, "1002") && ToneShare(report, "1001", 660) > 0.5 &&
           ToneShare(report, "1002", 440) > 0.5 &&
           ToneShare(report, "1003", 440) > 0.2 && ToneShare(report, "1003", 660) > 0.2;
  })) << report.dump();
  EXPECT_LT(ToneShare(report, "1001", 440), 0.02) << report.dump();  // nobody hears themselves
  EXPECT_LT(ToneShare(report, "1002", 660), 0.02) << report.dump();
}

TEST_F(InterconnectTest, SfuOverAnAudioTrack) {
  LiveHub h("event-track", "hub-2");
  auto sfu = PyPeer::Start({"sfu", "--track", "--tone", "550", "--probe", "550"});
  ASSERT_TRUE(sfu);
  ::proto::ConnectSFUPCReq connect;
  connect.set_sfuid("sfu-tr");
  connect.set_sdp(sfu->Read().value("offer", ""));
  auto answer = h.hub->ConnectSFUPC(connect);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  // A track's packets reach its writers whatever SSRC they carry.
  ASSERT_TRUE(h.Track(h.Attach("talker", 2001, true, "sfu-tr"), 77));
  ASSERT_TRUE(h.Attach("listener", 2002, false, "sfu-tr"));
  ASSERT_EQ(sfu->Command({{"cmd", "answer"}, {"answer", *answer}}).value("ok", ""), "answer");
  json report;
  ASSERT_TRUE(Eventually([&] {
    report = sfu->Command({{"cmd", "report"}});
    return ToneShare(report, "2002", 550) > 0.5;
  })) << report.dump();
}

}  // namespace
}  // namespace mixhall

namespace mixhall {
namespace {

// A peer hub (aiortc) offers; this hub answers in mode "track".
TEST_F(InterconnectTest, PeerHubThatOffersHearsTheLocalMixAndIsHeard) {
  LiveHub h("event-ph", "hub-3");
  Feeder feed;
  auto talker = h.Attach("talker", 3001, true);
  feed.Tone(h.Track(talker, 31), 31, 440);
  h.Attach("listener", 3002, false);
  auto peer = PyPeer::Start({"hub-offer", "--tone", "330", "--probe", "330,440", "--vad-speaker", "far-talker",
                             "--vad-user", "far-user", "--vad-power", "0.999"});
  ASSERT_TRUE(peer);
  ::proto::ConnectAnotherMixhallReq req;
  req.set_eventid("event-ph");
  req.set_tomixhallid("hub-3");
  req.set_frommixhallid("hub-py");
  req.set_offer(peer->Read().value("offer", ""));
  auto answer = h.hub->AnswerConnectAnotherMixhallPC(req);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(h.hub->UserCount(), 3u);  // the peer hub is a participant
  EXPECT_EQ(Interconnects("event-ph"), 1);
  ASSERT_EQ(peer->Command({{"cmd", "answer"}, {"answer", *answer}}).value("ok", ""), "answer");

  json report;
  ASSERT_TRUE(Eventually([&] {
    report = peer->Command({{"cmd", "report"}});
    return FullWindow(report, "track") && ToneShare(report, "track", 440) > 0.5;
  })) << report.dump();
  ASSERT_TRUE(Eventually([&] { return h.Heard(3002, 330) > kHeard && h.Heard(3002, 440) > kHeard; }));
  ASSERT_TRUE(Eventually([&] { return h.Heard(3001, 330) > kHeard; }));
  EXPECT_LT(h.Heard(3001, 440), kSilent);
  EXPECT_LT(ToneShare(report, "track", 330), 0.02) << report.dump();  // the peer never hears itself back

  // Questions both ways: a tone is no voice, so the local answer is empty and the peer's wins.
  ASSERT_TRUE(peer->AskOnce());
  ASSERT_TRUE(Eventually([&] { return peer->Command({{"cmd", "report"}})["report"]["vad_answers"].size() == 1; }));
  // The peer's talker is louder than any local one can be.
  udpconnectors::VADResult vad;
  EXPECT_TRUE(UntilAnswered({&h}, [&] { return (vad = h.hub->GetActiveVAD(true)).SpeakerID == "far-talker"; }))
      << vad.SpeakerID;
  EXPECT_EQ(vad.UserID, "far-user") << vad.SpeakerID << " " << vad.Power;
  EXPECT_NE(h.hub->GetActiveVAD(false).SpeakerID, "far-talker");  // local speakers only

  // The peer leaves: its participant goes with its link.
  peer->Command({{"cmd", "quit"}});
  EXPECT_TRUE(Eventually([&] { return h.hub->UserCount() == 2; }));
  EXPECT_EQ(Interconnects("event-ph"), 0);
}

// This hub offers to a peer hub (aiortc) through a media controller that relays the offer.
TEST_F(InterconnectTest, HubOffersToAPeerHubThroughTheMediaController) {
  std::unique_ptr<PyPeer> peer = PyPeer::Start({"hub-answer", "--tone", "770", "--probe", "440,770"});
  ASSERT_TRUE(peer);
  MediaController controller;
  controller.OnOffer([&](const ::proto::ConnectAnotherMixhallReq& req) -> customErrors::Result<std::string> {
    peer->Write({{"offer", req.offer()}});
    return peer->Read().value("answer", "");
  });
  LiveHub h("event-off", "hub-4", controller.client);
  Feeder feed;
  auto talker = h.Attach("talker", 4001, true);
  feed.Tone(h.Track(talker, 41), 41, 440);
  ::proto::RequestConnectAnotherMixhallsReq req;
  req.set_eventid("event-off");
  req.add_mixhallids("hub-py");
  ASSERT_FALSE(h.hub->RequestConnectAnotherMixhalls(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), req));
  const auto relayed = controller.Relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].eventid(), "event-off");
  EXPECT_EQ(relayed[0].tomixhallid(), "hub-py");
  EXPECT_EQ(relayed[0].frommixhallid(), "hub-4");
  ASSERT_TRUE(Eventually([&] { return h.Heard(4001, 770) > kHeard; }));
  ASSERT_TRUE(Eventually([&] { return ToneShare(peer->Command({{"cmd", "report"}}), "track", 440) > 0.5; }));
}

TEST_F(InterconnectTest, FailuresWhileConnectingPeerHubs) {
  // The media controller fails for the second peer: the first stays, the third is not tried.
  std::vector<std::unique_ptr<PyPeer>> peers;
  MediaController controller;
  controller.OnOffer([&](const ::proto::ConnectAnotherMixhallReq& req) -> customErrors::Result<std::string> {
    if (req.tomixhallid() == "hub-b") return customErrors::Error::New("no such hub");
    peers.push_back(PyPeer::Start({"hub-answer"}));
    peers.back()->Write({{"offer", req.offer()}});
    return peers.back()->Read().value("answer", "");
  });
  LiveHub h("event-fail", "hub-5", controller.client);
  ::proto::RequestConnectAnotherMixhallsReq req;
  for (const char* id : {"hub-a", "hub-b", "hub-c"}) req.add_mixhallids(id);
  auto err = h.hub->RequestConnectAnotherMixhalls(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), req);
  EXPECT_EQ(grpcclient::StatusCodeOf(err), grpc::StatusCode::NOT_FOUND) << err.Text();
  EXPECT_EQ(controller.Relayed().size(), 2u);
  EXPECT_TRUE(h.hub->Links().GetUDPConnector("hub-a").ok());
  EXPECT_TRUE(Eventually([&] { return !h.hub->Links().GetUDPConnector("hub-b").ok(); }));
  EXPECT_FALSE(h.hub->Links().GetUDPConnector("hub-c").ok());
  EXPECT_TRUE(Eventually([&] { return h.hub->UserCount() == 1; }));  // hub-a's participant only

  // An answer that is not a description: the link and its participant go.
  MediaController garbled;
  garbled.OnOffer([](const ::proto::ConnectAnotherMixhallReq&) -> customErrors::Result<std::string> {
    return std::string("%%%");  // not even a description
  });
  LiveHub g("event-fail2", "hub-6", garbled.client);
  ::proto::RequestConnectAnotherMixhallsReq one;
  one.add_mixhallids("hub-x");
  EXPECT_FALSE(g.hub->RequestConnectAnotherMixhalls(*grpcclient::Context::WithTimeout(std::chrono::seconds(2)), one).ok());
  EXPECT_TRUE(Eventually([&] { return g.hub->UserCount() == 0; }));

  // A stopped hub refuses.
  g.hub->Stop();
  EXPECT_TRUE(g.hub->RequestConnectAnotherMixhalls(grpcclient::Context(), one).Is(customErrors::ErrEventDone));
  EXPECT_TRUE(g.hub->AnswerConnectAnotherMixhallPC({}).error().Is(customErrors::ErrEventDone));
  EXPECT_TRUE(g.hub->ConnectSFUPC({}).error().Is(customErrors::ErrEventDone));
  EXPECT_EQ(g.hub->GetActiveVAD(true).SpeakerID, "");  // still answers
}

// A peer hub that answers and is gone before it connects: the call ends when the link stops
// (its ICE gives up 5 to 6 s after the answer) or the event is terminated, not at the caller's
// deadline, and the peer's participant goes with the link. Each bound counts from the event it
// is about, not from the call's start: before the answer come the offer's gathering and the
// peer's own start, which take what a loaded machine gives them.
TEST_F(InterconnectTest, ConnectingAPeerHubEndsWhenTheLinkOrTheHubStops) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    bool terminate;
    const customErrors::Error& want;
    std::chrono::milliseconds below;  // after the answer (the ICE case), after the stop
  } cases[] = {
      {"the link's ICE fails", false, udpconnectors::ErrStoppedBeforeConnected, 20s},  // the caller's: 40 s
      {"the event is terminated meanwhile", true, customErrors::ErrEventDone, 3s},      // the ICE's: 5 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaController controller;
    LiveHub h("event-gone", "hub-7", controller.client);
    std::unique_ptr<PyPeer> peer;
    std::thread terminator;
    std::atomic<Clock::rep> answeredAt{0}, stoppedAt{0};
    controller.OnOffer([&](const ::proto::ConnectAnotherMixhallReq& req) -> customErrors::Result<std::string> {
      peer = PyPeer::Start({"hub-answer"});
      peer->Write({{"offer", req.offer()}});
      const std::string answer = peer->Read().value("answer", "");
      peer->Kill();
      // Lands while the hub waits for the connection (or just before: the result is the same).
      if (c.terminate) terminator = std::thread([&] {
          std::this_thread::sleep_for(300ms);
          stoppedAt.store(Clock::now().time_since_epoch().count());
          h.hub->Stop();
        });
      answeredAt.store(Clock::now().time_since_epoch().count());
      return answer;
    });
    ::proto::RequestConnectAnotherMixhallsReq req;
    req.add_mixhallids("hub-gone");
    auto err = h.hub->RequestConnectAnotherMixhalls(*grpcclient::Context::WithTimeout(40s), req);
    const auto ended = Clock::now();
    if (terminator.joinable()) terminator.join();
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    const Clock::time_point from(Clock::duration(c.terminate ? stoppedAt.load() : answeredAt.load()));
    EXPECT_LT(ended - from, c.below);
    EXPECT_TRUE(Eventually([&] { return h.hub->UserCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return !h.hub->Links().GetUDPConnector("hub-gone").ok(); }));
  }
}

}  // namespace
}  // namespace mixhall

namespace mixhall {
namespace {

// Relays each offer to the named hub's ConnectAnotherMixhall, as the media controller does.
void RelayBetween(MediaController& controller, std::map<std::string, LiveHub*>* hubs) {
  controller.OnOffer([hubs](const ::proto::ConnectAnotherMixhallReq& req) -> customErrors::Result<std::string> {
    auto it = hubs->find(req.tomixhallid());
    if (it == hubs->end()) return customErrors::Error::New("mixhall not found");
    return it->second->hub->AnswerConnectAnotherMixhallPC(req);
  });
}

customErrors::Error Connect(LiveHub& from, const std::string& to) {
  ::proto::RequestConnectAnotherMixhallsReq req;
  req.set_eventid(from.hub->EventID());
  req.add_mixhallids(to);
  return from.hub->RequestConnectAnotherMixhalls(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), req);
}

// Two hubs of one event whose offers the media controller relays to each other.
struct TwoHubs {
  explicit TwoHubs(const std::string& event) : a(event, "hub-a", controller.client), b(event, "hub-b", controller.client) {
    RelayBetween(controller, &hubs);
    hubs = {{"hub-a", &a}, {"hub-b", &b}};
  }
  std::map<std::string, LiveHub*> hubs;
  MediaController controller;
  LiveHub a, b;
};

TEST_F(InterconnectTest, TwoHubsOfOneEventHearEveryTalkerOnceAndAgreeOnTheActiveSpeaker) {
  TwoHubs two("event-c");
  LiveHub &a = two.a, &b = two.b;
  Feeder feed;
  auto a1 = a.Attach("a1", 5001, true);
  auto b1 = b.Attach("b1", 6001, true);
  TrackPtr a1Track = a.Track(a1, 51), b1Track = b.Track(b1, 61);
  feed.Tone(a1Track, 51, 440);
  feed.Tone(b1Track, 61, 660);
  a.Attach("la", 5002, false);
  b.Attach("lb", 6002, false);
  ASSERT_FALSE(Connect(a, "hub-b"));
  EXPECT_EQ(two.controller.Relayed().size(), 1u);

  ASSERT_TRUE(Eventually([&] {
    return a.Heard(5002, 440) > kHeard && a.Heard(5002, 660) > kHeard && b.Heard(6002, 440) > kHeard &&
           b.Heard(6002, 660) > kHeard && a.Heard(5001, 660) > kHeard && b.Heard(6001, 440) > kHeard;
  }));
  // Exactly once: a talker of the other hub is as loud as on its own hub, not doubled. Both
  // are measured over their last half second, where a jitter-buffer gap on one path can
  // lower one of them for a moment: the pair is measured again until it agrees (bounded).
  double ratios[2] = {0, 0};
  EXPECT_TRUE(Eventually([&] {
    ratios[0] = a.Heard(5002, 660) / b.Heard(6002, 660);
    ratios[1] = b.Heard(6002, 440) / a.Heard(5002, 440);
    return ratios[0] > 0.6 && ratios[0] < 1.5 && ratios[1] > 0.6 && ratios[1] < 1.5;
  })) << "far/near of 660 Hz " << ratios[0] << ", of 440 Hz " << ratios[1];
  // No echo of one's own voice through the peer.
  EXPECT_LT(a.Heard(5001, 440), kSilent);
  EXPECT_LT(b.Heard(6001, 660), kSilent);

  // The loudest talker of the whole event, asked on either hub: first one on b, then one on a.
  feed.Silence(a1Track);
  feed.Silence(b1Track);
  auto b2 = b.Attach("b2", 6003, true);
  TrackPtr b2Track = b.Track(b2, 62);
  feed.Speech(b2Track, 62);
  EXPECT_TRUE(Eventually([&] {
    return a.hub->GetActiveVAD(true).SpeakerID == "b2" && b.hub->GetActiveVAD(true).SpeakerID == "b2";
  }));
  EXPECT_NE(a.hub->GetActiveVAD(false).SpeakerID, "b2");  // a hub alone knows only its own
  feed.Silence(b2Track);
  auto a2 = a.Attach("a2", 5003, true);
  feed.Speech(a.Track(a2, 52), 52);
  EXPECT_TRUE(Eventually([&] {
    return a.hub->GetActiveVAD(true).SpeakerID == "a2" && b.hub->GetActiveVAD(true).SpeakerID == "a2";
  }));
}

// Voices a user as the detector would: two probabilities over the threshold switch it to
// voiced, and the hysteresis keeps it voiced at the last one even below the threshold; 0 is
// silence. Users without a track are not scored by the tick, so this value stands.
void Voice(const UserPtr& user, double power) {
  if (power <= 0) {
    user->Vad().SetVadFalse();
    return;
  }
  user->Vad().AnalyzeVoice(1.0f);
  user->Vad().AnalyzeVoice(1.0f);
  user->Vad().AnalyzeVoice(static_cast<float>(power));
}

// Talkers voiced on both hubs at once: each hub weighs its own loudest against the peer's
// answer; the peer wins only when strictly louder, so on equal powers each hub names its own.
TEST_F(InterconnectTest, ActiveSpeakerWithTalkersVoicedOnBothHubs) {
  TwoHubs two("event-v");
  LiveHub &a = two.a, &b = two.b;
  const UserPtr talkers[] = {a.Attach("a1", 5001, true), a.Attach("a2", 5002, true), b.Attach("b1", 6001, true),
                             b.Attach("b2", 6002, true)};
  ASSERT_FALSE(Connect(a, "hub-b"));

  const struct {
    const char* name;
    double powers[4];  // a1, a2, b1, b2
    const char* onA;
    const char* onB;
  } cases[] = {
      {"remote louder for a", {0.4, 0, 0.6, 0}, "b1", "b1"},
      {"remote louder for b", {0.6, 0, 0.4, 0}, "a1", "a1"},
      {"equal powers: each its own", {0.5, 0, 0.5, 0}, "a1", "b1"},
      {"equal below the threshold", {0, 0.3, 0, 0.3}, "a2", "b2"},
      {"loudest of several on each hub", {0.3, 0.7, 0.8, 0.2}, "b1", "b1"},
      {"the peer's second talker", {0.55, 0, 0.2, 0.9}, "b2", "b2"},
      {"nobody voiced", {0, 0, 0, 0}, "", ""},
      {"only a voiced", {0, 0.45, 0, 0}, "a2", "a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string onA, onB;
    auto named = [&] {
      for (int i = 0; i < 4; ++i) Voice(talkers[i], c.powers[i]);
      onA = a.hub->GetActiveVAD(true).SpeakerID;
      onB = b.hub->GetActiveVAD(true).SpeakerID;
      return onA == c.onA && onB == c.onB;
    };
    // The first case also waits for the peer's voice-activity channel to open; after that
    // every answer must be right at the first question that gets one.
    EXPECT_TRUE(&c == &cases[0] ? Eventually(named) : UntilAnswered({&a, &b}, named))
        << "a named '" << onA << "', b named '" << onB << "'";
  }
}

TEST_F(InterconnectTest, ThreeHubsInAChainHaveNoAudioLoops) {
  std::map<std::string, LiveHub*> hubs;
  MediaController controller;
  RelayBetween(controller, &hubs);
  LiveHub a("event-3", "hub-a", controller.client);
  LiveHub b("event-3", "hub-b", controller.client);
  LiveHub c("event-3", "hub-c", controller.client);
  hubs = {{"hub-a", &a}, {"hub-b", &b}, {"hub-c", &c}};
  Feeder feed;
  LiveHub* all[] = {&a, &b, &c};
  const double tones[] = {440, 660, 880};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t base = 7000 + 100 * static_cast<std::uint32_t>(i);
    auto talker = all[i]->Attach("talker", base + 1, true);
    feed.Tone(all[i]->Track(talker, base + 10), base + 10, tones[i]);
    all[i]->Attach("listener", base + 2, false);
  }
  ASSERT_FALSE(Connect(a, "hub-b"));
  ASSERT_FALSE(Connect(b, "hub-c"));
  // Each listener hears its own hub and the hubs next to it; a hub never relays one peer to
  // another, so nothing goes round.
  const bool hears[3][3] = {{true, true, false}, {true, true, true}, {false, true, true}};
  ASSERT_TRUE(Eventually([&] {
    for (int l = 0; l < 3; ++l)
      for (int t = 0; t < 3; ++t)
        if (hears[l][t] && all[l]->Heard(7002 + 100 * l, tones[t]) < kHeard) return false;
    return true;
  }));
  for (int l = 0; l < 3; ++l) {
    for (int t = 0; t < 3; ++t)
      if (!hears[l][t]) {
        EXPECT_LT(all[l]->Heard(7002 + 100 * l, tones[t]), kSilent) << l << " " << t;
      }
    EXPECT_LT(all[l]->Heard(7001 + 100 * l, tones[l]), kSilent) << "talker " << l << " hears itself";
  }
}

}  // namespace
}  // namespace mixhall
