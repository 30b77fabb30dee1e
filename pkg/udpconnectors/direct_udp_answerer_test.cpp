/*
 * Tests for the direct UDP link, driven through real loopback sockets: each test gets a run of
 * ports from PortRun, hands them to a FreePortGetter, and creates a link whose SFU is a UDPPeer.
 * Datagrams sent to the link's port must reach the RecordingWriter registered for their SSRC or be
 * counted as refusals. Outgoing messages are read back at the peer. Other tests cover Stop racing
 * writers, descriptor and port release, refusal logging, IPv6, failed creation and replacement
 * through UDPConnManager.
 */
#include "pkg/udpconnectors/direct_udp_answerer.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/capture_testkit.h"
#include "pkg/tools/udp_dial.h"
#include "pkg/tools/udp_peer_testkit.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/test_fakes.h"
#include "tools/pkg/portgetter/port_run_testkit.h"

namespace udpconnectors {
namespace {

using logger::testkit::CapturedLog;
using portgetter::testkit::PortRun;
using testing::Eventually;
using testing::HeaderWithSSRC;
using testing::RecordingWriter;
using tools::testkit::UDPPeer;
using Bytes = std::vector<std::uint8_t>;

// Builds a marshalled RTP packet whose payload is payloadSize copies of the sequence number's low
// byte, so a test can match payload to packet: seq 10 gives four bytes of 10. The payload is
// borrowed, and it is marshalled before the local vector goes out of scope.
Bytes PacketBytes(std::uint32_t ssrc, std::uint16_t seq, std::size_t payloadSize = 4) {
  rtp::Packet p;
  p.Header = HeaderWithSSRC(ssrc, seq);
  Bytes payload(payloadSize, static_cast<std::uint8_t>(seq));
  p.Payload = rtp::SharedBytes::Borrow(payload);
  return p.Marshal().value();
}

// Loopback keeps the order of one sender's datagrams only while the kernel delivers them at
// once; under load (deferred delivery, the sender moving between CPUs) they may come reordered.
std::vector<rtp::Packet> BySequence(std::vector<rtp::Packet> packets) {
  // Sequence numbers in these tests stay far below 65535, so a plain numeric sort restores the
  // sending order.
  std::sort(packets.begin(), packets.end(),
            [](const rtp::Packet& a, const rtp::Packet& b) { return a.Header.SequenceNumber < b.Header.SequenceNumber; });
  return packets;
}

class DirectLinkTest : public ::testing::Test {
 protected:
  // An ASSERT failing here ends the test before its body runs. The returned port must also be what
  // Port() reports.
  void SetUp() override {
    base = run.Base();
    ASSERT_NE(base, 0) << "no free run of ports";
    ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
    auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    link = made->link;
    port = made->port;
    ASSERT_EQ(link->Port(), port);
  }
  // link may already be null, since DroppingTheLastReferenceStopsTheLink resets it. A second Stop
  // returns at once because the done signal is already closed.
  void TearDown() override {
    if (link) link->Stop();
  }

  PortRun run;
  int base = 0;
  std::shared_ptr<portgetter::FreePortGetter> ports;
  UDPPeer sfu;
  std::shared_ptr<DirectUDPAnswerer> link;
  int port = 0;
};

// SSRC 3 has no writer, so that datagram is refused as an unknown SSRC. Only a and b may record
// anything.
TEST_F(DirectLinkTest, RoutesPacketsBySSRCAndReplacesWriters) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, a));
  ASSERT_FALSE(link->AddRemoteWriter(2, b));

  sfu.SendTo(port, PacketBytes(1, 10));
  sfu.SendTo(port, PacketBytes(3, 11));  // nobody's: dropped
  sfu.SendTo(port, PacketBytes(2, 12));
  ASSERT_TRUE(Eventually([&] { return a->Count() == 1 && b->Count() == 1; }));
  EXPECT_EQ(a->Packets()[0].Header.SequenceNumber, 10);
  EXPECT_EQ(b->Packets()[0].Header.SequenceNumber, 12);
  EXPECT_EQ(Bytes(a->Packets()[0].Payload.span().begin(), a->Packets()[0].Payload.span().end()), Bytes(4, 10));

  // A second writer under SSRC 1 takes over; the first one's stop leaves it in place.
  auto c = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, c));
  a->Stop();
  EXPECT_EQ(link->GetRemoteWriter(1).value(), c);
  // The SFU may send from another port of its address.
  UDPPeer sfuOtherPort;
  sfuOtherPort.SendTo(port, PacketBytes(1, 13));
  ASSERT_TRUE(Eventually([&] { return c->Count() == 1; }));
  EXPECT_EQ(c->Packets()[0].Header.SequenceNumber, 13);
  EXPECT_EQ(a->Count(), 1u);

  c->Stop();
  EXPECT_TRUE(link->GetRemoteWriter(1).error().Is(ErrWriterNotExist));
}

