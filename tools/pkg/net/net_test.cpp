/*
 * Tests address lookup on the loopback interface, the error texts of failed lookups, the three
 * host:port forms, and the bind probe against a port held by a live listener.
 */
#include "tools/pkg/net/net.h"

#include <gtest/gtest.h>

#include "pkg/tools/tcp_port_testkit.h"

namespace {

TEST(NetAddrOfInterface, LoopbackFirstAddressIsIPv4) {
  auto addr = net::NetAddrOfInterface("lo");
  ASSERT_TRUE(addr.ok()) << addr.error().Text();
  // The link-level entry of lo comes first in the system's list; it is not an address.
  EXPECT_EQ(*addr, "127.0.0.1");
}

TEST(NetAddrOfInterface, Failures) {
  struct Case {
    const char* name;
    std::string iface;
    int index;
    std::string text;
  };
  const Case cases[] = {
      {"missing interface", "nosuch0", 0, "no ipv4 found on nosuch0 interface"},
      {"empty name", "", 0, "no ipv4 found on  interface"},
      {"index past the list", "lo", 1000, "address index 1000 is outside the"},
      {"negative index", "lo", -1, "address index -1 is outside the"},
  };
  for (const Case& c : cases) {
    auto addr = net::NetAddrOfInterface(c.iface, c.index);
    ASSERT_FALSE(addr.ok()) << c.name << ": " << *addr;
    // rfind at 0 tests for a prefix, so the index cases match only up to the count, which depends
    // on lo's addresses.
    EXPECT_EQ(addr.error().Text().rfind(c.text, 0), 0u) << c.name << ": " << addr.error().Text();
  }
}

}  // namespace

namespace {

TEST(JoinHostPort, Forms) {
  EXPECT_EQ(net::JoinHostPort("", 80), ":80");
  EXPECT_EQ(net::JoinHostPort("10.0.0.5", 8080), "10.0.0.5:8080");
  EXPECT_EQ(net::JoinHostPort("fe80::1", 9), "[fe80::1]:9");
}

TEST(ProbeTCPListen, TakenPortNamesTheCause) {
  tools::testkit::TCPListener other;
  const int port = other.Port();
  EXPECT_EQ(net::ProbeTCPListen("127.0.0.1", port).Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  other.Close();
  // Once the listener is closed the port binds again, so the probe returns an empty error.
  EXPECT_FALSE(net::ProbeTCPListen("127.0.0.1", port));
  EXPECT_TRUE(net::ProbeTCPListen("not-an-ip", port));
}

}  // namespace
