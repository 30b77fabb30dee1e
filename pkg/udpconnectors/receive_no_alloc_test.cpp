// Receiving must not allocate per datagram once the reader is warm: it runs for every packet of
// every speaker. Packets carry CSRCs and a header extension, as an SFU's audio does. Refusing a
// datagram (not RTP, an SSRC without a writer) must not either, once the first refusal was
// told: a flood of them goes through the same reader.
#include <array>
#include <atomic>
#include <new>

#include <gtest/gtest.h>

#include "pkg/tools/udp_peer_testkit.h"
#include "pkg/udpconnectors/direct_udp_answerer.h"
#include "pkg/udpconnectors/routing.h"
#include "pkg/udpconnectors/test_fakes.h"
#include "tools/pkg/mem/alloc_counter.h"
#include "tools/pkg/portgetter/port_run_testkit.h"

namespace udpconnectors {
namespace {

using Bytes = std::vector<std::uint8_t>;

rtp::Header SfuAudioHeader(std::uint32_t ssrc, std::uint16_t seq) {
  rtp::Header h = testing::HeaderWithSSRC(ssrc, seq);
  h.CSRC = {7, 8};
  h.Extension = true;
  h.ExtensionProfile = 0xBEDE;
  h.ExtensionPayload = {0x10, 0x7F, 0x22, 1, 2, 3, 0, 0};  // audio level, then two bytes
  return h;
}

// A logger that formats every line and drops it.
logger::Sugared FormattingLogger() {
  logger::Config cfg;
  cfg.Level = "info";
  cfg.Encoding = "json";
  logger::Options opts;
  opts.sink = [](std::string_view) {};
  return logger::NewLogger(cfg, std::move(opts))->ZapLogger();
}

Bytes PacketBytes(std::uint32_t ssrc, std::uint16_t seq) {
  rtp::Packet p;
  p.Header = SfuAudioHeader(ssrc, seq);
  const Bytes payload(80, 0x42);
  p.Payload = rtp::SharedBytes::Borrow(payload);
  return p.Marshal().value();
}

// Counts what it is handed and, per packet, the allocations its calling thread made so far;
// allocates nothing itself.
class CountingWriter final : public Writer {
 public:
  static constexpr std::size_t kMaxPackets = 64;

  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet& packet) override {
    const std::size_t i = count_.load(std::memory_order_relaxed);
    if (i < kMaxPackets) {
      allocationsAt_[i] = mem::ThreadAllocationsSoFar();
      payloadBytes_[i] = packet.Payload.size();
    }
    count_.store(i + 1, std::memory_order_release);
    return {};
  }

