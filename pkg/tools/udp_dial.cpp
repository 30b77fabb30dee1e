/*
 * Socket helpers: an owning wrapper for descriptors, sending one datagram, reading a socket's
 * local port, opening a wildcard listener, splitting host:port strings and dialing a connected UDP
 * socket. BindAllAddresses tries one IPv6 socket that also takes IPv4 traffic and falls back to
 * IPv4 only where the system has no IPv6. CreateDialUDPConnection checks the address with
 * SplitHostPort and a strict port rule, resolves it, prefers an IPv4 result and connects, so later
 * Writes go to that peer without naming it. Failures come back as Error values whose text names
 * the step and the system's reason.
 */
#include "pkg/tools/udp_dial.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tools {

using customErrors::Error;
using customErrors::Result;

// Closes what this wrapper holds before taking the other's descriptor; the self-check keeps a
// self-move from closing its own.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

// Gives up ownership without closing: the caller now owns the descriptor and the wrapper holds -1.
int OwnedFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void OwnedFd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error SendDatagram(int fd, const void* data, std::size_t size) {
  // MSG_NOSIGNAL turns a send on a broken socket into an error return rather than a SIGPIPE.
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n < 0) return Error::New(fmt::format("write udp: {}", std::strerror(errno)));
  return {};
}

Error UDPConn::Write(const void* data, std::size_t size) const { return SendDatagram(Fd(), data, size); }

// Reads the bound port from getsockname for either family; 0 for a failed call or any other
// family.
std::uint16_t UDPConn::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Result<OwnedFd> BindAllAddresses(int type, int port, const BindOptions& options) {
  // err is passed in by the caller, read right after the failing call.
  auto fail = [&](std::string_view step, int err) {
    return Error::New(fmt::format("listen {} :{}: {}: {}", type == SOCK_STREAM ? "tcp" : "udp", port, step,
                                  std::strerror(err)));
  };
  // The rest of the steps, the same for both families.
  auto bindAndListen = [&](OwnedFd fd, const sockaddr* addr, socklen_t len) -> Result<OwnedFd> {
    const int on = 1;
    // SO_REUSEADDR is set before bind, where it has effect.
    if (options.reuseAddress && ::setsockopt(fd.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return fail("setsockopt", errno);
    if (::bind(fd.Fd(), addr, len) != 0) return fail("bind", errno);
    // Backlog of 1 when listening; with listen off the socket is only bound.
    if (options.listen && ::listen(fd.Fd(), 1) != 0) return fail("listen", errno);
    return fd;
  };
  // Converted once to network order for both address forms; port 0 lets the kernel choose.
  const auto portBytes = htons(static_cast<std::uint16_t>(port));

  OwnedFd fd6(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (fd6.IsOpen()) {
    const int off = 0;
    // Clearing IPV6_V6ONLY makes the IPv6 wildcard socket take IPv4 too; if that fails and dual
    // stack is not required, the socket carries on as IPv6 only.
    if (::setsockopt(fd6.Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 && options.requireDualStack)
      return fail("setsockopt", errno);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = portBytes;
    return bindAndListen(std::move(fd6), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  // Only missing IPv6 support leads to the IPv4 fallback; any other socket failure is returned, as
  // in "listen udp :5004: socket: <reason>".
  if (errno != EAFNOSUPPORT) return fail("socket", errno);
  OwnedFd fd4(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd4.IsOpen()) return fail("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = portBytes;
  return bindAndListen(std::move(fd4), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Splits at the last colon: "[::1]:5004" gives host "::1" and port "5004", while "::1:5004" fails
// with too many colons; an empty host or port passes here and is left to the caller.
Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return Error::New(fmt::format("address {}: {}", address, why));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = address.substr(0, colon);
  // A host opening with '[' must end with ']', and both brackets are stripped.
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return {};
}

Result<UDPConn> CreateDialUDPConnection(std::string_view address) {
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port)) return err;
  // An empty port, as in "host:", is refused here since SplitHostPort allows it; the digit check
  // then runs first and caps the length at five, so stoul never sees a sign, a space or an
  // overflow, and "65536" still fails the range check.
  if (port.empty()) return Error::New(fmt::format("address {}: missing port in address", address));
  // The address comes from a remote caller, and the resolver would take "+70000" or " 5004"
  // (wrapping the former to 4464): only plain digits naming a port are taken.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) == 0 ||
      std::stoul(port) > 65535)
    return Error::New(fmt::format("address {}: invalid port", address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_NUMERICSERV keeps the resolver from looking up service names; the port is already known to
  // be digits.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // With EAI_SYSTEM the cause is in errno; other codes have their own text.
  if (rc != 0) {
    return Error::New(fmt::format("lookup {}: {}", address,
                                  rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  // First result by default, replaced by the first IPv4 one when the list has any.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }

  // The error is kept rather than returned at once so freeaddrinfo runs on every path after a
  // successful lookup.
  Error err;
  // The socket's family follows the chosen address.
  UDPConn conn(::socket(pick->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!conn.IsOpen()) {
    err = Error::New(fmt::format("dial udp {}: socket: {}", address, std::strerror(errno)));
  } else if (::connect(conn.Fd(), pick->ai_addr, pick->ai_addrlen) != 0) {
    err = Error::New(fmt::format("dial udp {}: connect: {}", address, std::strerror(errno)));
  }
  ::freeaddrinfo(res);
  if (err) return err;
  return conn;
}

}  // namespace tools
