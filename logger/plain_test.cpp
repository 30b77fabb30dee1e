/*
 * Captures two lines through SetPlainSink, checks the date-and-time prefix and that each line ends
 * in exactly one break, then restores standard error.
 */
#include "logger/plain.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PlainLog, DateTimePrefixAndOneLineBreak) {
  std::vector<std::string> lines;
  logger::SetPlainSink([&](std::string_view l) { lines.emplace_back(l); });
  logger::PlainLog("Config error: x");
  logger::PlainLogf("error reregister service!! err={} \n", "boom");
  logger::SetPlainSink({});
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  // substr(20) skips the 19-character date and time plus its trailing space.
  EXPECT_EQ(lines[0].substr(20), "Config error: x\n");
  EXPECT_EQ(lines[1].substr(20), "error reregister service!! err=boom \n");
}

}  // namespace
