#include "internal/app/debug_server.h"

#include <gperftools/profiler.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/app/debug_server_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace {

using httpserver::testkit::Hold;
using httpserver::testkit::RawConnection;
using namespace std::chrono_literals;

bool Profiling() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

// The temporary folder of this process, for one test.
class TempFolder {
 public:
  TempFolder() : dir_("debug-tmp") {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  ~TempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  bool Empty() const { return std::filesystem::is_empty(dir_.Path()); }

 private:
  tools::testkit::ScopedTempDir dir_;
  std::optional<std::string> old_;
};

// A profile's length: beyond the bound it is refused with the reason; missing, not a number or
// not positive it is the default (30 s), and any accepted profile ends as soon as its client
// goes, so the next one can start. Its file never has a name in the temporary folder.
TEST(DebugServer, CpuProfileBoundedEndedByItsClientAndNamelessFile) {
  TempFolder tmp;
  httpserver::testkit::Serving dbg(app::NewDebugServer({"mixhall"}));
  for (const char* seconds : {"301", "999999999999", "99999999999999999999999"}) {
    RawConnection c(dbg.Port());
    c.Send(std::string("GET /debug/pprof/profile?seconds=") + seconds + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = c.ReadUntil("seconds\n", 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << seconds << ": " << answer;
    EXPECT_NE(answer.find("\r\n\r\nprofile duration exceeds the limit of 300 seconds\n"), std::string::npos)
        << seconds << ": " << answer;
  }
  for (const char* query : {"", "?seconds=", "?seconds=abc", "?seconds=-5", "?seconds=0", "?seconds=300"}) {
    {
      std::string early;
      auto c = app::testkit::BeginProfile(dbg.Port(), query, early);
      ASSERT_TRUE(c) << query << ": answered before its length: " << early;
      EXPECT_TRUE(Profiling()) << query;
      EXPECT_TRUE(tmp.Empty()) << query;
    }  // the client goes
    ASSERT_TRUE(tools::testkit::Eventually([] { return !Profiling(); }, 5s)) << query << ": outlived its client";
  }

  std::string answer;
  auto c = app::testkit::BeginProfile(dbg.Port(), "?seconds=1", answer);
  ASSERT_TRUE(c) << answer;
  answer = c->ReadUntilClosed(30s);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 200);
  const auto body = answer.find("\r\n\r\n") + 4;
  // Header words of the profiler's format: 0, 3 (header size), 0 (version).
  ASSERT_GE(answer.size(), body + 3 * sizeof(std::uint64_t));
  std::uint64_t header[3];
  std::memcpy(header, answer.data() + body, sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_TRUE(tmp.Empty());
}

// Idle and half-sent connections hold up none of the debug paths.
TEST(DebugServer, AnswersWhileConnectionsAreHeld) {
  httpserver::testkit::Serving server(app::NewDebugServer({"mixhall", "-env", "x.env"}));
  const int port = server.Port();

  std::vector<std::unique_ptr<httpserver::testkit::RawConnection>> held;
  for (auto [kind, n] : {std::pair{Hold::kSilent, 128}, {Hold::kHalfHead, 64}, {Hold::kBodyNeverSent, 64}}) {
    for (auto& c : httpserver::testkit::HoldConnections(port, kind, n)) held.push_back(std::move(c));
  }
  for (const char* path : {"/debug/vars", "/debug/pprof/cmdline", "/debug/pprof/"}) {
    const auto t = httpserver::testkit::TimeGets(port, path, "HTTP/1.1 200", 20, std::chrono::seconds(1));
    EXPECT_EQ(t.answered, 20u) << path << ": " << t.firstOther;
    EXPECT_LT(t.slowest, httpserver::testkit::kPromptAnswer) << path;
  }
}

}  // namespace
