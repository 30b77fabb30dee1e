#include "internal/app/open_files.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

using app::OpenFileLimit;

struct Bounds {
  std::size_t cap, poolThreads, poolQueue, renderThreads, renderQueue;
  bool operator==(const Bounds&) const = default;
};

Bounds Of(const httpserver::Limits& l) {
  return {l.maxConnections, l.poolThreads, l.poolQueue, l.renderThreads, l.renderQueue};
}

std::ostream& operator<<(std::ostream& o, const Bounds& b) {
  return o << "cap " << b.cap << ", pool " << b.poolThreads << "+" << b.poolQueue << ", render " << b.renderThreads
           << "+" << b.renderQueue;
}

// What start-up says of the limit, and the caps it gives the two servers (both configured at
// the defaults: 512 connections, 16 + 128 pool, 2 + 32 render pool).
TEST(FitToOpenFileLimit, CapsAndWhatStartUpSays) {
  constexpr auto kUnlimited = std::numeric_limits<std::uint64_t>::max();
  const Bounds configured{512, 16, 128, 2, 32};
  const Bounds half{256, 8, 64, 1, 16};
  struct Case {
    const char* name;
    OpenFileLimit limit;
    Bounds caps;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"soft limit raised to a high hard one", {1024, 524288, 524288, ""}, configured,
       {"open files: soft limit 1024 raised to the hard limit 524288"}},
      {"already at the hard limit", {65536, 65536, 65536, ""}, configured,
       {"open files: soft limit 65536, hard limit 65536"}},
      {"a limit whose quarter is just the cap", {2048, 2048, 2048, ""}, configured,
       {"open files: soft limit 2048, hard limit 2048"}},
      {"both at 1024", {1024, 1024, 1024, ""}, half,
       {"open files: soft limit 1024, hard limit 1024",
        "open files: the limit 1024 is too low for the HTTP servers' connection caps (512 and 512): the HTTP server "
        "keeps at most 256 connections open, the debug server 256"}},
      {"raised, but not far enough", {256, 1024, 1024, ""}, half,
       {"open files: soft limit 256 raised to the hard limit 1024",
        "open files: the limit 1024 is too low for the HTTP servers' connection caps (512 and 512): the HTTP server "
        "keeps at most 256 connections open, the debug server 256"}},
      {"the raise refused", {1024, 1024, 20000, "setrlimit: Operation not permitted"}, half,
       {"open files: soft limit 1024 kept below the hard limit 20000: setrlimit: Operation not permitted",
        "open files: the limit 1024 is too low for the HTTP servers' connection caps (512 and 512): the HTTP server "
        "keeps at most 256 connections open, the debug server 256"}},
      {"a tiny limit", {64, 64, 64, ""}, {16, 1, 4, 1, 1},
       {"open files: soft limit 64, hard limit 64",
        "open files: the limit 64 is too low for the HTTP servers' connection caps (512 and 512): the HTTP server "
        "keeps at most 16 connections open, the debug server 16"}},
      {"unlimited", {kUnlimited, kUnlimited, kUnlimited, ""}, configured,
       {"open files: soft limit unlimited, hard limit unlimited"}},
  };
  for (const Case& c : cases) {
    const auto fit = app::FitToOpenFileLimit(c.limit, {}, {});
    EXPECT_EQ(Of(fit.http), c.caps) << c.name;
    EXPECT_EQ(Of(fit.debug), c.caps) << c.name;
    EXPECT_EQ(fit.log, c.log) << c.name;
  }
  httpserver::Limits small;
  small.maxConnections = 100;
  const auto fit = app::FitToOpenFileLimit({1024, 1024, 1024, ""}, small, {});
  EXPECT_EQ(Of(fit.http), (Bounds{100, 16, 128, 2, 32})) << "a cap that fits is kept whole";
  EXPECT_EQ(fit.debug.maxConnections, 256u);
}

// Whatever the limit (from 64: a few dozen take every pool bound down to one), the two servers leave at
// least half of it to the rest of the process, and each keeps room beyond the requests its pools
// can hold in progress, so a new connection (a health check's) can always take the place of a
// waiting one.
TEST(FitToOpenFileLimit, LeavesHalfTheLimitAndRoomForANewConnection) {
  for (std::uint64_t soft = 64; soft <= 8192; soft += 8) {
    const auto fit = app::FitToOpenFileLimit({soft, soft, soft, ""}, {}, {});
    EXPECT_LE(fit.http.maxConnections + fit.debug.maxConnections, soft / 2) << soft;
    for (const auto& l : {fit.http, fit.debug}) {
      const std::size_t inProgress = l.poolThreads + l.poolQueue + l.renderThreads + l.renderQueue;
      EXPECT_LT(inProgress, l.maxConnections) << soft;
    }
  }
}

}  // namespace
