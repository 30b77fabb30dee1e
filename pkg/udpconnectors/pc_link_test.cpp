// The WebRTC links against an independent peer (aiortc) on loopback: an SFU in mode "dch" on
// data channels and on an audio track, a peer hub in mode "track" answering and offering,
// voice-activity questions both ways, and what a misbehaving peer does to a link.
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "logger/capture_testkit.h"
#include "pkg/neteq/neteq.h"
#include "pkg/neteq/test_codecs.h"
#include "pkg/tools/encoding.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/errors.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/pc_answerer.h"
#include "pkg/udpconnectors/pc_offerer.h"
#include "pkg/udpconnectors/test_fakes.h"
#include "pkg/udpconnectors/webrtc_peer_testkit.h"
#include "tools/pkg/portgetter/port_run_testkit.h"

namespace udpconnectors {
namespace {

using nlohmann::json;
using testing::Eventually;
using testing::PyPeer;
using testing::RecordingWriter;
using testing::ToneShare;

namespace nt = neteq::testkit;

class PCLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseLoopbackOnlyForICE(); }

  // Registry of a hub: MTU 1500, ICE ports anywhere.
  UDPConnManager registry{logger::Sugared(), 1500, 0, 0, nullptr};

  // The dominant-tone share of what a writer received, decoded as Opus.
  static double ShareIn(const RecordingWriter& w, double freq) {
    auto decoder = nt::MakeToneDecoder(nt::CaseOf(neteq::CodecType::Opus));
    std::vector<std::int16_t> pcm;
    for (const auto& p : w.Packets()) decoder->Decode(p.Payload.span(), pcm);
    if (pcm.size() < 48000) return 0;
    std::span<const std::int16_t> last(pcm.data() + pcm.size() - 48000, 48000);
    return nt::MeasureTone(last, 48000, freq).purity;
  }

  // Sends one second of a tone from the hub to the link's listeners (ssrcs), 20 ms apart
  // (the peer paces nothing on receipt, so the real time is not needed).
  static void SendTone(UDPConnector& link, double freq, const std::vector<std::uint32_t>& ssrcs, int frames = 60) {
    auto encoder = nt::MakeToneEncoder(nt::CaseOf(neteq::CodecType::Opus), freq, 0.3);
    for (int i = 0; i < frames; ++i) {
      auto payload = encoder->Next();
      std::vector<rtp::Header> headers;
      for (auto ssrc : ssrcs) headers.push_back(testing::HeaderWithSSRC(ssrc, static_cast<std::uint16_t>(i)));
      MixedMsg msg(rtp::SharedBytes::Copy(payload), MixedMsg::HeadersBound(1500, payload.size()), headers);
      EXPECT_FALSE(link.WriteData(msg)) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The peer's answer to a question of the link. Only a question that timed out is asked again
// (the peer runs its channels in Python and may answer late on a loaded machine); any answer
// or other error is final.
customErrors::Result<VADResult> AskPeer(PCLink& link) {
  customErrors::Result<VADResult> got = ErrVADTimeout;
  Eventually([&] {
    got = link.GetVAD();
    return got.ok() || !got.error().Is(ErrVADTimeout);
  });
  return got;
}

std::string OfferOf(PyPeer& peer) {
  json line = peer.Read();
  return line.value("offer", "");
}

// An SFU (aiortc) with these arguments, answered by a new link of the registry in mode "dch";
// the writers are registered before the answer goes back, so nothing is dropped for want of one.
struct ConnectedSfu {
  std::unique_ptr<PyPeer> sfu;
  std::shared_ptr<PCAnswerer> link;
};

ConnectedSfu ConnectSfu(UDPConnManager& registry, const std::string& key, std::vector<std::string> args,
                        const std::vector<std::pair<std::uint32_t, WriterPtr>>& writers) {
  ConnectedSfu c;
  args.insert(args.begin(), "sfu");
  c.sfu = PyPeer::Start(args);
  if (!c.sfu) return c;
  auto added = registry.AddUdpConnectorAnswererPC(key, OfferOf(*c.sfu), kWriteModeDCH, {});
  EXPECT_TRUE(added.ok()) << added.error().Text();
  if (!added.ok()) return c;
  for (const auto& [ssrc, w] : writers) EXPECT_FALSE(added->link->AddRemoteWriter(ssrc, w));
  EXPECT_EQ(c.sfu->Command({{"cmd", "answer"}, {"answer", added->answer}}).value("ok", ""), "answer");
  c.link = added->link;
  return c;
}

TEST_F(PCLinkTest, SfuSendsSpeakersOnItsChannelAndHearsChunks) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  auto [sfu, link] = ConnectSfu(registry, "sfu-1", {"--speakers", "1001:440,1002:660", "--probe", "440,660,880"},
                                {{1001, a}, {1002, b}});
  ASSERT_TRUE(link);

  ASSERT_TRUE(Eventually([&] { return a->Count() >= 80 && b->Count() >= 80; }));
  EXPECT_GT(ShareIn(*a, 440), 0.8);
  EXPECT_GT(ShareIn(*b, 660), 0.8);
  EXPECT_LT(ShareIn(*a, 660), 0.01);

  SendTone(*link, 880, {2001, 2002});
  json report = sfu->Command({{"cmd", "report"}});
  EXPECT_GT(ToneShare(report, "2001", 880), 0.8) << report.dump();
  EXPECT_GT(ToneShare(report, "2002", 880), 0.8) << report.dump();
}

}  // namespace
}  // namespace udpconnectors

namespace udpconnectors {
namespace {

TEST_F(PCLinkTest, SfuTrackPacketsGoToEveryWriterWhateverTheirSSRC) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  auto [sfu, link] = ConnectSfu(registry, "sfu-2", {"--track", "--tone", "550", "--probe", "550,880"}, {{7, a}, {8, b}});
  ASSERT_TRUE(link);
  ASSERT_TRUE(Eventually([&] { return a->Count() >= 80 && b->Count() >= 80; }));
  EXPECT_GT(ShareIn(*a, 550), 0.8);
  EXPECT_GT(ShareIn(*b, 550), 0.8);
  // The peer numbers Opus 96; the engine gets the system's number.
  EXPECT_EQ(a->Packets().front().Header.PayloadType, 111);
}

// A peer hub that offers: our answerer in mode "track".
TEST_F(PCLinkTest, PeerHubOfferTracksAndVoiceActivityBothWays) {
  auto hub = PyPeer::Start({"hub-offer", "--tone", "330", "--probe", "330,880", "--vad-speaker", "far-1",
                            "--vad-user", "user-far", "--vad-power", "0.6"});
  ASSERT_TRUE(hub);
  auto added = registry.AddUdpConnectorAnswererPC("hub-b", OfferOf(*hub), kWriteModeTrack, {});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  PCAnswerer& link = *added->link;
  auto mix = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link.AddRemoteWriter(5, mix));
  EXPECT_TRUE(link.AddRemoteWriter(6, std::make_shared<RecordingWriter>()).Is(ErrTrackModeOneWriter));
  ASSERT_EQ(hub->Command({{"cmd", "answer"}, {"answer", added->answer}}).value("ok", ""), "answer");
  ASSERT_TRUE(Eventually([&] { return mix->Count() >= 80; }));
  EXPECT_GT(ShareIn(*mix, 330), 0.8);