  std::size_t Count() const { return count_.load(std::memory_order_acquire); }
  std::uint64_t AllocationsAt(std::size_t i) const { return allocationsAt_[i]; }
  std::size_t PayloadBytes(std::size_t i) const { return payloadBytes_[i]; }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  std::atomic<std::size_t> count_{0};
  std::array<std::uint64_t, kMaxPackets> allocationsAt_{};
  std::array<std::size_t, kMaxPackets> payloadBytes_{};
};

TEST(ReceiveNoAlloc, CounterIsLinked) {
  // A new-expression could be elided, the call cannot.
  ASSERT_EQ(mem::CountThreadAllocations([] { ::operator delete(::operator new(8)); }), 1u);
}

TEST(ReceiveNoAlloc, RoutingWithAReusedScratchAllocatesNothing) {
  testing::FakeLink link;
  auto writer = std::make_shared<CountingWriter>();
  ASSERT_FALSE(link.AddRemoteWriter(1, writer));
  ASSERT_FALSE(link.AddRemoteWriter(2, writer));
  // A clock that stands still: no second line is ever due.
  RefusalTeller refusals(FormattingLogger(), "datagram", RefusalTeller::kInterval,
                         [] { return std::chrono::steady_clock::time_point{}; });

  const auto single = rtp::SharedBytes::Take(PacketBytes(1, 1));
  const auto unknown = rtp::SharedBytes::Take(PacketBytes(9, 1));
  const auto notRTP = rtp::SharedBytes::Copy(Bytes(40, 0x11));
  const Bytes payload(80, 0x42);
  const std::vector<rtp::Header> headers = {SfuAudioHeader(1, 1), testing::HeaderWithSSRC(2, 1),
                                            SfuAudioHeader(2, 2), SfuAudioHeader(9, 3)};
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), 1400, headers);
  const auto chunks = msg.Marshall();
  ASSERT_EQ(chunks.size(), 1u);
  const auto chunk = rtp::SharedBytes::Copy(chunks[0]);

  RoutingScratch scratch;
  auto once = [&] {
    ASSERT_FALSE(ProcessMsgFromUser(link, refusals, single, scratch));
    ASSERT_FALSE(ProcessMsgFromMixhall(link, refusals, chunk, scratch));
    ASSERT_FALSE(ProcessMsgFromUser(link, refusals, unknown, scratch));
    ASSERT_TRUE(ProcessMsgFromUser(link, refusals, notRTP, scratch));
    ASSERT_TRUE(ProcessMsgFromMixhall(link, refusals, notRTP.Sub(1), scratch));
  };
  once();  // warms the scratch
  EXPECT_EQ(mem::CountThreadAllocations([&] {
              for (int i = 0; i < 100; ++i) once();
            }),
            0u);
  EXPECT_EQ(writer->Count(), 101u * 4);
  EXPECT_EQ(refusals.Count(Refusal::kUnknownSSRC), 101u * 2);
  EXPECT_EQ(refusals.Count(Refusal::kNotRTP), 101u);
  EXPECT_EQ(refusals.Count(Refusal::kNotChunk), 101u);
  // The scratch keeps no reference to the received bytes between calls.
  EXPECT_EQ(single.owner().use_count(), 1);
  EXPECT_EQ(chunk.owner().use_count(), 1);
}

TEST(ReceiveNoAlloc, DirectLinkReaderAllocatesNothingPerDatagram) {
  portgetter::testkit::PortRun run;
  ASSERT_NE(run.Base(), 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(run.Base(), run.Base() + portgetter::testkit::PortRun::kSpan);
  tools::testkit::UDPPeer sfu;
  ASSERT_TRUE(sfu.Bound());
  auto made = CreateDirectUDPAnswerer(1500, FormattingLogger(), ports, sfu.Address());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto writer = std::make_shared<CountingWriter>();
  ASSERT_FALSE(made->link->AddRemoteWriter(5, writer));

  // The first datagrams warm the reader (its scratch grows to the packet's shape) and tell the
  // first refusal; the test ends long before the next line would be due.
  constexpr std::size_t kWarm = 4;
  constexpr std::size_t kPackets = CountingWriter::kMaxPackets;
  for (std::size_t i = 0; i < kPackets; ++i) {
    // Refused ones first: what the reader does for them lies between two packets.
    ASSERT_TRUE(sfu.SendTo(made->port, PacketBytes(9, static_cast<std::uint16_t>(i))));
    ASSERT_TRUE(sfu.SendTo(made->port, Bytes(40, 0x11)));
    ASSERT_TRUE(sfu.SendTo(made->port, PacketBytes(5, static_cast<std::uint16_t>(i))));
    // One at a time, so the reader's per-datagram work is what lies between two calls.
    ASSERT_TRUE(testing::Eventually([&] { return writer->Count() == i + 1; })) << "datagram " << i;
  }
  for (std::size_t i = kWarm; i < kPackets; ++i) {
    EXPECT_EQ(writer->AllocationsAt(i) - writer->AllocationsAt(i - 1), 0u) << "datagram " << i;
    EXPECT_EQ(writer->PayloadBytes(i), 80u);
  }
  EXPECT_TRUE(testing::Eventually([&] { return made->link->Refusals().Total() == 2 * kPackets; }));
  made->link->Stop();
}

}  // namespace
}  // namespace udpconnectors
