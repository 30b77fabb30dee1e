#include "pkg/udpconnectors/direct_udp_answerer.h"

#include <mutex>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

using testing::HeaderWithSSRC;
using testing::RecordingWriter;
using testing::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.x playing the SFU (or a stranger).
class Peer {
 public:
  explicit Peer(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  bool Bound() const { return bound_; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SendTo(int port, const Bytes& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  // One datagram and its source port, or nothing within the receive timeout.
  std::optional<std::pair<Bytes, int>> Receive() const {
    Bytes b(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return std::make_pair(b, static_cast<int>(ntohs(from.sin_port)));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

Bytes PacketBytes(std::uint32_t ssrc, std::uint16_t seq, std::size_t payloadSize = 4) {
  rtp::Packet p;
  p.Header = HeaderWithSSRC(ssrc, seq);
  Bytes payload(payloadSize, static_cast<std::uint8_t>(seq));
  p.Payload = rtp::SharedBytes::Borrow(payload);
  return p.Marshal().value();
}

// A start of a range of ports that were free a moment ago (from the system's ephemeral pick).
int FreePortBase(int span) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Peer probe;
    if (probe.Port() + span < 65535) return probe.Port();
  }
  return 40000;
}

// Log lines (their "msg" text) written through a real logger.
class CapturedLog {
 public:
  CapturedLog() {
    logger::Config cfg;
    cfg.Level = "debug";
    logger::Options opts;
    opts.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    auto made = logger::NewLogger(cfg, std::move(opts));
    EXPECT_TRUE(made.ok());
    if (made.ok()) log_ = made->ZapLogger();
  }
  const logger::Sugared& Log() const { return log_; }
  // Lines that contain text.
  std::size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  logger::Sugared log_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DirectLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = FreePortBase(20);
    ports = std::make_shared<portgetter::FreePortGetter>(base, base + 20);
    auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    link = made->link;
    port = made->port;
    ASSERT_EQ(link->Port(), port);
  }
  void TearDown() override {
    if (link) link->Stop();
  }

  int base = 0;
  std::shared_ptr<portgetter::FreePortGetter> ports;
  Peer sfu;
  std::shared_ptr<DirectUDPAnswerer> link;
  int port = 0;
};

TEST_F(DirectLinkTest, RoutesPacketsBySSRCAndReplacesWriters) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, a));
  ASSERT_FALSE(link->AddRemoteWriter(2, b));

  sfu.SendTo(port, PacketBytes(1, 10));
  sfu.SendTo(port, PacketBytes(3, 11));  // nobody's: dropped
  sfu.SendTo(port, PacketBytes(2, 12));
  ASSERT_TRUE(WaitUntil([&] { return a->Count() == 1 && b->Count() == 1; }));
  EXPECT_EQ(a->Packets()[0].Header.SequenceNumber, 10);
  EXPECT_EQ(b->Packets()[0].Header.SequenceNumber, 12);
  EXPECT_EQ(Bytes(a->Packets()[0].Payload.span().begin(), a->Packets()[0].Payload.span().end()), Bytes(4, 10));

  // A second writer under SSRC 1 takes over; the first one's stop leaves it in place.
  auto c = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, c));
  a->Stop();
  EXPECT_EQ(link->GetRemoteWriter(1).value(), c);
  // The SFU may send from another port of its address.
  Peer sfuOtherPort;
  sfuOtherPort.SendTo(port, PacketBytes(1, 13));
  ASSERT_TRUE(WaitUntil([&] { return c->Count() == 1; }));
  EXPECT_EQ(c->Packets()[0].Header.SequenceNumber, 13);
  EXPECT_EQ(a->Count(), 1u);

  c->Stop();
  EXPECT_TRUE(link->GetRemoteWriter(1).error().Is(ErrWriterNotExist));
}

