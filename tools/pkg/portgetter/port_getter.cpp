#include "tools/pkg/portgetter/port_getter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace portgetter {
namespace {

constexpr int kLastPort = 65535;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Binds a socket of the type on every local address, IPv6 and IPv4 at once where the host
// has IPv6, so that a port taken on any one address counts as taken. Stream sockets get
// SO_REUSEADDR and listen, as a server listener would (a port in TIME_WAIT is free).
bool CanBind(int type, int port) {
  Fd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0) {
    const int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) return false;
    if (type == SOCK_STREAM) {
      const int on = 1;
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    return type != SOCK_STREAM || ::listen(fd.get(), 1) == 0;
  }
  if (errno != EAFNOSUPPORT) return false;
  Fd fd4(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd4.get() < 0) return false;
  if (type == SOCK_STREAM) {
    const int on = 1;
    if (::setsockopt(fd4.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd4.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  return type != SOCK_STREAM || ::listen(fd4.get(), 1) == 0;
}

}  // namespace

FreePortGetter::FreePortGetter(int minPort, int maxPort, int stepToGetPort)
    : minPort_(minPort),
      maxPort_(maxPort),
      // A step below 1 would never move the search forward.
      stepToGetPort_(stepToGetPort < 1 ? 1 : stepToGetPort) {}

customErrors::Result<int> FreePortGetter::GetFreePort() {
  std::lock_guard lock(mutex_);
  // The search also ends past the last port: with maxPort 0 (or above it) it would else run
  // forever under the lock once every port from minPort up is taken. 64-bit so that a large
  // step cannot overflow.
  for (long long candidate = minPort_; candidate <= kLastPort;) {
    const int port = static_cast<int>(candidate);
    if (port >= 1 && !busyPorts_.contains(port) && isPortsFreeInStepRange(port)) {
      busyPorts_[port] = true;
      return port;
    }
    candidate += stepToGetPort_;
    if (!(candidate < maxPort_ || maxPort_ == 0)) break;
  }
  return customErrors::Error::New(fmt::format("no free udp port in range {} to {}", minPort_, maxPort_));
}

void FreePortGetter::DeletePort(int port) {
  std::lock_guard lock(mutex_);
  busyPorts_.erase(port);
}

bool FreePortGetter::isPortsFreeInStepRange(int first) const {
  const long long end = static_cast<long long>(first) + stepToGetPort_;
  for (long long port = first; port < end; ++port) {
    // Port 0 would bind to any free port and prove nothing.
    if (port < 1 || port > kLastPort) return false;
    const int p = static_cast<int>(port);
    if (!CanBind(SOCK_STREAM, p) || !CanBind(SOCK_DGRAM, p)) return false;
  }
  return true;
}

}  // namespace portgetter
