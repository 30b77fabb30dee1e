#include "tools/pkg/net/net.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(addr.error().Text().rfind(c.text, 0), 0u) << c.name << ": " << addr.error().Text();
  }
}

}  // namespace