  // Before the engine installs its handler the question is refused.
  ASSERT_TRUE(hub->AskOnce());
  ASSERT_TRUE(Eventually([&] {
    json r = hub->Command({{"cmd", "report"}});
    return r["report"]["vad_other"].size() == 1;
  }));
  link.OnVADRequest([] { return VADResult{"near-1", "user-near", 0.4}; });
  ASSERT_TRUE(hub->AskOnce());
  json answers;
  ASSERT_TRUE(Eventually([&] {
    answers = hub->Command({{"cmd", "report"}})["report"]["vad_answers"];
    return answers.size() == 1;
  }));
  EXPECT_EQ(answers[0]["params"], json::parse(R"({"id_speaker":"near-1","vad_power":0.4,"id_user":"user-near"})"));
  EXPECT_EQ(answers[0]["id"], 2);

  auto far = AskPeer(link);
  ASSERT_TRUE(far.ok()) << far.error().Text();
  EXPECT_EQ(far->SpeakerID, "far-1");
  EXPECT_EQ(far->UserID, "user-far");
  EXPECT_DOUBLE_EQ(far->Power, 0.6);

  SendTone(link, 880, {1});
  json report = hub->Command({{"cmd", "report"}});
  EXPECT_GT(ToneShare(report, "track", 880), 0.5) << report.dump();

  // The peer closing its "vadDCH" ends the link.
  ASSERT_EQ(hub->Command({{"cmd", "close"}, {"label", "vadDCH"}}).value("ok", ""), "close");
  EXPECT_TRUE(link.Done()->WaitFor(std::chrono::seconds(20)));
}

// Our offerer toward a peer hub that answers.
TEST_F(PCLinkTest, OffererConnectsToAnsweringPeerHub) {
  auto added = registry.AddUdpConnectorOffererPC("hub-c", {});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  PCOfferer& link = *added->link;
  auto hub = PyPeer::Start({"hub-answer", "--tone", "770", "--probe", "770,880", "--vad-speaker", "far-2",
                            "--vad-power", "0.9"});
  ASSERT_TRUE(hub);
  hub->Write({{"offer", added->offer}});
  const std::string answer = hub->Read().value("answer", "");
  ASSERT_FALSE(answer.empty());
  auto mix = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link.AddRemoteWriter(9, mix));
  ASSERT_FALSE(link.SetAnswer(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), answer));
  EXPECT_TRUE(link.IsConnected());
  ASSERT_TRUE(Eventually([&] { return mix->Count() >= 80; }));
  EXPECT_GT(ShareIn(*mix, 770), 0.8);
  link.OnVADRequest([] { return VADResult{"near-2", "", 0.3}; });
  // The peer's channel opens a moment later.
  customErrors::Result<VADResult> far = ErrVADTimeout;
  ASSERT_TRUE(Eventually([&] { return (far = link.GetVAD()).ok(); })) << far.error().Text();
  EXPECT_EQ(far->SpeakerID, "far-2");
  ASSERT_TRUE(hub->AskOnce());
  ASSERT_TRUE(Eventually([&] { return hub->Command({{"cmd", "report"}})["report"]["vad_answers"].size() == 1; }));
  SendTone(link, 880, {1});
  EXPECT_GT(ToneShare(hub->Command({{"cmd", "report"}}), "track", 880), 0.5);
}

}  // namespace
}  // namespace udpconnectors

