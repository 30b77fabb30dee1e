#include "internal/app/debug_server.h"

#include <thread>

#include <gtest/gtest.h>

#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace {

using httpserver::testkit::Hold;

// Idle and half-sent connections hold up none of the debug paths.
TEST(DebugServer, AnswersWhileConnectionsAreHeld) {
  auto server = app::NewDebugServer({"mixhall", "-env", "x.env"});
  auto port = server->Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().Text();
  std::thread serving([&] { EXPECT_FALSE(server->Serve()); });

  std::vector<std::unique_ptr<httpserver::testkit::RawConnection>> held;
  for (auto [kind, n] : {std::pair{Hold::kSilent, 128}, {Hold::kHalfHead, 64}, {Hold::kBodyNeverSent, 64}}) {
    for (auto& c : httpserver::testkit::HoldConnections(*port, kind, n)) held.push_back(std::move(c));
  }
  for (const char* path : {"/debug/vars", "/debug/pprof/cmdline", "/debug/pprof/"}) {
    const auto t = httpserver::testkit::TimeGets(*port, path, "HTTP/1.1 200", 20, std::chrono::seconds(1));
    EXPECT_EQ(t.answered, 20u) << path << ": " << t.firstOther;
    EXPECT_LT(t.slowest, httpserver::testkit::kPromptAnswer) << path;
  }
  server->Stop();
  serving.join();
}

}  // namespace
