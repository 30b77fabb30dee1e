#include "internal/app/debug_server.h"

#include <gperftools/profiler.h>
#include <stdlib.h>

#include <cstdint>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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
    const std::string answer = c.ReadUntil("seconds\n", tools::testkit::kPatience);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << seconds << ": " << answer;
    EXPECT_NE(answer.find("\r\n\r\nprofile duration exceeds the limit of 300 seconds\n"), std::string::npos)
        << seconds << ": " << answer;
  }
  for (const char* query : {"", "?seconds=", "?seconds=abc", "?seconds=-5", "?seconds=0", "?seconds=300"}) {
    {
      std::string early;
      auto c = app::testkit::BeginProfile(dbg.Port(), query, Profiling, early);
      ASSERT_TRUE(c) << query << ": answered before its length: " << early;
      EXPECT_TRUE(tmp.Empty()) << query;
    }  // the client goes
    ASSERT_TRUE(tools::testkit::Eventually([] { return !Profiling(); }, app::testkit::kProfileEndsWithItsClient))
        << query << ": outlived its client";
  }

  const std::string answer = app::testkit::Profile(dbg.Port(), "?seconds=1");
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

// A symbol table of the test's own: each look-up is counted, and an address is named by name
// unless it is in unnamed. The first look-up can be held until Release.
class Symbols {
 public:
  explicit Symbols(std::string name, std::set<std::uintptr_t> unnamed = {}, bool holdFirst = false)
      : name_(std::move(name)), unnamed_(std::move(unnamed)), hold_(holdFirst) {}
  app::SymbolNamer Namer() {
    return [this](std::uintptr_t pc) -> const char* {
      std::unique_lock lock(mu_);
      ++calls_[pc];
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, tools::testkit::kPatience, [this] { return !hold_; });
      }
      return unnamed_.count(pc) ? nullptr : name_.c_str();
    };
  }
  // Whether the first look-up is held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tools::testkit::kPatience, [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::map<std::uintptr_t, int> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::string name_;
  const std::set<std::uintptr_t> unnamed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;                              // guarded by mu_
  bool held_ = false;                      // guarded by mu_
  std::map<std::uintptr_t, int> calls_;    // guarded by mu_
};

std::string Hex(std::uintptr_t pc) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<std::uintmax_t>(pc));
  return buf;
}

// Addresses from..from+n-1, each once, joined by '+' as a profile reader sends them.
std::string Addresses(std::uintptr_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += Hex(from + i) + "+";
  return out;
}

// The status line and the body of one answer.
std::pair<std::string, std::string> Ask(int port, const std::string& method, const std::string& target,
                                        const std::string& body) {
  RawConnection c(port);
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = c.ReadUntilClosed(tools::testkit::kPatience);
  const auto head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return {answer, ""};
  return {answer.substr(0, answer.find("\r\n")), answer.substr(head + 4)};
}