// The stranger is bound to another loopback address, so FromSfu rejects all five datagrams. The
// SFU's later packet is still delivered, and the foreign count stays at 5.
TEST_F(DirectLinkTest, DropsDatagramsFromOtherAddresses) {
  UDPPeer stranger("127.0.0.2");
  if (!stranger.Bound()) GTEST_SKIP() << "127.0.0.2 is not available here";
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, w));
  for (std::uint16_t i = 0; i < 5; ++i) stranger.SendTo(port, PacketBytes(1, i));
  ASSERT_TRUE(Eventually([&] { return link->ForeignDatagramsDropped() == 5; }));
  sfu.SendTo(port, PacketBytes(1, 100));
  ASSERT_TRUE(Eventually([&] { return w->Count() == 1; }));
  EXPECT_EQ(w->Packets()[0].Header.SequenceNumber, 100);
  EXPECT_EQ(link->ForeignDatagramsDropped(), 5u);
}

// Holds the reader inside its first packet until released.
class HoldingWriter final : public Writer {
 public:
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  // The first call marks entry and spins in 1 ms sleeps until Release. count_ is raised before the
  // wait, so Count() is 1 while the reader is held. Later calls return at once.
  customErrors::Error WriteRTP(const rtp::Packet& packet) override {
    if (count_.fetch_add(1) == 0) {
      entered_ = true;
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    last_ = packet.Header.SequenceNumber;
    return {};
  }
  bool Entered() const { return entered_; }
  void Release() { released_ = true; }
  std::uint64_t Count() const { return count_; }
  std::uint16_t Last() const { return last_; }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> entered_{false}, released_{false};
  std::atomic<std::uint16_t> last_{0};
};

// While the reader is off its core, a flood of small datagrams waits in the socket's buffer, and
// the SFU's audio behind it is not dropped with it.
TEST_F(DirectLinkTest, AReaderHeldUpLosesNothingOfAFloodTheBufferHolds) {
  // Linux caps SO_RCVBUF at rmem_max and then doubles it. With rmem_max at 2 MiB or more, the link
  // gets its full 4 MiB; below that, the flood could overflow and the test would say nothing about
  // the link.
  int rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  if (rmemMax < DirectUDPAnswerer::kReceiveBufferBytes / 2)
    GTEST_SKIP() << "net.core.rmem_max is " << rmemMax << ": the kernel keeps the buffer small";
  auto held = std::make_shared<HoldingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, held));
  ASSERT_TRUE(sfu.SendTo(port, PacketBytes(1, 1)));
  ASSERT_TRUE(Eventually([&] { return held->Entered(); }));
  // Each flood datagram is 40 bytes of 0x11, and the last expectation counts every one as not RTP.
  // All of them queue in the socket while the reader is held inside the first packet.
  constexpr std::uint64_t kFlood = 3000;  // 60 ms of 50,000 a second
  for (std::uint64_t i = 0; i < kFlood; ++i) ASSERT_TRUE(sfu.SendTo(port, Bytes(40, 0x11)));
  ASSERT_TRUE(sfu.SendTo(port, PacketBytes(1, 2)));
  held->Release();
  // Count 2 means the SSRC 1 packet sent behind the whole flood survived in the buffer.
  ASSERT_TRUE(Eventually([&] { return held->Count() == 2; })) << link->Refusals().Total() << " refused";
  EXPECT_EQ(held->Last(), 2);
  EXPECT_EQ(link->Refusals().Count(Refusal::kNotRTP), kFlood);
}

