// A UDP socket connected to one peer, for links that send to a fixed address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>


#include "internal/pkg/customErrors/error.h"

namespace tools {

// Owns one connected datagram socket (blocking, close-on-exec). Move-only.
class UDPConn {
 public:
  UDPConn() = default;
  explicit UDPConn(int fd) : fd_(fd) {}
  UDPConn(UDPConn&& o) noexcept : fd_(o.Release()) {}
  UDPConn& operator=(UDPConn&& o) noexcept;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;
  ~UDPConn() { Close(); }

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int Release();
  void Close();

  // One datagram to the connected peer.
  customErrors::Error Write(const void* data, std::size_t size) const;
  // The local port the system picked.
  std::uint16_t LocalPort() const;

 private:
  int fd_ = -1;
};

// Splits "host:port", "[v6]:port" or ":port"; errors as "address <a>: missing port in address".
customErrors::Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

// Resolves address as UDP (names are looked up, IPv4 preferred, an empty host is the local
// system) and connects a socket from a local address and port of the system's choice.
customErrors::Result<UDPConn> CreateDialUDPConnection(std::string_view address);

}  // namespace tools
