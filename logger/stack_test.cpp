// Stack traces of log lines: what they show and what they cost a process that logs errors
// from many short-lived threads (as the served calls' threads are).
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/stack.h"

namespace {

using testing::HasSubstr;

// Resident memory of the process in bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A JSON logger whose lines are only counted (kept lines would weigh on the measurement);
// the first line is kept for a look at its stack.
struct CountingLog {
  std::atomic<int> lines{0};
  std::string first;
  logger::Sugared log;

  CountingLog() {
    logger::Config cfg;
    cfg.Encoding = "json";
    logger::Options opts;
    opts.sink = [this](std::string_view line) {
      if (lines.fetch_add(1) == 0) first = std::string(line);
    };
    log = logger::NewLogger(cfg, std::move(opts))->ZapLogger();
  }
};

[[gnu::noinline]] void LogFromWorker(const logger::Sugared& log, int n) {
  for (int i = 0; i < n; ++i) log.Error("decode offer", {{"i", i}});
}

TEST(LoggerStack, ErrorLinesFromShortLivedThreadsKeepNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's quarantine keeps freed memory resident";
#endif
  CountingLog c;
  // The symboliser's one-time reading of the binary is allowed before the measurement.
  LogFromWorker(c.log, 1);
  std::thread([&] { LogFromWorker(c.log, 1); }).join();

  constexpr int kThreads = 100, kLinesEach = 10, kAtOnce = 10;
  const long before = ResidentBytes();
  for (int started = 0; started < kThreads; started += kAtOnce) {
    std::vector<std::thread> batch;
    for (int i = 0; i < kAtOnce; ++i) batch.emplace_back([&] { LogFromWorker(c.log, kLinesEach); });
    for (auto& t : batch) t.join();
  }
  const long grown = ResidentBytes() - before;

  EXPECT_EQ(c.lines.load(), 2 + kThreads * kLinesEach);
  EXPECT_THAT(c.first, HasSubstr("\"stacktrace\":\"")) << "every line measured carries its stack";
  EXPECT_THAT(c.first, HasSubstr("LogFromWorker"));
  EXPECT_LT(grown, 5L << 20) << "resident memory grew by " << (grown >> 10) << " KiB";
}

// Addresses without a name are cached too; however many a process meets, the cache keeps a
// bounded number (the names of addresses still in use are found again after a clear).
TEST(LoggerStack, NameCacheIsBounded) {
  std::vector<void*> pcs(logger::stack::kMaxFrames);
  for (std::uintptr_t base = 0x1000; base < 0x1000 + 3 * 4096 * 16; base += pcs.size() * 16) {
    for (std::size_t i = 0; i < pcs.size(); ++i) pcs[i] = reinterpret_cast<void*>(base + i * 16);
    const std::string text = logger::stack::Render(pcs.data(), static_cast<int>(pcs.size()), false);
    ASSERT_THAT(text, HasSubstr("??\n\t0x"));
    ASSERT_LE(logger::stack::CachedAddresses(), 4096u);
  }
  EXPECT_GT(logger::stack::CachedAddresses(), 0u);
}

}  // namespace