// Four malformed datagrams must be skipped without stopping the reader. The oversized packet must
// arrive cut to the read buffer's length.
TEST_F(DirectLinkTest, SkipsMalformedDatagramsAndCutsOversizedOnes) {
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, w));
  Bytes csrcCut = PacketBytes(1, 1);
  csrcCut[0] = 0x8F;  // claims 15 CSRCs in 16 bytes
  // With the padding flag set, the last byte gives the padding length. 200 bytes cannot fit in
  // this 16-byte packet.
  Bytes padPastEnd = PacketBytes(1, 2);
  padPastEnd[0] |= 0x20;
  padPastEnd.back() = 200;
  for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, csrcCut, padPastEnd}) sfu.SendTo(port, bad);
  sfu.SendTo(port, PacketBytes(1, 3));
  // 12 header bytes plus 12000 payload bytes exceed the 10240-byte read. recvfrom keeps the first
  // 10240 bytes, leaving 10228 bytes of payload.
  sfu.SendTo(port, PacketBytes(1, 4, 12000));
  ASSERT_TRUE(Eventually([&] { return w->Count() == 2; }));
  auto got = BySequence(w->Packets());
  EXPECT_EQ(got[0].Header.SequenceNumber, 3);
  EXPECT_EQ(got[1].Header.SequenceNumber, 4);
  EXPECT_EQ(got[1].Payload.size(), DirectUDPAnswerer::kReadBufferBytes - rtp::kFixedHeaderSize);
}

// RecordingWriter keeps each packet, and the packet shares the read buffer. ReadLoop therefore
// takes a fresh buffer whenever use_count is above one. If it reused the old one, earlier payloads
// would be overwritten by later datagrams.
TEST_F(DirectLinkTest, KeptPacketsKeepTheirBytes) {
  // A writer that keeps every packet: the reader must not reuse a buffer still referred to.
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, w));
  for (std::uint16_t i = 0; i < 20; ++i) sfu.SendTo(port, PacketBytes(1, i));
  ASSERT_TRUE(Eventually([&] { return w->Count() == 20; }));
  auto got = BySequence(w->Packets());
  for (std::uint16_t i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i].Header.SequenceNumber, i);
    EXPECT_EQ(Bytes(got[i].Payload.span().begin(), got[i].Payload.span().end()), Bytes(4, static_cast<std::uint8_t>(i)));
  }
}

// Forty headers make the message marshal into several chunks. Each chunk must arrive at the SFU
// from the connected sending socket, never from the listening port.
TEST_F(DirectLinkTest, SendsChunksToTheSfuFromAnotherSocket) {
  const Bytes payload(100, 0x42);
  std::vector<rtp::Header> headers;
  for (std::uint16_t i = 0; i < 40; ++i) headers.push_back(HeaderWithSSRC(1000 + i, i));
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(500, payload.size()), headers);
  const auto want = msg.Marshall();
  ASSERT_GT(want.size(), 1u);
  ASSERT_FALSE(link->WriteData(msg));
  std::vector<Bytes> received;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = sfu.Receive();
    ASSERT_TRUE(got.has_value());
    received.push_back(got->bytes);
    EXPECT_NE(got->fromPort, port);  // not from the listening port
  }
  // Every chunk intact; their order on the wire is loopback's (see BySequence).
  std::vector<Bytes> sortedWant(want.begin(), want.end());
  // Both lists are sorted so the comparison treats them as multisets. Loopback may reorder the
  // datagrams.
  std::sort(sortedWant.begin(), sortedWant.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sortedWant);

  // WriteRTP sends exactly one datagram, byte for byte what MarshalSingleChunk produces for the
  // same header and payload.
  ASSERT_FALSE(link->WriteRTP(headers[0], payload));
  auto got = sfu.Receive();
  ASSERT_TRUE(got.has_value());
  Bytes single;
  ASSERT_FALSE(MarshalSingleChunk(headers[0], payload, single));
  EXPECT_EQ(got->bytes, single);

  rtp::Header bad = headers[0];
  // Sixteen CSRCs do not fit RTP's 4-bit count, whose maximum is 15. MarshalSingleChunk rejects
  // the header before anything is sent.
  bad.CSRC.assign(16, 0);
  EXPECT_TRUE(link->WriteRTP(bad, payload).Is(rtp::ErrTooManyCSRC));
}

