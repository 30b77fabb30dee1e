// The instance's own address: the IP address at a position of a named network interface.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"

namespace net {

// The text form of the address at position index of the interface's IP addresses, in the
// order the system lists them (IPv4 before IPv6); link-level entries are not addresses and
// are skipped. Errors: "no ipv4 found on <name> interface" for a missing interface or one
// without addresses; an index outside the list names the index and the list's length.
customErrors::Result<std::string> NetAddrOfInterface(std::string_view name, int index = 0);

}  // namespace net

namespace net {

// "host:port", "[v6]:port", or ":port" for an empty host (all addresses).
std::string JoinHostPort(std::string_view host, int port);

// Whether a TCP listener can be bound on host:port now (empty host: all addresses), with
// SO_REUSEADDR only, as the service's listeners are. The error reads
// "listen tcp <addr>: bind: <cause>". Servers whose library does not report the cause of a
// failed bind ask this for it.
customErrors::Error ProbeTCPListen(std::string_view host, int port);

}  // namespace net