TEST_F(DirectLinkTest, DropsDatagramsFromOtherAddresses) {
  Peer stranger("127.0.0.2");
  if (!stranger.Bound()) GTEST_SKIP() << "127.0.0.2 is not available here";
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, w));
  for (std::uint16_t i = 0; i < 5; ++i) stranger.SendTo(port, PacketBytes(1, i));
  ASSERT_TRUE(WaitUntil([&] { return link->ForeignDatagramsDropped() == 5; }));
  sfu.SendTo(port, PacketBytes(1, 100));
  ASSERT_TRUE(WaitUntil([&] { return w->Count() == 1; }));
  EXPECT_EQ(w->Packets()[0].Header.SequenceNumber, 100);
  EXPECT_EQ(link->ForeignDatagramsDropped(), 5u);
}

TEST_F(DirectLinkTest, SkipsMalformedDatagramsAndCutsOversizedOnes) {
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, w));
  Bytes csrcCut = PacketBytes(1, 1);
  csrcCut[0] = 0x8F;  // claims 15 CSRCs in 16 bytes
  Bytes padPastEnd = PacketBytes(1, 2);
  padPastEnd[0] |= 0x20;
  padPastEnd.back() = 200;
  for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, csrcCut, padPastEnd}) sfu.SendTo(port, bad);
  sfu.SendTo(port, PacketBytes(1, 3));
  sfu.SendTo(port, PacketBytes(1, 4, 12000));
  ASSERT_TRUE(WaitUntil([&] { return w->Count() == 2; }));
  auto got = w->Packets();
  EXPECT_EQ(got[0].Header.SequenceNumber, 3);
  EXPECT_EQ(got[1].Header.SequenceNumber, 4);
  EXPECT_EQ(got[1].Payload.size(), DirectUDPAnswerer::kReadBufferBytes - rtp::kFixedHeaderSize);
}

TEST_F(DirectLinkTest, KeptPacketsKeepTheirBytes) {
  // A writer that keeps every packet: the reader must not reuse a buffer still referred to.
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->AddRemoteWriter(1, w));
  for (std::uint16_t i = 0; i < 20; ++i) sfu.SendTo(port, PacketBytes(1, i));
  ASSERT_TRUE(WaitUntil([&] { return w->Count() == 20; }));
  auto got = w->Packets();
  for (std::uint16_t i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i].Header.SequenceNumber, i);
    EXPECT_EQ(Bytes(got[i].Payload.span().begin(), got[i].Payload.span().end()), Bytes(4, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(DirectLinkTest, SendsChunksToTheSfuFromAnotherSocket) {
  const Bytes payload(100, 0x42);
  std::vector<rtp::Header> headers;
  for (std::uint16_t i = 0; i < 40; ++i) headers.push_back(HeaderWithSSRC(1000 + i, i));
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(500, payload.size()), headers);
  const auto want = msg.Marshall();
  ASSERT_GT(want.size(), 1u);
  ASSERT_FALSE(link->WriteData(msg));
  for (const auto& chunk : want) {
    auto got = sfu.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, chunk);
    EXPECT_NE(got->second, port);  // not from the listening port
  }

  ASSERT_FALSE(link->WriteRTP(headers[0], payload));
  auto got = sfu.Receive();
  ASSERT_TRUE(got.has_value());
  Bytes single;
  ASSERT_FALSE(MarshalSingleChunk(headers[0], payload, single));
  EXPECT_EQ(got->first, single);

  rtp::Header bad = headers[0];
  bad.CSRC.assign(16, 0);
  EXPECT_TRUE(link->WriteRTP(bad, payload).Is(rtp::ErrTooManyCSRC));
}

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
  EXPECT_EQ(err.Text().back(), ' ');
  EXPECT_TRUE(link->WriteRTP(HeaderWithSSRC(1), {}));
  EXPECT_TRUE(link->AddRemoteWriter(1, std::make_shared<RecordingWriter>()).Is(ErrAlreadyDone));

  // The port is free again for the next link.
  auto again = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->port, port);
  again->link->Stop();
}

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

