/*
 * Tests the request and event traces through what their rendered pages say, not through their
 * internals. Each test builds its own trace::Requests or trace::Events, records calls or events,
 * then checks the text of Page(). Section cuts one method's or family's block out of a page,
 * Matches applies a regex anywhere in it, and Occurrences counts lines of one kind. Between them
 * the tests cover the per-method counters, the bounded rings and their newest-first order,
 * failures kept apart, abandoned and moved calls, calls in flight across threads, and Clip's cut
 * at a character boundary.
 */
#include "tools/pkg/trace/trace.h"

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;
using testing::Not;

// The lines of page from the one that starts with heading up to the next method or family.
std::string Section(const std::string& page, const std::string& heading) {
  // The heading must open a line and be followed by a colon, so "/m" does not match inside "/m2"
  // or in the middle of a request text; with no such line the result is empty.
  const auto at = page.find("\n" + heading + ":");
  if (at == std::string::npos) return {};
  // A block runs to the next blank line, or to the end of the page when no blank line follows.
  const auto end = page.find("\n\n", at + 1);
  return page.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// regex_search rather than regex_match, so the pattern may match anywhere in the section.
MATCHER_P(Matches, pattern, "matches " + std::string(pattern)) { return std::regex_search(arg, std::regex(pattern)); }

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one byte after each hit, so overlapping occurrences are counted too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TraceRequests, InFlightThenSucceededOrFailedApart) {
  trace::Requests requests;
  auto launch = requests.Start("/proto.MixHall/LaunchEvent", R"(EventID:"ev-1")");
  // busy is never finished; it stays in flight for the whole test and is finished as abandoned
  // when it is destroyed at the end.
  auto busy = requests.Start("/proto.MixHall/ConnectSFUPC", R"(EventID:"ev-1" SDP:"offer")");
  std::string page = Section(requests.Page(), "/proto.MixHall/LaunchEvent");
  EXPECT_THAT(page, HasSubstr("0 served, 0 failed, 1 in flight"));
  EXPECT_THAT(page, HasSubstr("in flight:\n"));
  EXPECT_THAT(page, HasSubstr(R"(ms so far  request='EventID:"ev-1"')"));

  launch.Finish(false, "OK");
  auto again = requests.Start("/proto.MixHall/LaunchEvent", R"(EventID:"ev-1")");
  again.Finish(true, "AlreadyExists: event already exist");
  page = Section(requests.Page(), "/proto.MixHall/LaunchEvent");
  // Failed calls count as served as well: one success plus one failure gives 2 served, 1 failed.
  EXPECT_THAT(page, HasSubstr("2 served, 1 failed, 0 in flight"));
  EXPECT_THAT(page, Not(HasSubstr("in flight:")));
  EXPECT_THAT(page, Matches(R"(succeeded:\n    \S+  [0-9.]+ ms  OK  request='EventID:"ev-1"'\n)"));
  EXPECT_THAT(page, Matches(
                        R"(failed:\n    \S+  [0-9.]+ ms  AlreadyExists: event already exist  request='EventID:"ev-1"')"));
  EXPECT_THAT(Section(requests.Page(), "/proto.MixHall/ConnectSFUPC"), HasSubstr("1 in flight"));
}

TEST(TraceRequests, RingsAreBoundedAndSuccessesNeverPushOutFailures) {
  trace::Requests requests;
  requests.Start("/m", "failure-0").Finish(true, "Internal: boom");
  // 1 failure, then 15 successes: only the newest 10 stay, call-5 to call-14, while the failure
  // keeps its own ring.
  for (int i = 0; i < static_cast<int>(trace::kRecentCalls) + 5; ++i)
    requests.Start("/m", "call-" + std::to_string(i) + ";").Finish(false, "OK");
  const std::string page = requests.Page();
  EXPECT_THAT(page, HasSubstr("16 served, 1 failed"));
  EXPECT_EQ(Occurrences(page, " OK "), trace::kRecentCalls);
  // The trailing semicolon keeps "call-4" from matching inside "call-14".
  EXPECT_THAT(page, Not(HasSubstr("call-4;"))) << "the oldest successes are gone";
  EXPECT_THAT(page, HasSubstr("call-5;"));
  EXPECT_THAT(page, HasSubstr("call-14;"));
  EXPECT_THAT(page, HasSubstr("request='failure-0'"));
  EXPECT_LT(page.find("call-14;"), page.find("call-5;")) << "newest first";
}

