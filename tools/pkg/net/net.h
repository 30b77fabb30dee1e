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
