/*
 * Turns a sockaddr_storage into a comparable IP value and into host:port text. AddressText goes
 * through IPOf, so a mapped IPv6 peer prints in dotted IPv4 form without brackets.
 */
#include "pkg/udpconnectors/ip_address.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace udpconnectors {

IP IPOf(const sockaddr_storage& ss) {
  IP ip;
  if (ss.ss_family == AF_INET) {
    ip.family = AF_INET;
    // Bytes 4 to 15 stay zero from IP's initializer, so two IPv4 values compare equal only by
    // their four address bytes.
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ip.family = AF_INET;
      std::memcpy(ip.bytes.data(), a6.s6_addr + 12, 4);
    } else {
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), a6.s6_addr, 16);
    }
  }
  return ip;
}

std::string AddressText(const sockaddr_storage& ss) {
  unsigned port = 0;
  if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  const IP ip = IPOf(ss);
  // Stays "?" for an unsupported family, which then prints as "[?]:0".
  char host[INET6_ADDRSTRLEN] = "?";
  if (ip.family != AF_UNSPEC) ::inet_ntop(ip.family, ip.bytes.data(), host, sizeof host);
  if (ip.family == AF_INET) return fmt::format("{}:{}", host, port);
  return fmt::format("[{}]:{}", host, port);
}

}  // namespace udpconnectors
