/*
 * Finds the text form of one IP address of a named interface by walking the getifaddrs list,
 * builds host:port strings, and probes whether a TCP port can be bound now by opening, binding and
 * closing one socket. Errors come back as customErrors values with texts in fixed formats built by
 * fmt.
 */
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
  // Large enough for either family's text form; inet_ntop rewrites it with a terminated string
  // each round.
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
    // An entry that fails to convert is left out, so later entries move down one index.
    if (::inet_ntop(family, raw, text, sizeof text) != nullptr) addrs.emplace_back(text);
  }
  ::freeifaddrs(list);
  // getifaddrs lists the IPv4 entries of all interfaces before the IPv6 ones, the order in
  // which the kernel dumps them, so positions match the interface's own address list.
  if (addrs.empty()) return customErrors::Error::New(fmt::format("no ipv4 found on {} interface", name));
  // Checked on the signed value so a negative index is reported as itself in the error.
  if (index < 0 || static_cast<std::size_t>(index) >= addrs.size()) {
    return customErrors::Error::New(fmt::format("address index {} is outside the {} address(es) of {} interface",
                                                index, addrs.size(), name));
  }
  return addrs[static_cast<std::size_t>(index)];
}

}  // namespace net

#include <netdb.h>
#include <unistd.h>

namespace net {

// Any colon marks an IPv6 literal, bracketed so the port's colon stays apart; an empty host gives
// ":80".
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Resolves only numeric hosts and ports, binds one socket to the first result and closes it at
// once; nothing listens. "not-an-ip" fails resolution and returns the gai_strerror text.
customErrors::Error ProbeTCPListen(std::string_view host, int port) {
  const std::string where = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string h(host);
  const std::string p = std::to_string(port);
  // All addresses: the dual-stack wildcard, as the servers bind it.
  const int rc = ::getaddrinfo(h.empty() ? "::" : h.c_str(), p.c_str(), &hints, &res);
  // If "::" cannot be resolved, the probe repeats with the IPv4 wildcard, and its error text then
  // names 0.0.0.0.
  if (rc != 0 && h.empty()) return ProbeTCPListen("0.0.0.0", port);
  if (rc != 0) return customErrors::Error::New(fmt::format("listen tcp {}: {}", where, ::gai_strerror(rc)));
  customErrors::Error err;
  // SOCK_CLOEXEC keeps the short-lived probe descriptor out of any child the process starts
  // meanwhile.
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    err = customErrors::Error::New(fmt::format("listen tcp {}: socket: {}", where, std::strerror(errno)));
  } else {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      std::string cause = std::strerror(errno);
      // The first letter is lowered, so a cause such as "Address already in use" reads "address
      // already in use".
      if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
      err = customErrors::Error::New(fmt::format("listen tcp {}: bind: {}", where, cause));
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // A default-constructed Error, which the tests treat as false, when the bind succeeded.
  return err;
}

}  // namespace net