TEST(TraceRequests, CallDroppedUnfinishedIsAFailureAndMovedCallsFinishOnce) {
  trace::Requests requests;
  { auto dropped = requests.Start("/m", "dropped"); }
  {
    // Moving the call leaves first empty, so its Finish afterwards must change nothing.
    auto first = requests.Start("/m", "moved");
    trace::Requests::Call second = std::move(first);
    second.Finish(false, "OK");
    first.Finish(true, "must not count");
  }
  const std::string page = requests.Page();
  // Two calls were started: "dropped" counts as the one failure, and "moved" as a success, counted
  // once.
  EXPECT_THAT(page, HasSubstr("2 served, 1 failed, 0 in flight"));
  EXPECT_THAT(page, HasSubstr("abandoned  request='dropped'"));
  EXPECT_THAT(page, Not(HasSubstr("must not count")));
}

// A call in flight holds nothing: other calls of the same method start and end, and the page
// renders, while it is still open (each on another thread, with a generous bound).
TEST(TraceRequests, CallInFlightBlocksNoOtherCallNorThePage) {
  trace::Requests requests;
  auto open = requests.Start("/proto.MixHall/ConnectSFUPC", "open");
  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) requests.Start("/proto.MixHall/ConnectSFUPC", "other").Finish(false, "OK");
    return requests.Page();
  });
  // If an open call held a lock, the other thread would block here; ASSERT stops the test before
  // get() could wait forever on it.
  ASSERT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(others.get(), HasSubstr("100 served, 0 failed, 1 in flight"));
  open.Finish(false, "OK");
}

TEST(TraceClip, LongTextsAreCutAtACharacterWithTheirLength) {
  EXPECT_EQ(trace::Clip("short", 10), "short");
  // 13 bytes cut to 10: the first 10 bytes, then the full length.
  EXPECT_EQ(trace::Clip("0123456789abc", 10), "0123456789... (13 bytes)");
  // "é" is two bytes; a cut inside it backs off to before it.
  EXPECT_EQ(trace::Clip("abcdefghi\xc3\xa9xyz", 10), "abcdefghi... (14 bytes)");
  // With the default max, 5000 bytes keep kMaxText bytes plus the suffix.
  EXPECT_EQ(trace::Clip(std::string(5000, 'x')).size(), trace::kMaxText + std::string("... (5000 bytes)").size());
}

TEST(TraceEvents, FamiliesKeepTheirRecentEventsAndFailuresApart) {
  trace::Events events;
  events.Add("hub", "event ev-1: hub started");
  events.Add("hub", "event ev-1: panic in mixing loop: boom", true);
  // 103 link events into a ring of 100: sfu-0 to sfu-2 drop out and sfu-3 is the oldest kept.
  for (int i = 0; i < static_cast<int>(trace::kRecentEvents) + 3; ++i)
    events.Add("link", "event ev-1: link sfu-" + std::to_string(i) + "; added");
  events.Add("record", "event ev-1: mix record started");
  const std::string page = events.Page();

  const std::string hub = Section(page, "hub");
  EXPECT_THAT(hub, HasSubstr("2 events, 1 failed"));
  // A failure sits in the failed ring and also in the recent ring, both times prefixed "failed: ".
  EXPECT_THAT(hub, Matches(R"(failed:\n    \S+  failed: event ev-1: panic in mixing loop: boom\n)"));
  EXPECT_THAT(hub, Matches(R"(recent:\n    \S+  failed: event ev-1: panic in mixing loop: boom\n)"
                                          R"(    \S+  event ev-1: hub started)"));

  const std::string link = Section(page, "link");
  EXPECT_THAT(link, HasSubstr("103 events, 0 failed"));
  EXPECT_EQ(Occurrences(link, "; added"), trace::kRecentEvents);
  EXPECT_THAT(link, Not(HasSubstr("sfu-2;")));
  EXPECT_THAT(link, HasSubstr("sfu-3;"));
  EXPECT_THAT(Section(page, "record"), HasSubstr("mix record started"));
}

}  // namespace
