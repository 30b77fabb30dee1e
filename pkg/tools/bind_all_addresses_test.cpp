/*
 * Tests binding a socket on every address. Each case binds a port the system picks, checks that a
 * second bind of that port fails with an error naming the network, the port and the bind step, and
 * checks that closing the first socket frees the port again. Other tests check that a datagram
 * socket receives from an IPv4 sender, and that OwnedFd passes its descriptor along through move
 * and Release without closing it.
 */
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/tools/udp_dial.h"
#include "pkg/tools/udp_peer_testkit.h"

namespace tools {
namespace {

// Reads back the port a socket is bound to, using the IPv6 or IPv4 address layout by family.
// Returns 0 when getsockname fails, which the callers treat as a failure.
int PortOf(const OwnedFd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

TEST(BindAllAddresses, TakesThePortOnEveryAddressAndNamesTheFailedStep) {
  struct Case {
    const char* name;
    int type;
    BindOptions options;
    const char* network;
  };
  const Case cases[] = {
      {"link's datagram socket", SOCK_DGRAM, {}, "udp"},
      {"probe's datagram socket", SOCK_DGRAM, {.requireDualStack = true}, "udp"},
      {"probe's stream listener", SOCK_STREAM, {.requireDualStack = true, .reuseAddress = true, .listen = true}, "tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 asks the system for a free port.
    auto first = BindAllAddresses(c.type, 0, c.options);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    const int port = PortOf(*first);
    ASSERT_NE(port, 0);
    // Taken on all addresses: a second bind of the port fails, whichever options it has.
    auto second = BindAllAddresses(c.type, port, c.options);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Text(),
              fmt::format("listen {} :{}: bind: {}", c.network, port, std::strerror(EADDRINUSE)));
    // Closing gives the port back.
    first->Close();
    EXPECT_TRUE(BindAllAddresses(c.type, port, c.options).ok());
  }
}

TEST(BindAllAddresses, DatagramSocketReceivesIPv4Senders) {
  auto fd = BindAllAddresses(SOCK_DGRAM, 0);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  testkit::UDPPeer peer;
  ASSERT_TRUE(peer.SendTo(PortOf(*fd), std::vector<std::uint8_t>{1, 2, 3}));
  const timeval limit{10, 0};  // a lost datagram fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(fd->Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::uint8_t buf[8];
  const ssize_t n = ::recv(fd->Fd(), buf, sizeof buf, 0);
  EXPECT_EQ(n, 3);
}

TEST(OwnedFd, MovesAndReleasesOwnership) {
  auto bound = BindAllAddresses(SOCK_DGRAM, 0);
  ASSERT_TRUE(bound.ok());
  OwnedFd a = std::move(*bound);
  const int raw = a.Fd();
  // After the move only `a` owns the descriptor; the source reports itself closed.
  EXPECT_FALSE(bound->IsOpen());
  // Release gives up ownership without closing, so conn and later b hold the same descriptor
  // number.
  UDPConn conn(a.Release());
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(conn.Fd(), raw);
  OwnedFd b;
  b = OwnedFd(conn.Release());
  EXPECT_EQ(b.Fd(), raw);
  b.Close();
  EXPECT_FALSE(b.IsOpen());
}

}  // namespace
}  // namespace tools
