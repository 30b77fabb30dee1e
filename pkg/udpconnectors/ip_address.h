// Socket addresses as the links compare and print them: IPv4-mapped IPv6 addresses are folded
// to IPv4, so that a dual-stack listener sees an IPv4 peer as that peer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace udpconnectors {

struct IP {
  int family = AF_UNSPEC;  // AF_INET, AF_INET6, or AF_UNSPEC for any other address
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const IP&, const IP&) = default;
};

IP IPOf(const sockaddr_storage& ss);

// "a.b.c.d:port" or "[v6]:port"; "[?]:0" for an address of another family.
std::string AddressText(const sockaddr_storage& ss);

}  // namespace udpconnectors