namespace udpconnectors {
namespace {

std::string B64(const std::string& s) { return tools::Base64Encode(s); }

TEST_F(PCLinkTest, MalformedOffersFailAndStoreNothing) {
  const std::string gz = tools::Zip("not json").value();
  const struct {
    const char* name;
    std::string offer;
    const char* wantPrefix;
  } cases[] = {
      {"not base64", "%%%", "illegal base64"},
      {"base64 of no gzip", B64("plain"), "gzip: invalid header"},
      {"gzip of no json", B64(gz), "[json.exception.parse_error.101] parse error at line 1"},
      // An absent member reads as empty, and the stack refuses an empty description.
      {"json without sdp", tools::Encode(nlohmann::json{{"type", "offer"}}, true).value(),
       "SdpParseError line \"\": Expect line: v="},
      {"sdp the stack rejects", tools::Encode(SessionDescription{"offer", "v=0\r\nbroken"}, true).value(), "SdpParseError"},
      {"unknown type", tools::Encode(SessionDescription{"greeting", "v=0\r\n"}, true).value(), "unknown session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = registry.AddUdpConnectorAnswererPC("sfu-bad", c.offer, kWriteModeDCH, {});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().Text().find(c.wantPrefix), 0u) << added.error().Text();
    EXPECT_TRUE(registry.GetUDPConnector("sfu-bad").error().Is(ErrConnectorNotExist));
  }
}

TEST_F(PCLinkTest, PortRangeBelowItsMinimumFailsEveryLink) {
  UDPConnManager reversed{logger::Sugared(), 1500, 40010, 40000, nullptr};
  auto sfu = PyPeer::Start({"sfu"});
  ASSERT_TRUE(sfu);
  auto answer = reversed.AddUdpConnectorAnswererPC("sfu", OfferOf(*sfu), kWriteModeDCH, {});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text(), "invalid port");
  auto offer = reversed.AddUdpConnectorOffererPC("hub", {});
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().Text(), "invalid port");
}

// Every creation whose description would carry no candidate (here: the range's two ports are
// taken by the links made before) fails, names the range and stores nothing; those that got a
// port carry candidates from the range.
TEST_F(PCLinkTest, CreationsBeyondThePortRangeFailAndStoreNothing) {
  auto sfu = PyPeer::Start({"sfu"});
  ASSERT_TRUE(sfu);
  const std::string sfuOffer = OfferOf(*sfu);
  const struct {
    const char* name;
    std::function<customErrors::Result<std::string>(UDPConnManager&, const std::string&)> create;
  } kinds[] = {
      {"offerer",
       [](UDPConnManager& r, const std::string& key) -> customErrors::Result<std::string> {
         auto added = r.AddUdpConnectorOffererPC(key, {});
         if (!added.ok()) return added.error();
         return added->offer;
       }},
      {"answerer",
       [&](UDPConnManager& r, const std::string& key) -> customErrors::Result<std::string> {
         auto added = r.AddUdpConnectorAnswererPC(key, sfuOffer, kWriteModeDCH, {});
         if (!added.ok()) return added.error();
         return added->answer;
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    portgetter::testkit::PortRun run;
    ASSERT_NE(run.Base(), 0);
    const int first = run.Base(), last = run.Base() + 1;
    UDPConnManager ranged{logger::Sugared(), 1500, first, last, nullptr};
    const std::string range = fmt::format("{}-{}", first, last);
    int made = 0;
    for (int i = 0; i < 6; ++i) {
      const std::string key = fmt::format("peer-{}", i);
      auto created = kind.create(ranged, key);
      if (created.ok()) {
        ++made;
        SessionDescription desc;
        ASSERT_FALSE(tools::Decode(*created, true, desc));
        EXPECT_NE(desc.sdp.find("a=candidate:"), std::string::npos) << key;
        EXPECT_TRUE(ranged.GetUDPConnector(key).ok()) << key;
        continue;
      }
      EXPECT_TRUE(created.error().Is(ErrNoICECandidate)) << created.error().Text();
      EXPECT_NE(created.error().Text().find(range), std::string::npos) << created.error().Text();
      EXPECT_TRUE(ranged.GetUDPConnector(key).error().Is(ErrConnectorNotExist)) << key;
    }
    EXPECT_GE(made, 1);  // the range was free
    EXPECT_LE(made, 2);  // one port per link on loopback
  }
}

TEST_F(PCLinkTest, CandidatesStayInThePortRange) {
  UDPConnManager ranged{logger::Sugared(), 1500, 41000, 41999, nullptr};
  auto offer = ranged.AddUdpConnectorOffererPC("hub", {});
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  SessionDescription desc;
  ASSERT_FALSE(tools::Decode(offer->offer, true, desc));
  EXPECT_EQ(desc.type, "offer");
  std::size_t candidates = 0;
  for (std::size_t at = 0; (at = desc.sdp.find("a=candidate:", at)) != std::string::npos; ++at) {
    // foundation component protocol priority address port ...
    std::istringstream line(desc.sdp.substr(at, desc.sdp.find('\r', at) - at));
    std::string f, comp, proto, prio, addr;
    int port = 0;
    line >> f >> comp >> proto >> prio >> addr >> port;
    EXPECT_GE(port, 41000);
    EXPECT_LE(port, 41999);
    ++candidates;
  }
  EXPECT_GT(candidates, 0u);
  // The audio codecs keep their system numbers; the channels need no pre-negotiation.
  for (const char* line : {"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtpmap:9 G722/8000",
                           "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "m=application"})
    EXPECT_NE(desc.sdp.find(line), std::string::npos) << line;
  EXPECT_EQ(desc.sdp.find(".local"), std::string::npos);  // no multicast DNS names
  // No congestion-control feedback is asked for.
  EXPECT_EQ(desc.sdp.find("transport-wide-cc"), std::string::npos);
  EXPECT_EQ(desc.sdp.find("abs-send-time"), std::string::npos);
  EXPECT_EQ(desc.sdp.find("transport-cc"), std::string::npos);
}

TEST_F(PCLinkTest, AnswerThatIsNotValidOrNeverConnects) {
  {
    auto added = registry.AddUdpConnectorOffererPC("hub-d", {});
    ASSERT_TRUE(added.ok()) << added.error().Text();
    EXPECT_FALSE(added->link->SetAnswer(*grpcclient::Context::WithTimeout(std::chrono::seconds(1)), "%%%").ok());
    EXPECT_FALSE(added->link->IsStopped());  // the engine stops it, not the link
  }

  // A peer that answers and is gone before connecting: the wait ends with the link (its ICE
  // gives up after 6 s) or with the caller's deadline, whichever comes first.
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    bool stopFirst;
    std::chrono::milliseconds deadline;
    const customErrors::Error& want;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"ICE fails while it waits", false, 40s, ErrStoppedBeforeConnected, 0ms, 20s},
      {"stopped before the answer", true, 40s, ErrStoppedBeforeConnected, 0ms, 5s},
      {"the caller gives up first", false, 1500ms, ErrContextTimeoutConnected, 1400ms, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = registry.AddUdpConnectorOffererPC("hub-d", {});
    ASSERT_TRUE(added.ok()) << added.error().Text();
    PCOfferer& link = *added->link;
    auto hub = PyPeer::Start({"hub-answer"});
    ASSERT_TRUE(hub);
    hub->Write({{"offer", added->offer}});
    const std::string answer = hub->Read().value("answer", "");
    ASSERT_FALSE(answer.empty());
    hub->Kill();
    if (c.stopFirst) link.Stop();
    const auto started = std::chrono::steady_clock::now();
    customErrors::Error err = link.SetAnswer(*grpcclient::Context::WithTimeout(c.deadline), answer);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_FALSE(link.IsConnected());
  }
}

// A connected peer hub (our offerer), with the listener's mix arriving on a writer.
struct ConnectedOfferer {
  std::unique_ptr<PyPeer> hub;
  std::shared_ptr<PCOfferer> link;
  std::shared_ptr<RecordingWriter> mix = std::make_shared<RecordingWriter>();
};

ConnectedOfferer Connect(UDPConnManager& registry, const std::string& key, std::vector<std::string> args) {
  ConnectedOfferer c;
  auto added = registry.AddUdpConnectorOffererPC(key, {});
  EXPECT_TRUE(added.ok());
  if (!added.ok()) return c;
  c.link = added->link;
  args.insert(args.begin(), "hub-answer");
  c.hub = PyPeer::Start(args);
  c.hub->Write({{"offer", added->offer}});
  EXPECT_FALSE(c.link->AddRemoteWriter(1, c.mix));
  EXPECT_FALSE(c.link->SetAnswer(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), c.hub->Read().value("answer", "")));
  return c;
}

TEST_F(PCLinkTest, VoiceActivityChannelRefusesBadMessagesAndKeepsWorking) {
  auto c = Connect(registry, "hub-e", {"--vad-id", "12345", "--vad-speaker", "x"});
  ASSERT_TRUE(c.link);
  ASSERT_TRUE(Eventually([&] { return c.mix->Count() > 10; }));
  // The peer answers on its own channel, which opens apart from the link's: a question that
  // reached it before would go unanswered, and no refusal would ever come.
  ASSERT_TRUE(c.hub->WaitOwnChannelOpen("vadDCH"));
  // Every answer comes back with a wrong id: the question times out, the answer is refused.
  // Asked again only while the link's own channel is not open yet (the question never went).
  customErrors::Result<VADResult> got = ErrVADTimeout;
  ASSERT_TRUE(Eventually([&] {
    got = c.link->GetVAD();
    return got.ok() || got.error().Text().rfind("send request", 0) != 0;
  })) << got.error().Text();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrVADTimeout)) << got.error().Text();
  ASSERT_TRUE(Eventually([&] { return c.link->RefusedMessages() >= 1; }));
  const std::uint64_t before = c.link->RefusedMessages();
  const std::string big(kMaxVADMessageBytes * 2, 'a');
  for (const std::string& bad : {std::string("not json"), std::string("[]"), "{\"pad\":\"" + big + "\"}"}) {
    std::string hex;
    for (unsigned char ch : bad) hex += fmt::format("{:02x}", ch);
    ASSERT_EQ(c.hub->Command({{"cmd", "send"}, {"label", "vadDCH"}, {"hex", hex}}),
              json({{"ok", "send"}, {"sent", true}}));
  }
  ASSERT_TRUE(Eventually([&] { return c.link->RefusedMessages() == before + 3; }));
  EXPECT_FALSE(c.link->IsStopped());
  const std::size_t packets = c.mix->Count();
  ASSERT_TRUE(Eventually([&] { return c.mix->Count() > packets + 10; }));  // the peer's audio goes on
  EXPECT_EQ(c.link->VADQuestionsWaiting(), 0u);
}

// What the handlers of one test did, shared by all of them.
struct HandlerLog {
  std::mutex mu;
  std::condition_variable changed;
  int running = -1;      // the generation inside its call
  bool swapped = false;  // the test has installed the next handler
  std::vector<int> calls;
  int destroyedWhileRunning = 0;
  int alive = 0;
};

// Lives as long as the last copy of its handler.
struct HandlerLife {
  HandlerLife(std::shared_ptr<HandlerLog> log, int gen) : log(std::move(log)), gen(gen) {
    std::lock_guard lock(this->log->mu);
    ++this->log->alive;
  }
  ~HandlerLife() {
    std::lock_guard lock(log->mu);
    --log->alive;
    if (log->running == gen) ++log->destroyedWhileRunning;
  }
  const std::shared_ptr<HandlerLog> log;
  const int gen;
};

// Answers as "h<gen>". A blocking one, once called, waits (bounded) until the test has
// installed its successor, so the swap lands exactly while it runs. After the wait it touches
// only what the test owns: a handler freed under it must be counted, not crash the count.
UDPVADRequestHandler Generation(const std::shared_ptr<HandlerLog>& log, int gen, bool block) {
  auto life = std::make_shared<const HandlerLife>(log, gen);
  return [life, block] {
    HandlerLog& l = *life->log;
    const int g = life->gen;
    std::unique_lock lock(l.mu);
    l.running = g;
    l.calls.push_back(g);
    l.changed.notify_all();
    if (block) {
      l.changed.wait_for(lock, std::chrono::seconds(10), [&] { return l.swapped; });
      l.swapped = false;
    }
    l.running = -1;
    return VADResult{"h" + std::to_string(g), "", 0.5};
  };
}

int GenerationOf(const json& answer) { return std::stoi(answer["params"]["id_speaker"].get<std::string>().substr(1)); }

// The engine replaces the link's handler while the peer's questions arrive on the data
// channel's thread: first swapped in the middle of each call, then by a thread swapping
// without pause under a burst of questions. Every question is answered once, by a handler
// that was installed and is still alive; none is refused once one was installed.
TEST_F(PCLinkTest, VoiceActivityHandlerSwappedWhileQuestionsArrive) {
  auto c = Connect(registry, "hub-g", {});
  ASSERT_TRUE(c.link);
  auto hub = [&](const char* cmd) { return c.hub->Command({{"cmd", cmd}}); };
  auto report = [&] { return hub("report")["report"]; };
  // Until the peer's channel is open its questions are dropped before sending; the one that
  // goes is refused (no handler yet).
  ASSERT_TRUE(c.hub->AskOnce());
  ASSERT_TRUE(Eventually([&] { return report()["vad_other"].size() == 1; }));
  const json sent = {{"ok", "ask"}, {"sent", true}};  // from now on every question goes

  auto log = std::make_shared<HandlerLog>();
  constexpr int kForced = 20;
  c.link->OnVADRequest(Generation(log, 0, true));
  for (int g = 0; g < kForced; ++g) {
    SCOPED_TRACE(g);
    ASSERT_EQ(hub("ask"), sent);
    {
      std::unique_lock lock(log->mu);
      // The question goes to the handler installed last.
      ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log->running != -1; }));
      ASSERT_EQ(log->running, g);
    }
    c.link->OnVADRequest(Generation(log, g + 1, g + 1 < kForced));
    {
      std::lock_guard lock(log->mu);
      log->swapped = true;
      log->changed.notify_all();
    }
    json answers;
    ASSERT_TRUE(Eventually([&] { return (answers = report()["vad_answers"]).size() == std::size_t(g + 1); }));
    EXPECT_EQ(GenerationOf(answers.back()), g);  // the one the question found answers it
  }
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->destroyedWhileRunning, 0) << "a replaced handler was freed during its call";
  }

  // A burst of questions against a swapper that runs until they are all answered (bounded).
  constexpr int kBurst = 100;
  std::atomic<bool> answered{false};
  std::atomic<int> installed{kForced};
  std::thread swapper([&] {
    for (int i = 0; i < 10'000'000 && !answered.load(); ++i) {
      c.link->OnVADRequest(Generation(log, kForced + 1 + i, false));
      installed.store(kForced + 1 + i);
    }
  });
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(hub("ask"), sent);
  json r;
  // Answered or refused, every question comes back (the first one was refused).
  const bool all = Eventually([&] {
    r = report();
    return r["vad_answers"].size() + r["vad_other"].size() >= std::size_t(kForced + kBurst + 1);
  });
  answered.store(true);
  swapper.join();
  ASSERT_TRUE(all) << r["vad_answers"].size() << " answered, " << r["vad_other"].size() << " refused";

  EXPECT_EQ(r["vad_answers"].size(), std::size_t(kForced + kBurst));
  EXPECT_EQ(r["vad_other"].size(), 1u) << r["vad_other"].dump();  // only the first, unanswered one
  std::set<int> ids;
  for (std::size_t i = kForced; i < r["vad_answers"].size(); ++i) {
    const json& a = r["vad_answers"][i];
    ids.insert(a["id"].get<int>());
    EXPECT_GE(GenerationOf(a), kForced);
    EXPECT_LE(GenerationOf(a), installed.load());
  }
  EXPECT_EQ(ids.size(), std::size_t(kBurst));
  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->calls.size(), std::size_t(kForced + kBurst));  // one call per question
  EXPECT_EQ(log->destroyedWhileRunning, 0);
  EXPECT_EQ(log->alive, 1);  // replaced handlers are released; the last one stays
}

