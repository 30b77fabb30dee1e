// Hubs over WebRTC, in real time on loopback: an SFU (aiortc) in mode "dch" on its data
// channel and on an audio track; a peer hub (aiortc) that offers or answers in mode "track";
// hubs of one event cascaded through a media controller, two and three in a chain. Who hears
// whom is checked by frequency: every talker has its own tone.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "pkg/udpconnectors/pc_link.h"
#include "pkg/udpconnectors/webrtc_peer.h"
#include "pkg/udpconnectors/webrtc_peer_testkit.h"

namespace mixhall {
namespace {

using nlohmann::json;
using testkit::Eventually;
using udpconnectors::testing::PyPeer;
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

// A hub that mixes in real time, with one in-memory SFU link for its local participants.
struct LiveHub {
  LiveHub(const std::string& event, const std::string& id, MixHall::ConnectAnotherMixhallFn connect = {}) {
    MixHall::Collaborators with;
    with.connectAnotherMixhall = std::move(connect);
    auto made = MixHall::NewMixhall(event, id, {}, std::make_shared<const configs::Config>(LiveConfig()), with);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    hub = std::move(*made);
    sfu = std::make_shared<testkit::CaptureLink>();
    EXPECT_FALSE(hub->Links().AddWithReplace("sfu-" + id, [this](const udpconnectors::LinkContext&) {
      return customErrors::Result<udpconnectors::UDPConnectorPtr>(sfu);
    }));
    sfuID = "sfu-" + id;
  }
  ~LiveHub() { hub->Stop(); }

  UserPtr Attach(const std::string& speaker, std::uint32_t mixedSSRC, bool mic) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid(speaker);
    req.set_sfuid(sfuID);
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
  std::shared_ptr<MixHall> hub;
  std::shared_ptr<testkit::CaptureLink> sfu;
  std::string sfuID;
};

constexpr double kHeard = 0.05;    // a talker's tone arrives at about 0.2-0.3
constexpr double kSilent = 0.01;

class InterconnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { udpconnectors::UseLoopbackOnlyForICE(); }
};

::proto::AttachSpeakerReq AttachReq(const std::string& id, const std::string& sfu, std::uint32_t ssrc, bool mic) {
  ::proto::AttachSpeakerReq req;
  req.set_speakerid(id);
  req.set_sfuid(sfu);
  req.set_audiocodec(::proto::OPUS);
  req.set_mixedtrackssrc(ssrc);
  req.set_micstate(mic);
  return req;
}

TEST_F(InterconnectTest, SfuOverDataChannelsHearsEachSpeakerTheRightMix) {
  LiveHub h("event-pc", "hub-1");
  auto sfu = PyPeer::Start({"sfu", "--speakers", "1:440,2:660", "--probe", "440,660"});
  ASSERT_TRUE(sfu);
  ::proto::ConnectSFUPCReq connect;
  connect.set_sfuid("sfu-pc");
  connect.set_sdp(sfu->Read().value("offer", ""));
  auto answer = h.hub->ConnectSFUPC(connect);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  std::uint32_t trackOf[] = {1, 2, 0};
  const char* ids[] = {"s1", "s2", "listener"};
  for (int i = 0; i < 3; ++i) {
    auto user = h.hub->AddUserWithReplace(AttachReq(ids[i], "sfu-pc", 1001 + i, trackOf[i] != 0));
    ASSERT_TRUE(user.ok()) << user.error().Text();
    if (!trackOf[i]) continue;
    ::proto::AddTrackReq track;
    track.set_speakerid(ids[i]);
    track.set_ssrctrack(trackOf[i]);
    track.set_ismaintrack(true);
    ASSERT_TRUE((*user)->AddTrackWithReplace(track).ok());
  }
  ASSERT_EQ(sfu->Command({{"cmd", "answer"}, {"answer", *answer}}).value("ok", ""), "answer");
  json report;
  ASSERT_TRUE(Eventually([&] {
    report = sfu->Command({{"cmd", "report"}});
    return ToneShare(report, "1001", 660) > 0.5 && ToneShare(report, "1002", 440) > 0.5 &&
           ToneShare(report, "1003", 440) > 0.2 && ToneShare(report, "1003", 660) > 0.2;
  })) << report.dump();
  EXPECT_LT(ToneShare(report, "1001", 440), 0.02);  // nobody hears themselves
  EXPECT_LT(ToneShare(report, "1002", 660), 0.02);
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
  auto talker = h.hub->AddUserWithReplace(AttachReq("talker", "sfu-tr", 2001, true));
  ASSERT_TRUE(talker.ok());
  ::proto::AddTrackReq track;
  track.set_speakerid("talker");
  track.set_ssrctrack(77);  // a track's packets reach its writers whatever SSRC they carry
  track.set_ismaintrack(true);
  ASSERT_TRUE((*talker)->AddTrackWithReplace(track).ok());
  ASSERT_TRUE(h.hub->AddUserWithReplace(AttachReq("listener", "sfu-tr", 2002, false)).ok());
  ASSERT_EQ(sfu->Command({{"cmd", "answer"}, {"answer", *answer}}).value("ok", ""), "answer");
  json report;
  ASSERT_TRUE(Eventually([&] {
    report = sfu->Command({{"cmd", "report"}});
    return ToneShare(report, "2002", 550) > 0.5;
  })) << report.dump();
}

}  // namespace
}  // namespace mixhall