// The OnClose watcher runs once, because only the first Stop closes the done signal. Every write
// after the stop fails.
TEST_F(DirectLinkTest, StopIsIdempotentAndReleasesThePort) {
  int watcherRuns = 0;
  link->Done()->OnClose([&] { ++watcherRuns; });
  link->Stop();
  link->Stop();
  EXPECT_TRUE(link->IsStopped());
  EXPECT_TRUE(link->Done()->IsClosed());
  EXPECT_EQ(watcherRuns, 1);

  MixedMsg msg(rtp::SharedBytes(), 1400, {HeaderWithSSRC(1)});
  auto err = link->WriteData(msg);
  ASSERT_TRUE(err);
  // WriteData appends a blank after each failed chunk's text, so the error ends with one.
  EXPECT_EQ(err.Text().back(), ' ');
  EXPECT_TRUE(link->WriteRTP(HeaderWithSSRC(1), {}));
  EXPECT_TRUE(link->AddRemoteWriter(1, std::make_shared<RecordingWriter>()).Is(ErrAlreadyDone));

  // The port is free again for the next link.
  auto again = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Stop gave the port back through DeletePort, and the test expects the getter to hand that same
  // port out again.
  EXPECT_EQ(again->port, port);
  again->link->Stop();
}

// Users keep the link they were made with; a replaced link they still hold must not keep
// its sockets.
TEST_F(DirectLinkTest, StoppedLinksStillHeldKeepNoDescriptors) {
  // Counts entries in /proc/self/fd. The iterator's own descriptor appears in both counts, so it
  // cancels out.
  auto openDescriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  link->Stop();
  const std::size_t before = openDescriptors();
  std::vector<std::shared_ptr<DirectUDPAnswerer>> held;
  // Each of the 30 links is stopped but still referenced. The count can only stay at its earlier
  // value if Stop closes both sockets and ends the reader without waiting for the destructor.
  for (int i = 0; i < 30; ++i) {
    auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    made->link->Stop();
    held.push_back(made->link);
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(held.back()->WriteRTP(HeaderWithSSRC(1), {})) << "a write after the close must fail";
}

// Writers in flight while Stop closes the sending socket. A message's chunks all go out on one
// descriptor; a close that did not wait for them would free its number under them, and the
// sockets opened right after Stop (they take the lowest free numbers) would get the rest.
TEST_F(DirectLinkTest, WritesRacingStopFailAsStoppedAndNeverReachAReusedDescriptor) {
  // Each round creates a link, starts three writers on one long message, stops the link mid-send,
  // then reopens sockets that would take the freed descriptor numbers.
  constexpr int kRounds = 20;
  constexpr int kWriters = 3;
  constexpr int kWritesEach = 20;  // bounds a writer whose link never stops
  constexpr int kReopened = 4;     // the numbers of both closed sockets, and then some
  const Bytes payload(20, 0x42);
  std::vector<rtp::Header> headers;
  for (std::uint32_t i = 0; i < 30000; ++i) headers.push_back(HeaderWithSSRC(1000 + i, static_cast<std::uint16_t>(i)));
  // A 40-byte bound over 30000 headers yields thousands of chunks. One WriteData then lasts long
  // enough for Stop to land in the middle of it.
  const MixedMsg msg(rtp::SharedBytes::Borrow(payload), 40, headers);  // thousands of chunks
  ASSERT_GT(msg.Marshall().size(), 5000u);
  // What a send on the stopped link may answer: shut, then closed.
  const std::vector<std::string> stopped = {"write udp: Broken pipe ", "write udp: Bad file descriptor "};
  // The reopened sockets are dialed to the canary. A chunk reaching it would have gone out on a
  // reused descriptor.
  UDPPeer canary;
  link->Stop();
  for (int round = 0; round < kRounds; ++round) {
    auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    std::shared_ptr<DirectUDPAnswerer> racing = made->link;
    // Drains datagrams left over from earlier rounds without waiting.
    while (sfu.Receive(std::chrono::milliseconds(0))) {
    }
    std::atomic<bool> stopReturned{false};
    std::atomic<int> lateSuccesses{0};
    std::vector<std::string> failures[kWriters];
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWritesEach; ++i) {
          const bool late = stopReturned.load();
          customErrors::Error err = racing->WriteData(msg);
          if (!err) {
            if (late) lateSuccesses.fetch_add(1);
            continue;
          }
          failures[w].push_back(err.Text());
          return;  // the link is stopping
        }
      });
    }
    // A chunk reaching the SFU shows a write was under way before Stop ran.
    const bool inFlight = sfu.Receive().has_value();
    racing->Stop();
    std::vector<tools::UDPConn> reopened;
    // New sockets take the lowest free descriptor numbers. Four of them cover both numbers the
    // link just closed.
    for (int i = 0; i < kReopened; ++i) {
      auto conn = tools::CreateDialUDPConnection(canary.Address());
      EXPECT_TRUE(conn.ok()) << conn.error().Text();
      if (conn.ok()) reopened.push_back(std::move(*conn));
    }
    // This is set only after the reopened sockets exist. A write that read late as true began
    // after Stop returned, so any success of one is counted.
    stopReturned.store(true);
    for (auto& t : writers) t.join();

    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_TRUE(inFlight) << "no write was under way when Stop ran";
    auto reached = canary.Receive(std::chrono::milliseconds(0));
    EXPECT_FALSE(reached.has_value()) << "a write reached a socket opened after Stop, " << reached->bytes.size()
                                      << " bytes";
    EXPECT_EQ(lateSuccesses.load(), 0) << "a write begun after Stop succeeded";
    for (int w = 0; w < kWriters; ++w) {
      // Each writer must have returned on exactly one failure. kWritesEach ends a writer that
      // never fails, leaving zero failures here.
      ASSERT_EQ(failures[w].size(), 1u) << "writer " << w << " never saw the link stop";
      std::string_view rest = failures[w][0];
      // Strips the accepted error texts one after another. Any other text remains in rest, and
      // only its first 200 characters are printed.
      while (!rest.empty()) {
        auto token =
            std::find_if(stopped.begin(), stopped.end(), [&](const std::string& s) { return rest.starts_with(s); });
        if (token == stopped.end()) break;
        rest.remove_prefix(token->size());
      }
      EXPECT_EQ(rest.substr(0, 200), "") << "writer " << w << ": not the stopped link's errors";
    }
  }
}