// A symbol request looks each distinct address up once, however often it repeats; the count of
// distinct addresses and the answer's size are bounded, and over either bound it is refused
// without the rest of its look-ups.
TEST(DebugServer, SymbolLookUpOncePerAddressWithinItsBounds) {
  constexpr std::uintptr_t kBase = 0x7f0000001000;
  const std::string shortName = "fn";
  const std::string longName(1000, 'n');
  // Look-ups up to the one whose line passes the answer's bound.
  const std::size_t line = Hex(kBase).size() + 2 + longName.size();
  const std::size_t overAnswer = (app::kMaxSymbolAnswerBytes - std::string("num_symbols: 1\n").size()) / line + 1;
  struct Case {
    const char* name;
    std::string name_of_every_address;
    std::string body;
    std::string query;
    std::string status;
    std::string answer;               // the whole body, when not empty
    std::size_t lookUps;              // distinct addresses looked up, each once
    std::size_t answerLines = 0;      // when answer is empty: lines after num_symbols
  };
  std::string repeated;  // just under the body's bound
  while (repeated.size() + 20 < 1024 * 1024) repeated += Hex(kBase) + "+";
  const Case cases[] = {
      {"one address over the whole body", longName, repeated, "", "HTTP/1.1 200 OK",
       "num_symbols: 1\n" + Hex(kBase) + " " + longName + "\n", 1},
      {"spellings of one address, blanks, and the query", shortName,
       Hex(kBase) + "+0X7F0000001000 7f0000001000\n" + Hex(kBase + 1) + "\t", "?addr=" + Hex(kBase + 1) + "+" +
       Hex(kBase + 2), "HTTP/1.1 200 OK",
       "num_symbols: 1\n" + Hex(kBase) + " fn\n" + Hex(kBase + 1) + " fn\n" + Hex(kBase + 2) + " fn\n", 3},
      {"words that are no address", shortName, "0x+zz+0+-", "", "HTTP/1.1 200 OK", "num_symbols: 1\n", 0},
      {"as many addresses as allowed", shortName, Addresses(kBase, app::kMaxSymbolAddresses), "", "HTTP/1.1 200 OK",
       "", app::kMaxSymbolAddresses, app::kMaxSymbolAddresses},
      {"one address more", shortName, Addresses(kBase, app::kMaxSymbolAddresses + 1), "",
       "HTTP/1.1 413 Payload Too Large", "too many addresses: at most 8192 distinct ones per request\n", 0},
      {"one more in the query", shortName, Addresses(kBase, app::kMaxSymbolAddresses), "?addr=" + Hex(kBase - 1),
       "HTTP/1.1 413 Payload Too Large", "too many addresses: at most 8192 distinct ones per request\n", 0},
      {"names beyond the answer's bound", longName, Addresses(kBase, overAnswer + 100), "",
       "HTTP/1.1 413 Payload Too Large", "symbol answer exceeds the limit of 2097152 bytes\n", overAnswer},
  };
  for (const Case& c : cases) {
    Symbols symbols(c.name_of_every_address);
    httpserver::testkit::Serving dbg(app::NewDebugServer({"mixhall"}, {}, symbols.Namer()));
    const auto [status, body] = Ask(dbg.Port(), "POST", "/debug/pprof/symbol" + c.query, c.body);
    EXPECT_EQ(status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_TRUE(body == c.answer) << c.name << ": " << body.substr(0, 300);
    } else {
      EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), static_cast<long>(c.answerLines + 1)) << c.name;
    }
    const auto calls = symbols.Calls();
    EXPECT_EQ(calls.size(), c.lookUps) << c.name;
    for (const auto& [pc, n] : calls) EXPECT_EQ(n, 1) << c.name << ": " << Hex(pc) << " looked up " << n << " times";
  }
  Symbols none("", {kBase});
  httpserver::testkit::Serving dbg(app::NewDebugServer({"mixhall"}, {}, none.Namer()));
  EXPECT_EQ(Ask(dbg.Port(), "GET", "/debug/pprof/symbol?addr=" + Hex(kBase), "").second, "num_symbols: 1\n")
      << "an address that names nothing";
}

// A client that goes while its addresses are looked up ends the look-up: the one in progress is
// the last.
TEST(DebugServer, SymbolLookUpEndsWithItsClient) {
  Symbols symbols("fn", {}, /*holdFirst=*/true);
  httpserver::Limits oneThread;
  oneThread.poolThreads = 1;
  httpserver::testkit::Serving dbg(app::NewDebugServer({"mixhall"}, oneThread, symbols.Namer()));
  {
    RawConnection gone(dbg.Port());
    const std::string body = Addresses(0x7f0000001000, 100);
    gone.Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    ASSERT_TRUE(symbols.WaitHeld());
  }
  ASSERT_TRUE(tools::testkit::Eventually([&] { return dbg.Server().OpenConnections() == 0; }));
  symbols.Release();
  // The pool's one thread takes the next request once the look-up has ended.
  EXPECT_EQ(Ask(dbg.Port(), "GET", "/debug/pprof/symbol", "").second, "num_symbols: 1\n");
  EXPECT_EQ(symbols.Calls().size(), 1u);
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