TEST_F(PCLinkTest, SfuMessagesThatAreNotRtpAreRefusedAndOthersGoOn) {
  auto a = std::make_shared<RecordingWriter>();
  auto [sfu, link] = ConnectSfu(registry, "sfu-3", {"--speakers", "1001:440"}, {{1001, a}});
  ASSERT_TRUE(link);
  ASSERT_TRUE(Eventually([&] { return a->Count() > 10; }));
  // Too short, version 3, a header only, fifteen CSRCs announced and none there.
  for (const char* hex : {"00", "ffffffffffffffffffffffff", "8000", "8f6f000100000000000000000000"}) {
    ASSERT_EQ(sfu->Command({{"cmd", "send"}, {"label", "rtpdchFromOfferer"}, {"hex", hex}}).value("ok", ""), "send");
  }
  ASSERT_TRUE(Eventually([&] { return link->RefusedMessages() == 4; }));
  const std::size_t packets = a->Count();
  ASSERT_TRUE(Eventually([&] { return a->Count() > std::max<std::size_t>(packets + 25, 60); }));
  EXPECT_GT(ShareIn(*a, 440), 0.8);
}

TEST_F(PCLinkTest, PeerThatDropsMidCallEndsTheLink) {
  auto c = Connect(registry, "hub-f", {});
  ASSERT_TRUE(c.link);
  ASSERT_TRUE(Eventually([&] { return c.mix->Count() > 10; }));
  c.hub->Kill();
  // No goodbye: the offerer's ICE gives up after its failed timeout.
  EXPECT_TRUE(c.link->Done()->WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return registry.GetUDPConnector("hub-f").error().Is(ErrConnectorNotExist); }));
}

}  // namespace
}  // namespace udpconnectors