TEST(DirectLinkLog, LifecycleLinesAndOneWarningForAFloodOfStrangers) {
  CapturedLog captured;
  Peer sfu;
  Peer stranger("127.0.0.2");
  const int base = FreePortBase(20);
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + 20);
  auto made = CreateDirectUDPAnswerer(1500, captured.Log(), ports, sfu.Address());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(captured.Count("start CreateDirectUDPConnector!!"), 1u);
  EXPECT_EQ(captured.Count("end CreateDirectUDPConnector!!"), 1u);
  EXPECT_EQ(captured.Count("directUDPAnswerer"), 2u);  // the child logger's name

  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(made->link->AddRemoteWriter(1, w));
  sfu.SendTo(made->port, PacketBytes(9, 1));
  sfu.SendTo(made->port, Bytes{1, 2, 3});
  if (stranger.Bound()) {
    for (std::uint16_t i = 0; i < 50; ++i) stranger.SendTo(made->port, PacketBytes(1, i));
  }
  sfu.SendTo(made->port, PacketBytes(1, 7));
  ASSERT_TRUE(WaitUntil([&] { return w->Count() == 1; }));
  EXPECT_EQ(captured.Count("get packet with unknown ssrc 9!"), 1u);
  EXPECT_EQ(captured.Count(rtp::ErrHeaderTooShort.Text()), 1u);
  if (stranger.Bound()) {
    EXPECT_EQ(made->link->ForeignDatagramsDropped(), 50u);
    EXPECT_EQ(captured.Count("drop datagram from 127.0.0.2:"), 1u);
  }

  made->link->Stop();
  made->link->Stop();
  EXPECT_EQ(captured.Count("DirectUDPAnswerer stopped"), 1u);
  EXPECT_EQ(captured.Count("error read from listenerFromAnswerer"), 0u);

  // A failed creation logs both lines too and stops the half-made link.
  auto bad = CreateDirectUDPAnswerer(1500, captured.Log(), ports, "127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(captured.Count("end CreateDirectUDPConnector!!"), 2u);
  EXPECT_EQ(captured.Count("DirectUDPAnswerer stopped"), 2u);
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
  const int base = FreePortBase(20);
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + 20);
  auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, "[::1]:" + std::to_string(ntohs(a.sin6_port)));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(made->link->AddRemoteWriter(1, w));

  Peer v4;  // 127.0.0.1 is another address than the SFU's ::1
  v4.SendTo(made->port, PacketBytes(1, 1));
  sockaddr_in6 to = a;
  to.sin6_port = htons(static_cast<std::uint16_t>(made->port));
  const Bytes pkt = PacketBytes(1, 2);
  ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(pkt.size()));
  ASSERT_TRUE(WaitUntil([&] { return w->Count() == 1; }));
  EXPECT_EQ(w->Packets()[0].Header.SequenceNumber, 2);
  EXPECT_EQ(made->link->ForeignDatagramsDropped(), 1u);
  made->link->Stop();
  ::close(fd);
}

TEST(DirectLinkCreation, FailuresReleaseThePort) {
  Peer sfu;
  const int base = FreePortBase(1);
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + 1);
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

  EXPECT_FALSE(CreateDirectUDPAnswerer(1500, logger::Sugared(), nullptr, sfu.Address()).ok());
}

TEST(DirectLinkRegistry, KeysGetTheirOwnPortsAndReplacementFreesTheOld) {
  const int base = FreePortBase(20);
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + 20);
  UDPConnManager registry(logger::Sugared(), 1500, base, base + 20, ports);
  Peer sfuA, sfuB;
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

  registry.Stop();
  EXPECT_TRUE(a2->link->IsStopped());
  EXPECT_TRUE(registry.GetUDPConnector("sfu-a").error().Is(ErrConnectorNotExist));
}

}  // namespace
}  // namespace udpconnectors