// The destructor runs Stop, so the done signal closes and the port is free for the next creation.
TEST_F(DirectLinkTest, DroppingTheLastReferenceStopsTheLink) {
  std::weak_ptr<DirectUDPAnswerer> weak = link;
  tools::DonePtr done = link->Done();
  link.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(done->IsClosed());
  auto again = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->port, port);
}

// Refused datagrams of every kind the link has (a stranger's, not RTP, an SSRC without a
// writer) cost one line at once and one at the stop with the counts, however many they are.
TEST(DirectLinkLog, LifecycleLinesAndFewLinesForAFloodOfRefusedDatagrams) {
  // Uses its own setup so the link logs into a captured log.
  CapturedLog captured;
  UDPPeer sfu;
  UDPPeer sfuOtherPort;
  UDPPeer stranger("127.0.0.2");
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
  auto made = CreateDirectUDPAnswerer(1500, captured.Log(), ports, sfu.Address());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(captured.Count("start CreateDirectUDPConnector!!"), 1u);
  EXPECT_EQ(captured.Count("end CreateDirectUDPConnector!!"), 1u);
  // Both lifecycle lines carry the child logger's name, so the name is counted twice.
  EXPECT_EQ(captured.Count("directUDPAnswerer"), 2u);  // the child logger's name

  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(made->link->AddRemoteWriter(1, w));
  sfu.SendTo(made->port, PacketBytes(9, 1));
  // The first refusal, an unknown SSRC 9, is told at once on its own line.
  ASSERT_TRUE(Eventually([&] { return captured.Count("get packet with unknown ssrc 9!") == 1; }));
  constexpr std::uint64_t kEach = 200;
  const RefusalTeller& refused = made->link->Refusals();
  const std::uint64_t strangers = stranger.Bound() ? kEach : 0;
  for (std::uint64_t i = 1; i <= kEach; ++i) {
    sfu.SendTo(made->port, PacketBytes(static_cast<std::uint32_t>(10 + i), 1));
    sfuOtherPort.SendTo(made->port, Bytes{1, 2, 3});
    if (stranger.Bound()) stranger.SendTo(made->port, PacketBytes(1, static_cast<std::uint16_t>(i)));
    // Each round read before the next, so the socket's buffer never overflows.
    ASSERT_TRUE(Eventually([&] {
      // The unknown-SSRC count is i + 1 because SSRC 9 was counted first.
      return refused.Count(Refusal::kUnknownSSRC) == i + 1 && refused.Count(Refusal::kNotRTP) == i &&
             refused.Count(Refusal::kForeign) == (stranger.Bound() ? i : 0);
    })) << refused.Total();
  }
  sfu.SendTo(made->port, PacketBytes(1, 7));
  ASSERT_TRUE(Eventually([&] { return w->Count() == 1; }));
  EXPECT_EQ(made->link->ForeignDatagramsDropped(), strangers);
  EXPECT_EQ(captured.Count("refused datagram"), 1u);  // all within 10 s of the first

  made->link->Stop();
  made->link->Stop();
  EXPECT_EQ(captured.Count("DirectUDPAnswerer stopped"), 1u);
  EXPECT_EQ(captured.Count("error read from listenerFromAnswerer"), 0u);
  const auto warnings = captured.Messages("warn");
  ASSERT_EQ(warnings.size(), 2u);
  // The closing line tells everything after the first refusal. With the stranger bound, that is
  // 600 more and 601 in all.
  const std::string rest = fmt::format("refused {} more datagrams in the last ", 2 * kEach + strangers);
  EXPECT_EQ(warnings[1].rfind(rest, 0), 0u) << warnings[1];
  for (const std::string& kind : {fmt::format("not rtp {}", kEach), fmt::format("unknown ssrc {}", kEach)})
    EXPECT_NE(warnings[1].find(kind), std::string::npos) << warnings[1];
  if (stranger.Bound()) {
    EXPECT_NE(warnings[1].find("from another address 200"), std::string::npos) << warnings[1];
  }
  EXPECT_NE(warnings[1].find(fmt::format("; {} in all", 2 * kEach + strangers + 1)), std::string::npos) << warnings[1];

  // A failed creation logs both lines too and stops the half-made link.
  auto bad = CreateDirectUDPAnswerer(1500, captured.Log(), ports, "127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(captured.Count("end CreateDirectUDPConnector!!"), 2u);
  EXPECT_EQ(captured.Count("DirectUDPAnswerer stopped"), 2u);
}

// A stop that comes while refused datagrams stream in, at any moment: every refusal the link
// counted is told once, in the first line or in the counts of the lines after it.
TEST(DirectLinkLog, StopWhileRefusingTellsEveryCountedRefusalOnce) {
  PortRun run;
  ASSERT_NE(run.Base(), 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(run.Base(), run.Base() + PortRun::kSpan);
  // A fixed seed makes every run stop at the same refusal counts.
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CapturedLog captured;
    UDPPeer sfu;
    auto made = CreateDirectUDPAnswerer(1500, captured.Log(), ports, sfu.Address());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const std::uint64_t stopAfter = rng() % 300;
    std::atomic<bool> stopped{false};
    std::thread flood([&] {
      // SSRCs 100 to 102 have no writer, so every datagram counts as an unknown SSRC.
      for (std::uint16_t i = 0; !stopped && i < 2000; ++i) sfu.SendTo(made->port, PacketBytes(100 + i % 3, i));
    });
    ASSERT_TRUE(Eventually([&] { return made->link->Refusals().Total() >= stopAfter; }));
    made->link->Stop();
    stopped = true;
    flood.join();
    const std::uint64_t total = made->link->Refusals().Total();
    std::uint64_t told = 0;
    const auto warnings = captured.Messages("warn");
    // The first warning stands for one refusal. A later warning adds its unknown-SSRC count. When
    // stopAfter is 0, Stop may come before any refusal, leaving no warnings and a total of 0.
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      std::smatch m;
      if (i == 0) {
        told += 1;
      } else if (std::regex_search(warnings[i], m, std::regex(R"(unknown ssrc (\d+))"))) {
        told += std::stoull(m[1]);
      }
    }
    EXPECT_EQ(told, total) << ::testing::PrintToString(warnings);
    EXPECT_LE(warnings.size(), 2u);
  }
}