namespace udpconnectors {
namespace {

// ---- the hub's timeline on a track ----

// One packet as the hub hands it to a peer hub's link.
struct HubPacket {
  rtp::Header header;
  std::vector<std::uint8_t> payload;
};

// Numbers and stamps packets as the hub's send state does for one listener: 960 per 20 ms
// tick whether a packet goes or not.
class HubTimeline {
 public:
  HubTimeline(std::uint16_t seq, std::uint32_t ts) : seq_(seq), ts_(ts) {}
  HubPacket Next(bool marker, std::span<const std::uint8_t> payload) {
    HubPacket p{testing::HeaderWithSSRC(1, seq_++), {payload.begin(), payload.end()}};
    p.header.Timestamp = ts_;
    p.header.Marker = marker;
    ts_ += 960;
    return p;
  }
  void Skip(int ticks) { ts_ += 960u * static_cast<std::uint32_t>(ticks); }

 private:
  std::uint16_t seq_;
  std::uint32_t ts_;
};

// The common case of two cascaded hubs where only the far hub's people talk for a while: a
// talkspurt, then keepalives every 400 ms (marker 0), then the next talkspurt (marker 1).
std::vector<HubPacket> TalkspurtGapTalkspurt(HubTimeline& hub, nt::ToneEncoder& tone, nt::ToneEncoder& quiet) {
  std::vector<HubPacket> out;
  for (int i = 0; i < 50; ++i) out.push_back(hub.Next(false, tone.Next()));
  for (int k = 0; k < 5; ++k) {
    hub.Skip(19);
    out.push_back(hub.Next(false, quiet.Next()));
  }
  hub.Skip(9);
  for (int i = 0; i < 50; ++i) out.push_back(hub.Next(i == 0, tone.Next()));
  return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A track link toward a peer hub (aiortc, logging what arrives), connected and sending.
struct TrackLink {
  std::unique_ptr<PyPeer> hub;
  std::shared_ptr<UDPConnector> link;
};

TrackLink AnswererTowardOfferingHub(UDPConnManager& registry) {
  TrackLink t;
  t.hub = PyPeer::Start({"hub-offer", "--log-rtp"});
  if (!t.hub) return t;
  auto added = registry.AddUdpConnectorAnswererPC("hub-t1", OfferOf(*t.hub), kWriteModeTrack, {});
  EXPECT_TRUE(added.ok()) << added.error().Text();
  if (!added.ok()) return t;
  EXPECT_EQ(t.hub->Command({{"cmd", "answer"}, {"answer", added->answer}}).value("ok", ""), "answer");
  t.link = added->link;
  return t;
}

TrackLink OffererTowardAnsweringHub(UDPConnManager& registry) {
  auto c = Connect(registry, "hub-t2", {"--log-rtp"});
  return {std::move(c.hub), c.link};
}

// The far end receives the hub's timeline as the headers carry it: every timestamp step and
// marker across a gap of keepalives, so its jitter buffer does not mistake the gap for jitter.
TEST_F(PCLinkTest, TrackCarriesTheHubsTimestampsAndMarkersAcrossKeepalives) {
  const struct {
    const char* name;
    TrackLink (*connect)(UDPConnManager&);
  } cases[] = {
      {"answerer", AnswererTowardOfferingHub},
      {"offerer", OffererTowardAnsweringHub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackLink t = c.connect(registry);
    ASSERT_TRUE(t.link);
    auto tone = nt::MakeToneEncoder(nt::CaseOf(neteq::CodecType::Opus), 440, 0.3);
    auto quiet = nt::MakeToneEncoder(nt::CaseOf(neteq::CodecType::Opus), 440, 0.0);
    HubTimeline timeline(65500, 0xfffff000u);  // both counters wrap on the way
    std::vector<HubPacket> sent;
    // Until the track is bound nothing goes: talk until the far end hears.
    ASSERT_TRUE(Eventually([&] {
      sent.push_back(timeline.Next(sent.empty(), tone->Next()));
      EXPECT_FALSE(t.link->WriteRTP(sent.back().header, sent.back().payload));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return !t.hub->Command({{"cmd", "rtp"}})["rtp"].empty();
    }));
    const std::size_t patternAt = sent.size();
    for (auto& p : TalkspurtGapTalkspurt(timeline, *tone, *quiet)) sent.push_back(std::move(p));
    for (std::size_t i = patternAt; i < sent.size(); ++i) {
      EXPECT_FALSE(t.link->WriteRTP(sent[i].header, sent[i].payload));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the arrival times do not matter here
    }
    json arrived = json::array();
    const std::string lastPayload = Hex(sent.back().payload);
    ASSERT_TRUE(Eventually([&] {
      const json reply = t.hub->Command({{"cmd", "rtp"}});
      if (!reply.contains("rtp")) ADD_FAILURE() << "the peer did not report: " << reply.dump();
      for (const auto& r : reply["rtp"]) arrived.push_back(r);
      return !arrived.empty() && arrived.back()["payload"] == lastPayload;
    })) << arrived.size() << " packets arrived, not the last one";

    // Which sent packet each arrived one is: the first talkspurt frame of the pattern is unique,
    // and the stack numbers what it sends without gaps.
    const std::string firstPayload = Hex(sent[patternAt].payload);
    std::optional<std::uint16_t> seqOffset;
    std::optional<std::uint32_t> tsOffset;
    for (const auto& r : arrived)
      if (r["payload"] == firstPayload) {
        seqOffset = static_cast<std::uint16_t>(r["seq"].get<int>() - sent[patternAt].header.SequenceNumber);
        tsOffset = r["ts"].get<std::uint32_t>() - sent[patternAt].header.Timestamp;
      }
    ASSERT_TRUE(seqOffset) << "the pattern's first packet did not arrive";
    struct Arrived {
      neteq::RtpHeader header;
      std::vector<std::uint8_t> payload;
      std::size_t sentIndex;
    };
    std::vector<Arrived> pattern;
    std::vector<std::uint32_t> gotTimestamps, wantTimestamps;  // in the hub's numbers
    std::string gotMarkers, wantMarkers;
    for (const auto& r : arrived) {
      const auto seq = static_cast<std::uint16_t>(r["seq"].get<int>() - *seqOffset);
      const std::size_t i = patternAt + static_cast<std::uint16_t>(seq - sent[patternAt].header.SequenceNumber);
      if (i >= sent.size()) continue;  // a warm-up packet
      const HubPacket& s = sent[i];
      ASSERT_EQ(r["payload"], Hex(s.payload)) << "arrived " << r.dump();
      gotTimestamps.push_back(r["ts"].get<std::uint32_t>() - *tsOffset);
      wantTimestamps.push_back(s.header.Timestamp);
      gotMarkers += r["marker"].get<int>() != 0 ? '1' : '0';
      wantMarkers += s.header.Marker ? '1' : '0';
      neteq::RtpHeader h;
      h.marker = r["marker"].get<int>() != 0;
      h.payloadType = 111;
      h.sequenceNumber = static_cast<std::uint16_t>(r["seq"].get<int>());
      h.timestamp = r["ts"].get<std::uint32_t>();
      Arrived a{h, {}, i};
      const std::string hex = r["payload"];
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2) a.payload.push_back(std::stoi(hex.substr(k, 2), nullptr, 16));
      pattern.push_back(std::move(a));
    }
    ASSERT_EQ(pattern.size(), sent.size() - patternAt) << "loopback lost packets";
    EXPECT_EQ(gotTimestamps, wantTimestamps);
    EXPECT_EQ(gotMarkers, wantMarkers);

    // A jitter buffer as the engine sets one up, fed what arrived when the hub sent it (a
    // network without jitter: any delay it builds comes from the timestamps alone).
    neteq::ManualClock clock;
    auto jb = neteq::InitNetEQ(nt::ConfigFor(nt::CaseOf(neteq::CodecType::Opus)), &clock);
    ASSERT_TRUE(jb.ok()) << jb.error().Text();
    auto sentAtMs = [&](std::size_t i) {
      return static_cast<std::int64_t>(sent[i].header.Timestamp - sent[patternAt].header.Timestamp) / 48;
    };
    const std::size_t secondTalkspurt = sent.size() - 50;
    std::vector<std::int16_t> out(neteq::NetEq::kAudioDefaultRoom);
    std::optional<neteq::Stats> atSecond;
    std::size_t next = 0;
    for (std::int64_t now = 0; now <= sentAtMs(sent.size() - 1) + 200; now += 10) {
      if (!atSecond && now >= sentAtMs(secondTalkspurt)) {
        auto s = (*jb)->GetStats();
        ASSERT_TRUE(s.ok());
        atSecond = *s;
      }
      for (; next < pattern.size() && sentAtMs(pattern[next].sentIndex) <= now; ++next)
        ASSERT_FALSE((*jb)->InsertPacket(pattern[next].header, pattern[next].payload));
      ASSERT_TRUE((*jb)->GetAudioDefault(out).ok());
      clock.AdvanceMs(10);
    }
    auto end = (*jb)->GetStats();
    ASSERT_TRUE(end.ok() && atSecond);
    const std::uint64_t emitted = end->JitterBufferEmittedCount - atSecond->JitterBufferEmittedCount;
    ASSERT_GT(emitted, 0u);
    EXPECT_LT((end->JitterBufferDelay - atSecond->JitterBufferDelay) / emitted, 60u)
        << "mean delay (ms) of the talkspurt after the gap";
  }
}

}  // namespace
}  // namespace udpconnectors

namespace udpconnectors {
namespace {

// ---- the four audio codecs ----

// The audio section's codec entries ("<pt> <name>/<rate>[/<channels>]") and its m= line's
// payload types, in order.
struct AudioEntries {
  std::vector<std::string> rtpmap;
  std::vector<std::string> formats;
};

AudioEntries AudioEntriesOf(const std::string& encoded) {
  SessionDescription desc;
  EXPECT_FALSE(tools::Decode(encoded, true, desc));
  AudioEntries out;
  const std::size_t at = desc.sdp.find("m=audio ");
  if (at == std::string::npos) return out;
  const std::size_t end = std::min(desc.sdp.find("\r\nm=", at + 1), desc.sdp.size());
  std::istringstream section(desc.sdp.substr(at, end - at));
  std::string line;
  std::getline(section, line);
  std::istringstream mline(line);
  std::string word;
  for (int i = 0; mline >> word; ++i)
    if (i >= 3) out.formats.push_back(word);  // m=audio <port> <proto> <formats...>
  while (std::getline(section, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=rtpmap:", 0) == 0) out.rtpmap.push_back(line.substr(9));
  }
  return out;
}

// Only the system's audio codecs are offered and answered: no comfort noise, telephone events
// or redundancy, which the engine's jitter buffers would take for audio of the track's codec.
TEST_F(PCLinkTest, DescriptionsCarryOnlyTheFourAudioCodecs) {
  const std::vector<std::string> four{"111 opus/48000/2", "9 G722/8000", "0 PCMU/8000", "8 PCMA/8000"};
  auto offer = registry.AddUdpConnectorOffererPC("hub-codecs", {});
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  AudioEntries offered = AudioEntriesOf(offer->offer);
  EXPECT_EQ(offered.rtpmap, four);
  EXPECT_EQ(offered.formats, (std::vector<std::string>{"111", "9", "0", "8"}));

  // Answering a hub's offer: the same four.
  auto answer = registry.AddUdpConnectorAnswererPC("hub-codecs-answer", offer->offer, kWriteModeTrack, {});
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(AudioEntriesOf(answer->answer).rtpmap, four);

  // Answering a peer that offers telephone events besides its audio (numbered its own way).
  auto sfu = PyPeer::Start({"sfu", "--track", "--telephone-event"});
  ASSERT_TRUE(sfu);
  const std::string sfuOffer = OfferOf(*sfu);
  ASSERT_NE(AudioEntriesOf(sfuOffer).rtpmap.back().find("telephone-event"), std::string::npos);
  auto toSfu = registry.AddUdpConnectorAnswererPC("sfu-codecs", sfuOffer, kWriteModeDCH, {});
  ASSERT_TRUE(toSfu.ok()) << toSfu.error().Text();
  EXPECT_EQ(AudioEntriesOf(toSfu->answer).rtpmap,
            (std::vector<std::string>{"96 opus/48000/2", "0 PCMU/8000", "8 PCMA/8000"}));
}

// A telephone-event packet on a peer's track reaches no writer, while the audio around it does.
TEST_F(PCLinkTest, TelephoneEventsFromAPeerReachNoWriter) {
  auto writer = std::make_shared<RecordingWriter>();
  auto [sfu, link] = ConnectSfu(registry, "sfu-dtmf", {"--track", "--telephone-event", "--tone", "550"}, {{7, writer}});
  ASSERT_TRUE(link);
  ASSERT_TRUE(Eventually([&] { return writer->Count() >= 10; }));
  const std::vector<std::uint8_t> event{0x05, 0x0a, 0x00, 0xa0};  // digit 5, volume 10, 160 samples
  ASSERT_EQ(sfu->Command({{"cmd", "rewrite-rtp"}, {"pt", 101}, {"hex", Hex(event)}, {"count", 5}}).value("ok", ""),
            "rewrite-rtp");
  // The tone goes on behind them on the same transport.
  const std::size_t before = writer->Count();
  ASSERT_TRUE(Eventually([&] { return writer->Count() >= before + 25; }));
  for (const auto& p : writer->Packets()) {
    EXPECT_EQ(p.Header.PayloadType, 111);
    EXPECT_FALSE(std::equal(p.Payload.span().begin(), p.Payload.span().end(), event.begin(), event.end()))
        << "a telephone event reached the writer";
  }
}

}  // namespace
}  // namespace udpconnectors

namespace udpconnectors {
namespace {

// ---- received packets off the library's threads ----

// Records like RecordingWriter; once armed, its next call blocks until another writer has
// taken `more` packets since arming, or the bound passes.
class GateWriter final : public Writer {
 public:
  GateWriter(std::shared_ptr<const RecordingWriter> other, std::size_t more) : other_(std::move(other)), more_(more) {}
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet&) override {
    if (!armed_.exchange(false)) return {};
    const std::size_t want = armedAt_.load() + more_;
    otherGotThrough_ = Eventually([&] { return other_->Count() >= want; }, std::chrono::seconds(2));
    released_ = true;
    return {};
  }
  void Arm() {
    armedAt_ = other_->Count();
    armed_ = true;
  }
  bool Released() const { return released_; }
  bool OtherGotThrough() const { return otherGotThrough_; }

