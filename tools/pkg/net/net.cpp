#include "tools/pkg/net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace net {

customErrors::Result<std::string> NetAddrOfInterface(std::string_view name, int index) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return customErrors::Error::New(fmt::format("route ip+net: netlinkrib: {}", std::strerror(errno)));
  }
  std::vector<std::string> addrs;
  char text[INET6_ADDRSTRLEN] = {};
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || name != ifa->ifa_name) continue;
    // AF_PACKET (the link layer) and anything else that is not an IP address is skipped.
    const int family = ifa->ifa_addr->sa_family;
    const void* raw = nullptr;
    if (family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, raw, text, sizeof text) != nullptr) addrs.emplace_back(text);
  }
  ::freeifaddrs(list);
  // getifaddrs lists the IPv4 entries of all interfaces before the IPv6 ones, the order in
  // which the kernel dumps them, so positions match the interface's own address list.
  if (addrs.empty()) return customErrors::Error::New(fmt::format("no ipv4 found on {} interface", name));
  if (index < 0 || static_cast<std::size_t>(index) >= addrs.size()) {
    return customErrors::Error::New(fmt::format("address index {} is outside the {} address(es) of {} interface",
                                                index, addrs.size(), name));
  }
  return addrs[static_cast<std::size_t>(index)];
}

}  // namespace net
