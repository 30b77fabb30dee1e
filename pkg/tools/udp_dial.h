// A UDP socket connected to one peer, for links that send to a fixed address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>


#include "internal/pkg/customErrors/error.h"

namespace tools {

// Owns one socket descriptor (closed with it). Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.Release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Close(); }

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

// One datagram on the connected socket fd; errors read "write udp: <reason>".
customErrors::Error SendDatagram(int fd, const void* data, std::size_t size);

// Owns one connected datagram socket (blocking, close-on-exec). Move-only.
class UDPConn : public OwnedFd {
 public:
  using OwnedFd::OwnedFd;

  // One datagram to the connected peer.
  customErrors::Error Write(const void* data, std::size_t size) const;
  // The local port the system picked.
  std::uint16_t LocalPort() const;
};

struct BindOptions {
  // Fail when IPv4 cannot be mapped into the IPv6 socket; else the socket is kept as it is.
  bool requireDualStack = false;
  bool reuseAddress = false;  // SO_REUSEADDR before the bind
  bool listen = false;        // listen (backlog 1) after the bind: stream sockets
};

// A blocking, close-on-exec socket of type (SOCK_DGRAM, SOCK_STREAM) bound to port on every
// local address: IPv6 with IPv4 mapped in when the host has IPv6, else IPv4 alone. Errors read
// "listen udp :<port>: <step>: <reason>" ("listen tcp" for stream sockets).
customErrors::Result<OwnedFd> BindAllAddresses(int type, int port, const BindOptions& options = {});

// Splits "host:port", "[v6]:port" or ":port"; errors as "address <a>: missing port in address".
customErrors::Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

// Resolves address as UDP (names are looked up, IPv4 preferred, an empty host is the local
// system) and connects a socket from a local address and port of the system's choice.
customErrors::Result<UDPConn> CreateDialUDPConnection(std::string_view address);

}  // namespace tools