TEST(DirectLinkIPv6, AcceptsAnIPv6SfuOnTheDualStackPort) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
  auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, "[::1]:" + std::to_string(ntohs(a.sin6_port)));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(made->link->AddRemoteWriter(1, w));

  UDPPeer v4;  // 127.0.0.1 is another address than the SFU's ::1
  v4.SendTo(made->port, PacketBytes(1, 1));
  sockaddr_in6 to = a;
  to.sin6_port = htons(static_cast<std::uint16_t>(made->port));
  const Bytes pkt = PacketBytes(1, 2);
  // Sent from the SFU's own socket, so its source IP is ::1 and it is routed to w.
  ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(pkt.size()));
  ASSERT_TRUE(Eventually([&] { return w->Count() == 1; }));
  EXPECT_EQ(w->Packets()[0].Header.SequenceNumber, 2);
  // The two datagrams come from different sockets with no fixed arrival order, so the foreign
  // count is awaited separately.
  ASSERT_TRUE(Eventually([&] { return made->link->ForeignDatagramsDropped() >= 1; }));  // another socket
  EXPECT_EQ(made->link->ForeignDatagramsDropped(), 1u);
  made->link->Stop();
  ::close(fd);
}

TEST(DirectLinkCreation, FailuresReleaseThePort) {
  UDPPeer sfu;
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  // The range holds the single port base, as the expected error text shows. A failure that kept
  // the port would make the creation after the loop fail.
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + 1);
  // Each address fails only after the port was taken: no port, a non-numeric port, a port above
  // 65535, an unclosed bracket.
  for (const char* address : {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:99999", "[::1:5000"}) {
    SCOPED_TRACE(address);
    auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, address);
    EXPECT_FALSE(made.ok());
  }
  auto first = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->port, base);

  // The one port of the range is taken now.
  auto second = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), fmt::format("no free udp port in range {} to {}", base, base + 1));
  first->link->Stop();
  auto third = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  ASSERT_TRUE(third.ok()) << third.error().Text();
  third->link->Stop();

  // A null port getter fails before any socket is opened.
  EXPECT_FALSE(CreateDirectUDPAnswerer(1500, logger::Sugared(), nullptr, sfu.Address()).ok());
}

