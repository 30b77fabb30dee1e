/*
 * Exercises the structured logger through a capture helper that collects finished lines under a
 * fixed clock. It checks JSON key order and values, the caller field, when a stack trace is
 * attached, escaping, level parsing and filtering, build errors, timestamps in several zones, the
 * console layout, the discarding default handle, whole lines under concurrent writes, and Fatal's
 * exit status. Most tests build a config from BaseConfig, log through cap.Log(), then read
 * cap.Lines() or cap.Parsed(). Tests that format local time pin TZ with ScopedTZ.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/errors.h"
#include "logger/capture_testkit.h"

namespace {

using json = nlohmann::ordered_json;
using std::chrono::system_clock;
using logger::testkit::CapturedLog;
using testing::HasSubstr;

// Sets TZ for the lifetime of the object so local-time formatting is reproducible.
class ScopedTZ {
 public:
  // Notes whether TZ was set, and to what, before overwriting it, so the destructor can restore
  // exactly that state; tzset makes the new zone apply to the local-time conversions that follow.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the earlier TZ, or removes it when there was none, so later tests see the zone they
  // started with.
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// 2023-11-14T22:13:20Z plus the given nanoseconds.
system_clock::time_point At(std::int64_t nanos) {
  // The sum is taken in nanoseconds and then cast to the clock's duration; duration_cast truncates
  // toward zero, which is exact only when the clock counts nanoseconds.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(1700000000) + std::chrono::nanoseconds(nanos)));
}

// Debug level lets every line through unless a test raises it, and JSON lets Parsed() read the
// lines back.
logger::Config BaseConfig() {
  logger::Config c;
  c.NodeID = "node-1";
  c.ServiceName = "mixhall";
  c.ServiceVersion = "1.2.3";
  c.Level = "debug";
  c.Encoding = "json";
  return c;
}

// A captured logger whose clock stands at At(123456000).
CapturedLog Capture(const logger::Config& cfg) {
  logger::Options opts;
  // Every line gets the same time: 123456000 ns past the base second, which the logger writes as
  // the fraction .123456 because trailing zeros are dropped.
  opts.clock = [] { return At(123456000); };
  return CapturedLog(cfg, std::move(opts));
}

// ordered_json keeps keys in the order they were written, which is what lets the tests compare key
// order.
std::vector<std::string> Keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(LoggerJSON, KeysComeInFixedOrderWithBaseThenAddedThenCallFields) {
  ScopedTZ tz("UTC0");
  const auto cap = Capture(BaseConfig());
  // Two Named calls join to "hall.user". The With fields follow the fixed node_id, service and
  // version keys and come before each call's own fields.
  auto log = cap.Log().Named("hall").Named("user").With({{"event", "e1"}, {"n", 7}});
  log.Info("joined", {{"speaker", "s1"}});
  log.Error("broken", {{"code", 2}});

  auto lines = cap.Parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(Keys(lines[0]), testing::ElementsAre("level", "timestamp", "logger", "caller", "msg", "node_id",
                                                   "service", "version", "event", "n", "speaker"));
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["timestamp"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(lines[0]["logger"], "hall.user");
  EXPECT_EQ(lines[0]["msg"], "joined");
  EXPECT_EQ(lines[0]["node_id"], "node-1");
  EXPECT_EQ(lines[0]["service"], "mixhall");
  EXPECT_EQ(lines[0]["version"], "1.2.3");
  EXPECT_EQ(lines[0]["n"], 7);
  // The Error line carries everything the Info line has, plus stacktrace as its last key.
  EXPECT_THAT(Keys(lines[1]), testing::ElementsAre("level", "timestamp", "logger", "caller", "msg", "node_id",
                                                   "service", "version", "event", "n", "code", "stacktrace"));
  EXPECT_EQ(lines[1]["level"], "error");
  // Each captured line must contain exactly one line break, the terminating one.
  for (const auto& s : cap.Lines()) EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1) << s;
}

TEST(LoggerJSON, RootLoggerHasNoLoggerKeyAndChildrenDoNotLeakIntoParent) {
  const auto cap = Capture(BaseConfig());
  auto root = cap.Log();
  // The child is built and dropped. Named and With return new handles, so the root must still log
  // with no logger key and no k field.
  auto child = root.Named("a").With({{"k", "v"}});
  (void)child;
  root.Info("plain");
  auto lines = cap.Parsed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("logger"));
  EXPECT_FALSE(lines[0].contains("k"));
}

TEST(LoggerJSON, CallerIsFolderFileAndLineOfTheCallSite) {
  const auto cap = Capture(BaseConfig());
  auto log = cap.Log();
  // __LINE__ + 1 names the next line, where Info's defaulted source_location is taken.
  const int line = __LINE__ + 1;
  log.Info("here");
  log.Infof("formatted {} and {}", 3, "x");
  // FormatAt's consteval constructor takes the location at the call site, so the f-variants report
  // the caller's line rather than a line inside the logger.
  const int fline = __LINE__ - 1;
  auto lines = cap.Parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["caller"], fmt::format("logger/logger_test.cpp:{}", line));
  EXPECT_EQ(lines[1]["caller"], fmt::format("logger/logger_test.cpp:{}", fline));
  EXPECT_EQ(lines[1]["msg"], "formatted 3 and x");

  auto cfg = BaseConfig();
  // With DisableCaller set, the caller key is left out entirely rather than written empty.
  cfg.DisableCaller = true;
  const auto cap2 = Capture(cfg);
  cap2.Log().Info("no caller");
  EXPECT_FALSE(cap2.Parsed()[0].contains("caller"));
}

TEST(LoggerJSON, StackTraceFromErrorOrFromWarnInDevelopmentUnlessDisabled) {
  struct Case {
    const char* name;
    bool development, disable;
    logger::Level level;
    bool want;
  };
  // A trace is attached from Error upward in production and from Warn upward in Development, never
  // to Info, and DisableStacktrace overrides both modes.
  const Case cases[] = {
      {"info never", false, false, logger::Level::Info, false},
      {"warn in production", false, false, logger::Level::Warn, false},
      {"error in production", false, false, logger::Level::Error, true},
      {"warn in development", true, false, logger::Level::Warn, true},
      {"info in development", true, false, logger::Level::Info, false},
      {"error but disabled", false, true, logger::Level::Error, false},
      {"dpanic but disabled in development", true, true, logger::Level::DPanic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseConfig();
    cfg.Development = c.development;
    cfg.DisableStacktrace = c.disable;
    const auto cap = Capture(cfg);
    cap.Log().Log(c.level, "m", {{"f", 1}}, std::source_location::current());
    auto lines = cap.Parsed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].contains("stacktrace"), c.want);
    if (c.want) {
      EXPECT_EQ(Keys(lines[0]).back(), "stacktrace");
      const std::string st = lines[0]["stacktrace"];
      // Starts at the caller, not inside the logger.
      EXPECT_THAT(st.substr(0, st.find('\n')), HasSubstr("TestBody"));
      // Each frame's location sits on its own line, indented by a tab, after the function name.
      EXPECT_THAT(st, HasSubstr("\n\t"));
    }
  }
}

TEST(LoggerJSON, ValuesOfEveryFieldKind) {
  const auto cap = Capture(BaseConfig());
  auto err = customErrors::Wrap(customErrors::ErrEventDone, "stop");
  cap.Log()
      .Info("v", {{"b", true},
                  {"i", -5},
                  {"u", std::uint64_t{18446744073709551615ull}},
                  {"f", 0.5},
                  {"big", 1e20},
                  {"nan", std::nan("")},
                  {"d", std::chrono::milliseconds(1500)},
                  {"err", err},
                  {"s", std::string("text")}});
  ASSERT_EQ(cap.Lines().size(), 1u);
  const std::string raw = cap.Lines()[0];
  // The raw text is compared because the spelling matters. The uint64 maximum stays unsigned, 1e20
  // is written as plain digits, NaN becomes the string "NaN", 1500 ms becomes 1.5 (seconds), and
  // an error field holds its Text().
  EXPECT_THAT(raw, HasSubstr(R"("b":true,"i":-5,"u":18446744073709551615,"f":0.5,"big":100000000000000000000,)"
                             R"("nan":"NaN","d":1.5,"err":"stop: event done","s":"text")"));
  EXPECT_NO_THROW(json::parse(raw));
}

TEST(LoggerJSON, EscapesAndNeverEmitsInvalidUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the JSON string body as written
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"line breaks and tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"other control byte", std::string("x\x01y\0z", 5), R"(x\u0001y\u0000z)"},
      {"valid multibyte kept", "µs €", "µs €"},
      {"lone continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"truncated sequence", "a\xE2\x82", R"(a\ufffd\ufffd)"},
      {"overlong slash", "\xC0\xAF", R"(\ufffd\ufffd)"},
      {"surrogate half", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cap = Capture(BaseConfig());
    // The same text is used as the logger name, the message, a key and a value, so each of these
    // paths goes through the escaper.
    cap.Log().Named(c.in).Info(c.in, {{c.in, c.in}});
    ASSERT_EQ(cap.Lines().size(), 1u);
    const std::string raw = cap.Lines()[0];
    EXPECT_THAT(raw, HasSubstr("\"msg\":\"" + c.want + "\""));
    EXPECT_THAT(raw, HasSubstr("\"logger\":\"" + c.want + "\""));
    EXPECT_THAT(raw, HasSubstr("\"" + c.want + "\":\"" + c.want + "\""));
    EXPECT_NO_THROW(json::parse(raw));
  }
}

TEST(LoggerLevel, ParsesAnyCaseAndEmptyAsInfo) {
  struct Case {
    const char* text;
    bool ok;
    logger::Level want;
  };
  // Letter case is ignored and the empty text means Info, but aliases such as "warning" and
  // surrounding spaces are rejected.
  const Case cases[] = {
      {"", true, logger::Level::Info},         {"debug", true, logger::Level::Debug},
      {"INFO", true, logger::Level::Info},     {"WARN", true, logger::Level::Warn},
      {"Warn", true, logger::Level::Warn},     {"error", true, logger::Level::Error},
      {"DPanic", true, logger::Level::DPanic}, {"panic", true, logger::Level::Panic},
      {"fatal", true, logger::Level::Fatal},   {"verbose", false, {}},
      {"warning", false, {}},                  {" info", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = logger::ParseLevel(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(LoggerLevel, LowestLevelFiltersLines) {
  auto cfg = BaseConfig();
  cfg.Level = "WARN";
  const auto cap = Capture(cfg);
  auto log = cap.Log();
  EXPECT_FALSE(log.Enabled(logger::Level::Info));
  EXPECT_TRUE(log.Enabled(logger::Level::Warn));
  log.Debug("d");
  // Infof is dropped before its arguments are formatted, since Format checks Enabled first; Errorf
  // passes the threshold and is formatted.
  log.Infof("i {}", 1);
  log.Warn("w");
  log.Errorf("e {}", 2);
  auto lines = cap.Parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[1]["msg"], "e 2");
}

TEST(LoggerBuild, FailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    const char* level;
    const char* encoding;
    const char* want;
  };
  // Each failure names its stage after the "[logger]" prefix and quotes the offending text.
  const Case cases[] = {
      {"unknown level", "verbose", "json",
       "[logger] failed to parse log level: unrecognized level: \"verbose\""},
      {"unknown encoding", "info", "xml", "[logger] failed to build logger: no encoder registered for name \"xml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseConfig();
    cfg.Level = c.level;
    cfg.Encoding = c.encoding;
    auto r = logger::NewLogger(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  for (const char* enc : {"json", "console"}) {
    auto cfg = BaseConfig();
    cfg.Encoding = enc;
    EXPECT_TRUE(logger::NewLogger(cfg).ok()) << enc;
  }
  // LOG_ENCODING present but empty reaches the logger as no name at all.
  auto cfg = BaseConfig();
  cfg.Encoding = "";
  auto r = logger::NewLogger(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "[logger] failed to build logger: no encoder registered for name \"\"");
}

TEST(LoggerTimestamp, RFC3339NanoInLocalTime) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    const char* want;
  };
  // The -1 ns case crosses back into the previous second and keeps nine digits. In POSIX notation
  // EAST-3 lies three hours east, giving +03:00, and WEST+5:30 gives -05:30. A zero fraction drops
  // the dot entirely.
  const Case cases[] = {
      {"UTC0", 0, "2023-11-14T22:13:20Z"},
      {"UTC0", 500000000, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 1, "2023-11-14T22:13:20.000000001Z"},
      {"UTC0", 999999999, "2023-11-14T22:13:20.999999999Z"},
      {"UTC0", -1, "2023-11-14T22:13:19.999999999Z"},
      {"EAST-3", 120000000, "2023-11-15T01:13:20.12+03:00"},
      {"WEST+5:30", 0, "2023-11-14T16:43:20-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(logger::FormatTimestamp(At(c.nanos)), c.want);
  }
  ScopedTZ tz("UTC0");
  EXPECT_EQ(logger::FormatTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST(LoggerConsole, TabSeparatedHeadThenFieldsThenStack) {
  ScopedTZ tz("UTC0");
  auto cfg = BaseConfig();
  cfg.Encoding = "console";
  const auto cap = Capture(cfg);
  auto log = cap.Log().Named("hall").With({{"event", "e1"}});
  const int line = __LINE__ + 1;
  log.Info("tab\tin msg", {{"n", 1}});
  log.Error("bad");
  ASSERT_EQ(cap.Lines().size(), 2u);
  // Timestamp, level, logger name, caller and message are separated by tabs, and a tab inside the
  // message is escaped as \t. The fields follow as an object using ": " and ", " separators; {{
  // and }} are fmt's literal braces.
  EXPECT_EQ(cap.Lines()[0], fmt::format("2023-11-14T22:13:20.123456Z\tinfo\thall\tlogger/logger_test.cpp:{}\t"
                                      "tab\\tin msg\t{{\"node_id\": \"node-1\", \"service\": \"mixhall\", "
                                      "\"version\": \"1.2.3\", \"event\": \"e1\", \"n\": 1}}\n",
                                      line));
  const std::string err = cap.Lines()[1];
  EXPECT_THAT(err, HasSubstr("\terror\thall\t"));
  EXPECT_THAT(err, HasSubstr("\"event\": \"e1\"}\n"));  // stack follows the fields on its own lines
  EXPECT_THAT(err, HasSubstr("TestBody"));
}

TEST(LoggerSugared, DefaultHandleDiscardsEverything) {
  // A default-constructed handle has no core, so Enabled is false even for Error, and neither its
  // children nor its f-variants write anything.
  logger::Sugared none;
  EXPECT_FALSE(none.Enabled(logger::Level::Error));
  none.Named("x").With({{"k", 1}}).Error("dropped");
  none.Infof("dropped {}", 1);
}

// Threads writing through the real standard-error sink: every line must come out whole. The
// sink is a pipe and each line is longer than the pipe holds, so every line takes several
// writes, and without the logger's own ordering other threads' writes would land between them.
TEST(LoggerConcurrency, LinesFromManyThreadsNeverInterleave) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Standard error is pointed at a pipe, and a reader thread drains it while the writers run;
  // otherwise the writers would block once the pipe filled.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipeFds[1], STDERR_FILENO), 0);
  // After this close, descriptor 2 holds the only write end, so restoring standard error later
  // ends the reader's loop.
  close(pipeFds[1]);
  std::string received;
  std::thread reader([&] {
    char buf[16384];
    for (;;) {
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) return;  // every write end closed
      received.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int kThreads = 8, kLines = 12;
  {
    // The block joins every writer before standard error is restored, so no line can arrive after
    // the reader stops.
    auto r = logger::NewLogger(BaseConfig());
    ASSERT_TRUE(r.ok());
    auto log = r->ZapLogger();
    const std::string big(96 * 1024, 'x');  // above the pipe's 64 KiB
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // Each thread logs through its own named child copied from the shared root.
        auto l = log.Named(fmt::format("t{}", t));
        for (int i = 0; i < kLines; ++i) l.Info(big, {{"i", i}});
      });
    }
    for (auto& t : ts) t.join();
  }
  dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
  close(saved);
  reader.join();
  close(pipeFds[0]);

  std::istringstream in(received);
  std::string line;
  int count = 0, malformed = 0;
  // A line broken by another thread's write would fail to parse, or would change the line count.
  while (std::getline(in, line)) {
    ++count;
    if (!json::accept(line)) ++malformed;
  }
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerFatalDeathTest, WritesTheLineThenExitsWithOne) {
  // The threadsafe style runs the child by re-executing the test binary, so a child that exits
  // cannot disturb the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cfg = BaseConfig();
  EXPECT_EXIT(
      {
        auto r = logger::NewLogger(cfg);
        r->ZapLogger().Named("app").Fatalf("can't start {}", "logger");
      },
      testing::ExitedWithCode(1), R"(\{"level":"fatal".*"logger":"app".*"msg":"can't start logger")");
  // Fatal with fields, and Log at Level::Fatal, must also write their line and exit with status 1.
  EXPECT_EXIT({ logger::NewLogger(cfg)->ZapLogger().Fatal("direct", {{"k", 1}}); }, testing::ExitedWithCode(1),
              R"("msg":"direct".*"k":1)");
  EXPECT_EXIT({ logger::NewLogger(cfg)->ZapLogger().Log(logger::Level::Fatal, "by level"); },
              testing::ExitedWithCode(1), R"("level":"fatal".*"msg":"by level")");
}

}  // namespace
