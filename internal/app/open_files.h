// The process's limit of open descriptors: start-up raises the soft limit to the hard one and
// fits the two HTTP servers' connection caps under it, with room left for the rest of the
// process (the gRPC server's connections, media links, record files, calls to peers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pkg/httpserver/httpserver.h"

namespace app {

// RLIMIT_NOFILE as start-up found it and as it left it.
struct OpenFileLimit {
  std::uint64_t softAtStart = 0;
  std::uint64_t soft = 0;  // what the process has now
  std::uint64_t hard = 0;
  std::string raiseFailure;  // why the soft limit stayed below the hard one; empty when it did not
};

// The soft limit raised to the hard one: nothing in the process waits on descriptors with
// select(), the one interface that a descriptor above 1023 breaks.
OpenFileLimit RaiseOpenFileLimit();

struct ServerLimits {
  httpserver::Limits http;
  httpserver::Limits debug;
  std::vector<std::string> log;  // what start-up says of the limit and the caps
};

// Each HTTP server keeps at most a quarter of the soft limit open, so the two leave half of it
// to the rest of the process. A cap that shrinks takes its pools' bounds down in proportion, so
// requests in progress fill no more of it than they could of the configured one, and a new
// connection, a health check's, still finds room.
ServerLimits FitToOpenFileLimit(const OpenFileLimit& limit, const httpserver::Limits& http,
                                const httpserver::Limits& debug);

}  // namespace app
