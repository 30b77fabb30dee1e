/*
 * Checks that IPOf and AddressText agree for plain IPv4, IPv4-mapped IPv6, plain IPv6 and a non-IP
 * family, with IPs compared while ports are ignored.
 */
#include "pkg/udpconnectors/ip_address.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace udpconnectors {
namespace {

// Builds an IPv4 socket address. A text that inet_pton rejects fails the test, but the zeroed
// address is still returned.
sockaddr_storage V4(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, ip, &a.sin_addr), 1);
  return ss;
}

sockaddr_storage V6(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, ip, &a.sin6_addr), 1);
  return ss;
}

TEST(IPAddress, MappedAddressesFoldToIPv4ForComparingAndPrinting) {
  struct Case {
    std::string name;
    sockaddr_storage addr;
    std::string text;
    sockaddr_storage sameIP;  // another address that must compare equal (other port)
  };
  // IPOf gives AF_UNSPEC for an AF_UNIX address, so the address equals itself and prints as
  // "[?]:0".
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  const std::vector<Case> cases = {
      {"ipv4", V4("127.0.0.1", 5004), "127.0.0.1:5004", V4("127.0.0.1", 1)},
      {"ipv4-mapped ipv6", V6("::ffff:10.1.2.3", 40000), "10.1.2.3:40000", V4("10.1.2.3", 9)},
      {"ipv6", V6("2001:db8::1", 443), "[2001:db8::1]:443", V6("2001:db8::1", 80)},
      {"other family", unix, "[?]:0", unix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddressText(c.addr), c.text);
    EXPECT_EQ(IPOf(c.addr), IPOf(c.sameIP));
  }
  // The two addresses differ only in their last byte, so this shows that the address bytes, not
  // just the family, are compared.
  EXPECT_NE(IPOf(V4("127.0.0.1", 1)), IPOf(V4("127.0.0.2", 1)));
  EXPECT_NE(IPOf(V6("::1", 1)), IPOf(V4("127.0.0.1", 1)));  // loopbacks of two families differ
}

}  // namespace
}  // namespace udpconnectors
