// The debug HTTP server: the C++ counterparts of the usual profiling paths under
// /debug/pprof/, the process's published variables under /debug/vars, the served calls under
// /debug/requests and the lifecycle events under /debug/events, and an index of what this
// build offers. It never shows the environment or the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/httpserver/httpserver.h"

namespace app {

// The longest CPU profile, in seconds: the profiler is process-wide, so a profile keeps every
// other one out for its whole length.
inline constexpr long long kMaxProfileSeconds = 300;
// A symbol look-up's bounds: distinct addresses per request, and the answer's size. A profile
// asks for a few thousand addresses, with names of a hundred bytes or so.
inline constexpr std::size_t kMaxSymbolAddresses = 8192;
inline constexpr std::size_t kMaxSymbolAnswerBytes = 2 * 1024 * 1024;

// The exported symbol that an address falls in, or null; by default the dynamic linker's.
using SymbolNamer = std::function<const char*(std::uintptr_t pc)>;

// The debug paths on a server of their own, with its connection and pool bounds, not bound yet.
std::unique_ptr<httpserver::Server> NewDebugServer(std::vector<std::string> args, httpserver::Limits limits = {},
                                                  SymbolNamer nameOf = {});

// Serves host:port on the calling thread; returns only when it cannot serve. args is the
// command line as started.
customErrors::Error ServeDebug(const std::string& host, int port, std::vector<std::string> args,
                               httpserver::Limits limits);

}  // namespace app
