// Test support: a real logger whose lines are kept in memory, for tests of what gets logged.
// The lines may come from any thread; every accessor takes a copy under the lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace logger::testkit {

class CapturedLog {
 public:
  // Everything from debug up, as JSON lines.
  static Config DebugConfig() {
    Config c;
    c.Level = "debug";
    c.Encoding = "json";
    return c;
  }

  // opts.sink is replaced by the capture; a failed construction is a test failure and leaves a
  // logger that discards everything.
  explicit CapturedLog(const Config& cfg = DebugConfig(), Options opts = {}) {
    opts.sink = [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    };
    auto made = NewLogger(cfg, std::move(opts));
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (made.ok()) log_ = made->ZapLogger();
  }

  const Sugared& Log() const { return log_; }

  // The lines as written, line breaks included.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  // Each line parsed as JSON, keys in the order written.
  std::vector<nlohmann::ordered_json> Parsed() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : Lines()) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // The "msg" of every JSON line at level, in order.
  std::vector<std::string> Messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& l : Parsed())
      if (l.value("level", "") == level) out.push_back(l.value("msg", ""));
    return out;
  }
  // How many lines contain text.
  std::size_t Count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  // Shared with the sink, which the logger (and loggers derived from it) may outlive us with.
  struct Store {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Store> lines_ = std::make_shared<Store>();
  Sugared log_;
};

}  // namespace logger::testkit
