// The WebRTC links against an independent peer (aiortc) on loopback: an SFU in mode "dch" on
// data channels and on an audio track, a peer hub in mode "track" answering and offering,
// voice-activity questions both ways, and what a misbehaving peer does to a link.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "logger/capture_testkit.h"
#include "pkg/neteq/test_codecs.h"
#include "pkg/tools/encoding.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/errors.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/pc_answerer.h"
#include "pkg/udpconnectors/pc_offerer.h"
#include "pkg/udpconnectors/test_fakes.h"
#include "pkg/udpconnectors/webrtc_peer_testkit.h"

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

std::string OfferOf(PyPeer& peer) {
  json line = peer.Read();
  return line.value("offer", "");
}

TEST_F(PCLinkTest, SfuSendsSpeakersOnItsChannelAndHearsChunks) {
  auto sfu = PyPeer::Start({"sfu", "--speakers", "1001:440,1002:660", "--probe", "440,660,880"});
  ASSERT_TRUE(sfu);
  const std::string offer = OfferOf(*sfu);
  ASSERT_FALSE(offer.empty());
  auto added = registry.AddUdpConnectorAnswererPC("sfu-1", offer, kWriteModeDCH, {});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(added->link->AddRemoteWriter(1001, a));
  ASSERT_FALSE(added->link->AddRemoteWriter(1002, b));
  ASSERT_EQ(sfu->Command({{"cmd", "answer"}, {"answer", added->answer}}).value("ok", ""), "answer");

  ASSERT_TRUE(Eventually([&] { return a->Count() >= 80 && b->Count() >= 80; }));
  EXPECT_GT(ShareIn(*a, 440), 0.8);
  EXPECT_GT(ShareIn(*b, 660), 0.8);
  EXPECT_LT(ShareIn(*a, 660), 0.01);

  SendTone(*added->link, 880, {2001, 2002});
  json report = sfu->Command({{"cmd", "report"}});
  EXPECT_GT(ToneShare(report, "2001", 880), 0.8) << report.dump();
  EXPECT_GT(ToneShare(report, "2002", 880), 0.8) << report.dump();
}

}  // namespace
}  // namespace udpconnectors
