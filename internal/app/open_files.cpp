/*
 * Reads RLIMIT_NOFILE and lifts the soft limit to the hard one when they differ. It then shrinks
 * each HTTP server's connection cap and pool bounds to fit a quarter of whatever soft limit
 * resulted. RaiseOpenFileLimit comes first: FitToOpenFileLimit only reads the OpenFileLimit it
 * returns, choosing its log line from softAtStart, soft and raiseFailure. Both servers are fitted
 * against the same share, computed once.
 */
#include "internal/app/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace app {

namespace {

// The share of the soft limit that each HTTP server may keep open.
constexpr std::uint64_t kShareDivisor = 4;

// RLIM_INFINITY becomes the largest uint64_t, so an unlimited soft limit divides to a share that
// no cap exceeds; Text prints that value back as "unlimited".
std::uint64_t Of(rlim_t v) { return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : v; }

std::string Text(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? "unlimited" : std::to_string(v);
}

// n scaled by cap / configured, never below 1.
std::size_t Scaled(std::size_t n, std::size_t cap, std::size_t configured) {
  // Example: a pool of 16 threads under a cap cut from 512 to 256 becomes 16*256/512 = 8; at a cap
  // of 16, a 2-thread pool gives 2*16/512 = 0, raised to 1.
  return std::max<std::size_t>(1, n * cap / configured);
}

httpserver::Limits Fit(httpserver::Limits l, std::uint64_t share) {
  // A cap equal to the share is kept, so a soft limit of 2048 (share 512) leaves a cap of 512
  // whole and its pools untouched.
  if (l.maxConnections <= share) return l;
  const std::size_t configured = l.maxConnections;
  // A soft limit below 4 gives a share of zero; the cap is still at least one connection, and
  // Scaled never divides by zero because configured exceeds the share here.
  const auto cap = static_cast<std::size_t>(std::max<std::uint64_t>(1, share));
  l.maxConnections = cap;
  l.poolThreads = Scaled(l.poolThreads, cap, configured);
  l.poolQueue = Scaled(l.poolQueue, cap, configured);
  l.renderThreads = Scaled(l.renderThreads, cap, configured);
  l.renderQueue = Scaled(l.renderQueue, cap, configured);
  return l;
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);  // fails only for a bad resource or pointer
  out.softAtStart = out.soft = Of(r.rlim_cur);
  out.hard = Of(r.rlim_max);
  // Equal limits, both unlimited included, need no setrlimit call, and raiseFailure stays empty.
  if (r.rlim_cur == r.rlim_max) return out;
  rlimit raised = r;
  raised.rlim_cur = r.rlim_max;
  // On failure errno is read at once, before another call can change it, and soft keeps its start
  // value so the fit below uses the limit the process really has.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.raiseFailure = std::string("setrlimit: ") + std::strerror(errno);
    return out;
  }
  out.soft = out.hard;
  return out;
}

ServerLimits FitToOpenFileLimit(const OpenFileLimit& limit, const httpserver::Limits& http,
                                const httpserver::Limits& debug) {
  ServerLimits out;
  if (!limit.raiseFailure.empty()) {
    out.log.push_back(fmt::format("open files: soft limit {} kept below the hard limit {}: {}",
                                  Text(limit.softAtStart), Text(limit.hard), limit.raiseFailure));
  } else if (limit.softAtStart != limit.soft) {
    out.log.push_back(fmt::format("open files: soft limit {} raised to the hard limit {}", Text(limit.softAtStart),
                                  Text(limit.hard)));
  } else {
    out.log.push_back(fmt::format("open files: soft limit {}, hard limit {}", Text(limit.soft), Text(limit.hard)));
  }
  // Example: a soft limit of 1024 gives each server a share of 256, so together they hold at most
  // half of it.
  const std::uint64_t share = limit.soft / kShareDivisor;
  out.http = Fit(http, share);
  out.debug = Fit(debug, share);
  // The second log line appears only when at least one cap shrank.
  if (out.http.maxConnections < http.maxConnections || out.debug.maxConnections < debug.maxConnections) {
    out.log.push_back(fmt::format(
        "open files: the limit {} is too low for the HTTP servers' connection caps ({} and {}): the HTTP server "
        "keeps at most {} connections open, the debug server {}",
        Text(limit.soft), http.maxConnections, debug.maxConnections, out.http.maxConnections,
        out.debug.maxConnections));
  }
  return out;
}

}  // namespace app
