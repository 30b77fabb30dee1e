#include "pkg/udpconnectors/direct_udp_answerer.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
    timeval tv{30, 0};  // generous: the link's sends may be slow on a loaded machine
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

// Loopback keeps the order of one sender's datagrams only while the kernel delivers them at
// once; under load (deferred delivery, the sender moving between CPUs) they may come reordered.
std::vector<rtp::Packet> BySequence(std::vector<rtp::Packet> packets) {
  std::sort(packets.begin(), packets.end(),
            [](const rtp::Packet& a, const rtp::Packet& b) { return a.Header.SequenceNumber < b.Header.SequenceNumber; });
  return packets;
}

// A run of ports for the links of one test that nothing else takes while the test holds it.
// The run lies outside the kernel's ephemeral range, so no socket bound to port 0 (the dialled
// writers, the peers, other tests) can land on a port a test expects to get back. Parallel test
// processes take apart runs: each claims its run by binding the port just past it, and a run
// whose claim port is bound elsewhere is skipped.
class PortRun {
 public:
  static constexpr int kSpan = 20;

  PortRun() {
    const auto [first, last] = Region();
    const int slots = (last - first) / (kSpan + 1);
    const int start = static_cast<int>(::getpid() % slots);  // spreads parallel processes
    for (int i = 0; i < slots && base_ == 0; ++i) {
      const int base = first + ((start + i) % slots) * (kSpan + 1);
      if (Claim(base + kSpan) && AllFree(base)) {
        base_ = base;
      } else {
        Release();
      }
    }
  }
  ~PortRun() { Release(); }
  PortRun(const PortRun&) = delete;
  PortRun& operator=(const PortRun&) = delete;

  // First port of the run, 0 when no run could be claimed.
  int Base() const { return base_; }

 private:
  // Ports below the ephemeral range, or above it when too few lie below. The band right next
  // to the ephemeral range on either side is left to the port allocator's own tests, which
  // expect the ports they found free to stay free.
  static std::pair<int, int> Region() {
    int lo = 32768, hi = 60999;  // the kernel's default
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (int l = 0, h = 0; range >> l >> h) lo = l, hi = h;
    constexpr int kFloor = 10000, kGap = 1000, kMinSlots = 50;
    if (lo - kGap - kFloor >= kMinSlots * (kSpan + 1)) return {kFloor, lo - kGap};
    if (65534 - (hi + 1 + kGap) >= kMinSlots * (kSpan + 1)) return {hi + 1 + kGap, 65534};
    return {kFloor, 30000};  // no quiet region: the claims still keep parallel tests apart
  }
  bool Claim(int port) {
    claim_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return claim_ >= 0 && ::bind(claim_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Release() {
    if (claim_ >= 0) ::close(claim_);
    claim_ = -1;
  }
  // Free in the allocator's own sense, so that it hands the run out from its first port.
  static bool AllFree(int base) {
    for (int p = base; p < base + kSpan; ++p) {
      portgetter::FreePortGetter probe(p, p + 1);
      if (!probe.GetFreePort().ok()) return false;
    }
    return true;
  }

  int claim_ = -1;
  int base_ = 0;
};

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
    base = run.Base();
    ASSERT_NE(base, 0) << "no free run of ports";
    ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
    auto made = CreateDirectUDPAnswerer(1500, logger::Sugared(), ports, sfu.Address());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    link = made->link;
    port = made->port;
    ASSERT_EQ(link->Port(), port);
  }
  void TearDown() override {
    if (link) link->Stop();
  }

  PortRun run;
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
  auto got = BySequence(w->Packets());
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
  auto got = BySequence(w->Packets());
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
  std::vector<Bytes> received;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = sfu.Receive();
    ASSERT_TRUE(got.has_value());
    received.push_back(got->first);
    EXPECT_NE(got->second, port);  // not from the listening port
  }
  // Every chunk intact; their order on the wire is loopback's (see BySequence).
  std::vector<Bytes> sortedWant(want.begin(), want.end());
  std::sort(sortedWant.begin(), sortedWant.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sortedWant);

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
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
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
  // Datagrams from two sockets may be read in either order (see BySequence): wait for each.
  ASSERT_TRUE(WaitUntil([&] { return w->Count() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return captured.Count("get packet with unknown ssrc 9!") >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return captured.Count(rtp::ErrHeaderTooShort.Text()) >= 1; }));
  EXPECT_EQ(captured.Count("get packet with unknown ssrc 9!"), 1u);
  EXPECT_EQ(captured.Count(rtp::ErrHeaderTooShort.Text()), 1u);
  if (stranger.Bound()) {
    ASSERT_TRUE(WaitUntil([&] { return made->link->ForeignDatagramsDropped() >= 50; }));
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
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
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
  ASSERT_TRUE(WaitUntil([&] { return made->link->ForeignDatagramsDropped() >= 1; }));  // another socket
  EXPECT_EQ(made->link->ForeignDatagramsDropped(), 1u);
  made->link->Stop();
  ::close(fd);
}

TEST(DirectLinkCreation, FailuresReleaseThePort) {
  Peer sfu;
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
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
  PortRun run;
  const int base = run.Base();
  ASSERT_NE(base, 0) << "no free run of ports";
  auto ports = std::make_shared<portgetter::FreePortGetter>(base, base + PortRun::kSpan);
  UDPConnManager registry(logger::Sugared(), 1500, base, base + PortRun::kSpan, ports);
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