 private:
  const std::shared_ptr<const RecordingWriter> other_;
  const std::size_t more_;
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  std::atomic<std::size_t> armedAt_{0};
  std::atomic<bool> armed_{false}, released_{false}, otherGotThrough_{false};
};

// Counts its calls; the first one waits until the test lets it go (or a bound passes).
class HeldWriter final : public Writer {
 public:
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet&) override {
    if (calls_.fetch_add(1) == 0) {
      entered_ = true;
      (void)released_->WaitFor(std::chrono::seconds(20));
    }
    return {};
  }
  bool Entered() const { return entered_; }
  void Release() { released_->Close(); }
  std::uint64_t Calls() const { return calls_; }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const tools::DonePtr released_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<bool> entered_{false};
};

// While a writer holds the link's receiving thread, what arrives waits in the link's queue up
// to its bound; what comes beyond it is dropped and counted, and the link goes on afterwards.
TEST_F(PCLinkTest, ALinkThatFallsBehindDropsAndCountsWhatDoesNotFit) {
  auto held = std::make_shared<HeldWriter>();
  auto [sfu, link] = ConnectSfu(registry, "sfu-behind", {}, {{4242, held}});
  ASSERT_TRUE(link);
  const std::vector<std::uint8_t> payload{1, 2, 3};
  const std::string packet =
      Hex(rtp::Packet{testing::HeaderWithSSRC(4242, 1), rtp::SharedBytes::Borrow(payload), 0}.Marshal().value());
  std::uint64_t sent = 0;
  auto send = [&](std::uint64_t count) {
    const json reply = sfu->Command({{"cmd", "send"}, {"label", "rtpdchFromOfferer"}, {"hex", packet}, {"count", count}});
    EXPECT_EQ(reply.value("ok", ""), "send");
    if (reply.value("sent", false)) sent += count;
  };
  // The peer's channel opens a moment after the answer.
  ASSERT_TRUE(Eventually([&] {
    send(1);
    return Eventually([&] { return held->Entered(); }, std::chrono::milliseconds(100));
  }));
  send(PCLink::kIncomingCapacity + 200);
  ASSERT_TRUE(Eventually([&] { return link->IncomingDropped() > 0; })) << "nothing was dropped";
  held->Release();
  // Every message was either delivered or counted as dropped, once.
  EXPECT_TRUE(Eventually([&] { return held->Calls() + link->IncomingDropped() == sent; }))
      << held->Calls() << " delivered, " << link->IncomingDropped() << " dropped of " << sent;
  EXPECT_LE(link->IncomingDropped(), sent - PCLink::kIncomingCapacity - 1);
  const std::uint64_t before = held->Calls();
  send(1);
  EXPECT_TRUE(Eventually([&] { return held->Calls() == before + 1; }));
  EXPECT_FALSE(link->IsStopped());
}

// A writer that blocks on one link holds up no other link: while it waits, the second link's
// packets keep arriving, on data channels and on audio tracks alike.
TEST_F(PCLinkTest, AWriterThatBlocksHoldsUpNoOtherLink) {
  const struct {
    const char* name;
    std::vector<std::string> sfuA, sfuB;
    std::uint32_t ssrcA, ssrcB;
  } cases[] = {
      {"data channel", {"--speakers", "3001:440"}, {"--speakers", "3002:660"}, 3001, 3002},
      {"audio track", {"--track", "--tone", "440"}, {"--track", "--tone", "660"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<RecordingWriter>();
    auto gate = std::make_shared<GateWriter>(b, 5);  // 100 ms of the other link's audio
    auto [sfuA, linkA] = ConnectSfu(registry, "sfu-gate-a", c.sfuA, {{c.ssrcA, gate}});
    auto [sfuB, linkB] = ConnectSfu(registry, "sfu-gate-b", c.sfuB, {{c.ssrcB, b}});
    ASSERT_TRUE(linkA && linkB);
    ASSERT_TRUE(Eventually([&] { return b->Count() >= 10; }));
    gate->Arm();
    ASSERT_TRUE(Eventually([&] { return gate->Released(); }));
    EXPECT_TRUE(gate->OtherGotThrough()) << "the other link's packets waited for this link's writer";
  }
}

// Messages a link refuses, as many as a peer cares to send, cost its log one line at once and
// one when the link stops, with the counts by kind: on an SFU's channel (not RTP, an SSRC
// without a writer) and on a peer hub's (not a chunk, a chunk for an SSRC without a writer).
TEST_F(PCLinkTest, RefusedMessagesAreToldAtOnceAndAtTheStopWithTheirCounts) {
  const std::vector<std::uint8_t> payload{1, 2, 3};
  const std::string unknownPacket =
      Hex(rtp::Packet{testing::HeaderWithSSRC(77, 1), rtp::SharedBytes::Borrow(payload), 0}.Marshal().value());
  const std::string unknownChunk = "01" + unknownPacket;
  const struct {
    const char* name;
    bool sfu;
    std::string label;
    std::string unknown;        // the hex of a message for SSRC 77
    std::string malformedKind;  // how the line names a message "ff"
  } cases[] = {
      {"sfu", true, "rtpdchFromOfferer", unknownPacket, "not rtp"},
      {"peer hub", false, "rtpdchFromAnswerer", unknownChunk, "not a chunk"},
  };
  constexpr std::uint64_t kEach = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testkit::CapturedLog captured;
    UDPConnManager logged{captured.Log(), 1500, 0, 0, nullptr};
    std::unique_ptr<PyPeer> peer;
    std::shared_ptr<PCLink> link;
    if (c.sfu) {
      auto connected = ConnectSfu(logged, "sfu-refused", {}, {});
      peer = std::move(connected.sfu);
      link = connected.link;
    } else {
      auto connected = Connect(logged, "hub-refused", {});
      peer = std::move(connected.hub);
      link = connected.link;
    }
    ASSERT_TRUE(link);
    auto send = [&](const std::string& hex, std::uint64_t count) {
      return peer->Command({{"cmd", "send"}, {"label", c.label}, {"hex", hex}, {"count", count}}).value("sent", false);
    };
    // The peer's channel opens a moment after the answer.
    ASSERT_TRUE(Eventually([&] { return send("ff", 1); }));
    ASSERT_TRUE(send("ff", kEach - 1));
    ASSERT_TRUE(send(c.unknown, kEach));
    // The channel may lose some; what arrived is counted once the counts stand still.
    std::uint64_t seen = ~std::uint64_t{0};
    ASSERT_TRUE(Eventually([&] {
      const std::uint64_t now = link->Refusals().Total() + link->IncomingDropped();
      const bool still = now == seen && now > 0;
      seen = now;
      if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return still;
    }));
    EXPECT_GT(link->Refusals().Count(Refusal::kUnknownSSRC), 0u);
    const std::uint64_t total = link->RefusedMessages();
    EXPECT_EQ(captured.Count("refused message"), 1u);
    link->Stop();
    ASSERT_TRUE(Eventually([&] { return captured.Count(" in all") == 1; })) << ::testing::PrintToString(captured.Messages("warn"));
    const auto warnings = captured.Messages("warn");
    std::string rest;
    for (const auto& w : warnings)
      if (w.find(" in all") != std::string::npos) rest = w;
    EXPECT_EQ(rest.rfind(fmt::format("refused {} more messages in the last ", total - 1), 0), 0u) << rest;
    // The first line told one of them (a "ff", unless the channel lost the first one sent).
    const bool firstUnknown = warnings.front().find("unknown ssrc 77!") != std::string::npos;
    const std::uint64_t malformed = link->Refusals().Count(c.sfu ? Refusal::kNotRTP : Refusal::kNotChunk);
    const std::uint64_t unknown = link->Refusals().Count(Refusal::kUnknownSSRC);
    EXPECT_NE(rest.find(fmt::format("{} {}", c.malformedKind, malformed - (firstUnknown ? 0 : 1))), std::string::npos)
        << rest;
    EXPECT_NE(rest.find(fmt::format("unknown ssrc {}", unknown - (firstUnknown ? 1 : 0))), std::string::npos) << rest;
    EXPECT_EQ(malformed + unknown, total);
    EXPECT_NE(rest.find(fmt::format("; {} in all", total)), std::string::npos) << rest;
    EXPECT_EQ(captured.Count("refused message"), 1u);
  }
}

// Holds the receiving thread in the delivery of one packet (SSRC 1, sequence number 4242) until
// released; lets every other packet through.
class OnePacketHolder final : public Writer {
 public:
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet& packet) override {
    if (packet.Header.SSRC == 1 && packet.Header.SequenceNumber == 4242 && !entered_.exchange(true))
      (void)released_->WaitFor(std::chrono::seconds(20));
    return {};
  }
  bool Entered() const { return entered_; }
  void Release() { released_->Close(); }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const tools::DonePtr released_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  std::atomic<bool> entered_{false};
};

// A chunk whose delivery is under way when the link stops is delivered to its end on the
// receiving thread, after the stop; a header it then refuses is still told, by that thread once
// it has ended, while the link is still held.
TEST_F(PCLinkTest, ARefusalOfADeliveryUnderWayAtTheStopIsStillTold) {
  logger::testkit::CapturedLog captured;
  UDPConnManager logged{captured.Log(), 1500, 0, 0, nullptr};
  auto added = logged.AddUdpConnectorOffererPC("hub-held", {});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  std::shared_ptr<PCOfferer> link = added->link;
  auto hub = PyPeer::Start({"hub-answer"});
  ASSERT_TRUE(hub);
  hub->Write({{"offer", added->offer}});
  auto holder = std::make_shared<OnePacketHolder>();
  ASSERT_FALSE(link->AddRemoteWriter(1, holder));
  ASSERT_FALSE(link->SetAnswer(*grpcclient::Context::WithTimeout(std::chrono::seconds(20)), hub->Read().value("answer", "")));
  auto send = [&](const std::string& hex) {
    return hub->Command({{"cmd", "send"}, {"label", "rtpdchFromAnswerer"}, {"hex", hex}}).value("sent", false);
  };
  // A first refusal, told at once: the next one is held back for the interval.
  ASSERT_TRUE(Eventually([&] { return send("ff") && Eventually([&] { return link->RefusedMessages() == 1; }, std::chrono::milliseconds(500)); }));
  const std::vector<std::uint8_t> payload{1, 2, 3};
  rtp::Packet toHolder{testing::HeaderWithSSRC(1, 4242), rtp::SharedBytes::Borrow(payload), 0};
  const std::string chunk = "02" + Hex(toHolder.Header.Marshal().value()) +
                            Hex(testing::HeaderWithSSRC(77, 1).Marshal().value()) + Hex(payload);
  ASSERT_TRUE(Eventually([&] { return send(chunk) && Eventually([&] { return holder->Entered(); }, std::chrono::milliseconds(500)); }));
  link->Stop();
  EXPECT_EQ(link->Refusals().Count(Refusal::kUnknownSSRC), 0u);
  holder->Release();
  ASSERT_TRUE(Eventually([&] { return captured.Count(" in all") == 1; })) << ::testing::PrintToString(captured.Messages("warn"));
  EXPECT_EQ(link->Refusals().Count(Refusal::kUnknownSSRC), 1u);
  const auto warnings = captured.Messages("warn");
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[1].rfind("refused 1 more message in the last ", 0), 0u) << warnings[1];
  EXPECT_NE(warnings[1].find(": unknown ssrc 1; 2 in all"), std::string::npos) << warnings[1];
}

}  // namespace
}  // namespace udpconnectors
