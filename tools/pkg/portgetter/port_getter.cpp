#include "tools/pkg/portgetter/port_getter.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "pkg/tools/udp_dial.h"

namespace portgetter {
namespace {

constexpr int kLastPort = 65535;

// Binds a socket of the type on every local address, IPv6 and IPv4 at once where the host
// has IPv6, so that a port taken on any one address counts as taken. Stream sockets get
// SO_REUSEADDR and listen, as a server listener would (a port in TIME_WAIT is free). A socket
// that cannot be made dual-stack proves nothing for IPv4, so the port counts as taken.
bool CanBind(int type, int port) {
  const bool stream = type == SOCK_STREAM;
  return tools::BindAllAddresses(type, port, {.requireDualStack = true, .reuseAddress = stream, .listen = stream})
      .ok();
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
      busyPorts_.insert(port);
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
