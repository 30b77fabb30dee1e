#include "pkg/udpconnectors/refusals.h"

#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/capture_testkit.h"

namespace udpconnectors {
namespace {

using logger::testkit::CapturedLog;
using std::chrono::seconds;

struct PinnedClock {
  std::chrono::steady_clock::time_point now{};
  LogLimiter::Clock Get() {
    return [this] { return now; };
  }
};

// The counts a line gives: "not rtp 3, unknown ssrc 2" -> {{"not rtp", 3}, {"unknown ssrc", 2}}.
std::map<std::string, std::uint64_t> KindsIn(const std::string& msg) {
  std::map<std::string, std::uint64_t> out;
  for (Refusal kind : {Refusal::kForeign, Refusal::kNotRTP, Refusal::kNotChunk, Refusal::kUnknownSSRC,
                       Refusal::kVoiceActivity, Refusal::kWriter}) {
    const std::string name(RefusalName(kind));
    const std::regex count("(?:: |, )" + name + " (\\d+)");
    std::smatch m;
    if (std::regex_search(msg, m, count)) out[name] = std::stoull(m[1]);
  }
  return out;
}

TEST(RefusalTeller, FirstAtOnceThenOneLinePerIntervalWithTheCountsAndTheRestAtTheEnd) {
  CapturedLog captured;
  PinnedClock clock;
  RefusalTeller teller(captured.Log(), "datagram", seconds(10), clock.Get());
  int formatted = 0;
  auto ssrc = [&](std::uint32_t n) {
    return [&formatted, n] {
      ++formatted;
      return "get packet with unknown ssrc " + std::to_string(n) + "!";
    };
  };
  const auto notRTP = customErrors::Error::New("rtp version is not 2");

  teller.Refuse(Refusal::kUnknownSSRC, ssrc(9));
  ASSERT_EQ(captured.Messages("warn"),
            std::vector<std::string>{"refused datagram: get packet with unknown ssrc 9! (the first; the next are counted "
                                     "and told at most every 10s)"});
  // Within the interval: counted, neither told nor formatted.
  for (int i = 0; i < 500; ++i) {
    clock.now += std::chrono::milliseconds(18);
    teller.Refuse(Refusal::kNotRTP, notRTP);
    teller.Refuse(Refusal::kUnknownSSRC, ssrc(1));
    teller.Refuse(Refusal::kUnknownSSRC, ssrc(2));
  }
  EXPECT_EQ(captured.Messages("warn").size(), 1u);
  EXPECT_EQ(formatted, 1);
  clock.now += seconds(1);  // 10 s after the first line
  teller.Refuse(Refusal::kNotRTP, notRTP);
  auto lines = captured.Messages("warn");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "refused datagram: rtp version is not 2 (1501 refused in the last 10.0s: not rtp 501, unknown "
                      "ssrc 1000; 1502 in all)");
  EXPECT_EQ(teller.Count(Refusal::kUnknownSSRC), 1001u);
  EXPECT_EQ(teller.Count(Refusal::kNotRTP), 501u);
  EXPECT_EQ(teller.Total(), 1502u);

  // The interval runs from the last line, not from the first refusal after it.
  clock.now += seconds(4);
  teller.Refuse(Refusal::kForeign, [] { return std::string("from 127.0.0.2:5000"); });
  clock.now += seconds(5);
  teller.Refuse(Refusal::kForeign, [] { return std::string("from 127.0.0.2:5000"); });
  EXPECT_EQ(captured.Messages("warn").size(), 2u);
  clock.now += seconds(2);
  teller.TellRest();
  lines = captured.Messages("warn");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "refused 2 more datagrams in the last 11.0s: from another address 2; 1504 in all");
  teller.TellRest();  // nothing new
  EXPECT_EQ(captured.Messages("warn").size(), 3u);
}

TEST(RefusalTeller, TheRestOfALinkThatRefusedNothingMoreIsNotTold) {
  const struct {
    const char* name;
    int refusals;
    std::size_t lines;
  } cases[] = {{"nothing refused", 0, 0}, {"one, told at once", 1, 1}, {"two: the second is the rest", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    PinnedClock clock;
    RefusalTeller teller(captured.Log(), "message", seconds(10), clock.Get());
    for (int i = 0; i < c.refusals; ++i) teller.Refuse(Refusal::kNotChunk, customErrors::Error::New("nill msg"));
    teller.TellRest();
    EXPECT_EQ(captured.Messages("warn").size(), c.lines);
    if (c.refusals == 2) {
      EXPECT_EQ(captured.Messages("warn").back(), "refused 1 more message in the last 0.0s: not a chunk 1; 2 in all");
    }
  }
}

TEST(RefusalTeller, ADiscardingLoggerFormatsNothing) {
  PinnedClock clock;
  RefusalTeller teller(logger::Sugared(), "datagram", seconds(10), clock.Get());
  int formatted = 0;
  for (int i = 0; i < 3; ++i) {
    teller.Refuse(Refusal::kUnknownSSRC, [&] {
      ++formatted;
      return std::string("x");
    });
    clock.now += seconds(11);
  }
  teller.TellRest();
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(teller.Count(Refusal::kUnknownSSRC), 3u);
}

// Whatever the timing, every refusal is told exactly once: the first by its line, the others in
// the counts of the lines after it, kind by kind.
TEST(RefusalTeller, LinesAddUpToTheTotals) {
  CapturedLog captured;
  PinnedClock clock;
  RefusalTeller teller(captured.Log(), "datagram", seconds(10), clock.Get());
  std::mt19937 rng(5);
  std::map<std::string, std::uint64_t> told;
  for (int i = 0; i < 20000; ++i) {
    clock.now += std::chrono::milliseconds(rng() % 20);
    const auto kind = static_cast<Refusal>(rng() % kRefusalKinds);
    if (i == 0) told[std::string(RefusalName(kind))] = 1;
    teller.Refuse(kind, [] { return std::string("x"); });
  }
  teller.TellRest();
  const auto lines = captured.Messages("warn");
  ASSERT_GT(lines.size(), 3u);
  ASSERT_LT(lines.size(), 30u);  // 20000 refusals over about 200 s
  for (std::size_t i = 1; i < lines.size(); ++i)
    for (const auto& [kind, n] : KindsIn(lines[i])) told[kind] += n;
  for (std::size_t k = 0; k < kRefusalKinds; ++k) {
    const auto kind = static_cast<Refusal>(k);
    EXPECT_EQ(told[std::string(RefusalName(kind))], teller.Count(kind)) << RefusalName(kind);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines.back(), m, std::regex(R"((\d+) in all$)")));
  EXPECT_EQ(std::stoull(m[1]), 20000u);
}

}  // namespace
}  // namespace udpconnectors