TEST(DirectLinkRegistry, KeysGetTheirOwnPortsAndReplacementFreesTheOld) {
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
  // Keys are expected to get distinct ports from the shared getter.
  UDPConnManager registry(logger::Sugared(), 1500, base, base + PortRun::kSpan, ports);
  UDPPeer sfuA, sfuB;
  auto a = registry.AddUdpConnectorAnswererDirect("sfu-a", sfuA.Address());
  auto b = registry.AddUdpConnectorAnswererDirect("sfu-b", sfuB.Address());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->port, b->port);
  EXPECT_EQ(registry.GetUDPConnector("sfu-a").value(), a->link);

  // Replacing sfu-a stops its link first, so the new one can take the same port again.
  auto a2 = registry.AddUdpConnectorAnswererDirect("sfu-a", sfuA.Address());
  ASSERT_TRUE(a2.ok()) << a2.error().Text();
  EXPECT_TRUE(a->link->IsStopped());
  EXPECT_EQ(a2->port, a->port);
  EXPECT_EQ(registry.GetUDPConnector("sfu-a").value(), a2->link);

  // A failed replacement leaves the key empty.
  auto bad = registry.AddUdpConnectorAnswererDirect("sfu-b", "127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(b->link->IsStopped());
  EXPECT_TRUE(registry.GetUDPConnector("sfu-b").error().Is(ErrConnectorNotExist));

  // Stop must stop every registered link and empty the registry.
  registry.Stop();
  EXPECT_TRUE(a2->link->IsStopped());
  EXPECT_TRUE(registry.GetUDPConnector("sfu-a").error().Is(ErrConnectorNotExist));
}

}  // namespace
}  // namespace udpconnectors
