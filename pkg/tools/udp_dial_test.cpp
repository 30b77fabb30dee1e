/*
 * Tests CreateDialUDPConnection against a loopback UDPPeer, and the address forms SplitHostPort
 * accepts. A dialled datagram must arrive with its source port equal to LocalPort. Each malformed
 * address must fail with the error text its table row names.
 */
#include "pkg/tools/udp_dial.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/tools/udp_peer_testkit.h"

namespace tools {
namespace {

using testkit::UDPPeer;

TEST(CreateDialUDPConnection, SendsToThePeerFromAPortOfTheSystemsChoice) {
  UDPPeer rx;
  ASSERT_TRUE(rx.Bound());
  // The peer listens on IPv4 loopback only, so "localhost" reaches it only when the lookup prefers
  // the IPv4 address.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = CreateDialUDPConnection(host + ":" + std::to_string(rx.Port()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_NE(conn->LocalPort(), 0);
    ASSERT_FALSE(conn->Write("mix", 3));
    auto got = rx.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "mix");
    // The peer's view of the sender matches LocalPort, so LocalPort reports the port the
    // connection actually sends from.
    EXPECT_EQ(got->fromPort, conn->LocalPort());
  }
}

TEST(CreateDialUDPConnection, BadAddressesFail) {
  struct Case {
    const char* address;
    const char* refusedBy;  // a part of the error text
  };
  // Signs, spaces, hex, service names and out-of-range values all fail as "invalid port". The good
  // list below accepts "05004" while "0000005004" fails.
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"::1:5000", "too many colons in address"},
      {"[::1:5000", "missing ']' in address"},
      {"127.0.0.1:notaport", "invalid port"},
      {"127.0.0.1:domain", "invalid port"},  // a service name
      {"127.0.0.1:99999", "invalid port"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:0", "invalid port"},
      {"127.0.0.1:+70000", "invalid port"},  // the resolver would wrap it to 4464
      {"127.0.0.1:+5004", "invalid port"},
      {"127.0.0.1:-5004", "invalid port"},
      {"127.0.0.1: 5004", "invalid port"},
      {"127.0.0.1:5004 ", "invalid port"},
      {"127.0.0.1:0x13", "invalid port"},
      {"127.0.0.1:0000005004", "invalid port"},
  };
  for (const Case& c : cases) {
    auto conn = CreateDialUDPConnection(c.address);
    // An accepted address has no error to inspect, so the text check is skipped.
    if (conn.ok()) {
      ADD_FAILURE() << "accepted " << c.address;
      continue;
    }
    EXPECT_NE(conn.error().Text().find(c.refusedBy), std::string::npos)
        << c.address << ": refused as " << conn.error().Text();
  }
  // Connecting a UDP socket sends nothing, so these ports need no listener for the dial to
  // succeed.
  for (const char* good : {"127.0.0.1:1", "127.0.0.1:65535", "127.0.0.1:05004"}) {
    EXPECT_TRUE(CreateDialUDPConnection(good).ok()) << "refused " << good;
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // ":9" yields an empty host, which CreateDialUDPConnection treats as the local system.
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
