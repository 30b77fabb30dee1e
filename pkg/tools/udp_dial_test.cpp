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
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = CreateDialUDPConnection(host + ":" + std::to_string(rx.Port()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_NE(conn->LocalPort(), 0);
    ASSERT_FALSE(conn->Write("mix", 3));
    auto got = rx.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "mix");
    EXPECT_EQ(got->fromPort, conn->LocalPort());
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
