// Test support: a UDP socket on a loopback address playing the other end of a link (an SFU,
// a stranger, a receiver of dialled datagrams). Reports a short send to gtest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/tools/wait_testkit.h"

namespace tools::testkit {

class UDPPeer {
 public:
  // One received datagram and the port it came from.
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    int fromPort = 0;
  };

  // Bound to a port of the system's choice on ip; Bound() tells whether ip is usable here.
  explicit UDPPeer(const char* ip = "127.0.0.1") : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~UDPPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UDPPeer(const UDPPeer&) = delete;
  UDPPeer& operator=(const UDPPeer&) = delete;

  bool Bound() const { return bound_; }
  int Port() const { return port_; }
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }

  // Sends one datagram to 127.0.0.1:port; false (and a test failure) when it did not go out whole.
  bool SendTo(int port, std::span<const std::uint8_t> bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    ADD_FAILURE() << "sent " << n << " of " << bytes.size() << " bytes to port " << port;
    return false;
  }

  // The next datagram, or nothing within timeout. The default is generous: the other end's
  // sends may be slow on a loaded machine.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = kPatience) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(65536);  // the largest a datagram can be
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    d.fromPort = ntohs(from.sin_port);
    return d;
  }

 private:
  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

}  // namespace tools::testkit
