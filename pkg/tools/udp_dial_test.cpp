#include "pkg/tools/udp_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tools {
namespace {

// A UDP receiver on 127.0.0.1 at a port the system picks.
struct Receiver {
  int fd = -1;
  std::uint16_t port = 0;
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd); }
  // One datagram and its sender's port; empty after 30 s (a loaded machine can be slow).
  std::string Read(std::uint16_t* from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return {};
    char buf[2048];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return {};
    *from = ntohs(a.sin_port);
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

TEST(CreateDialUDPConnection, SendsToThePeerFromAPortOfTheSystemsChoice) {
  Receiver rx;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = CreateDialUDPConnection(host + ":" + std::to_string(rx.port));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_NE(conn->LocalPort(), 0);
    ASSERT_FALSE(conn->Write("mix", 3));
    std::uint16_t from = 0;
    EXPECT_EQ(rx.Read(&from), "mix");
    EXPECT_EQ(from, conn->LocalPort());
  }
}

TEST(CreateDialUDPConnection, BadAddressesFail) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "::1:5000", "[::1:5000", "127.0.0.1:notaport",
                          "127.0.0.1:99999"}) {
    auto conn = CreateDialUDPConnection(bad);
    EXPECT_FALSE(conn.ok()) << "accepted " << bad;
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  for (const Case& tc : {Case{"10.0.0.1:5004", "10.0.0.1", "5004"}, Case{"[::1]:80", "::1", "80"},
                         Case{":9", "", "9"}, Case{"sfu.local:1", "sfu.local", "1"}}) {
    std::string host, port;
    ASSERT_FALSE(SplitHostPort(tc.in, host, port)) << tc.in;
    EXPECT_EQ(host, tc.host);
    EXPECT_EQ(port, tc.port);
  }
}

}  // namespace
}  // namespace tools
