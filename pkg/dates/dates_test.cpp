/*
 * Checks that FormDateTime drops only the sub-second part of a time point, using a table of named
 * cases that cover a fraction, a whole second, the last nanosecond of a day and a fraction before
 * the epoch; each input is first cast to system_clock's tick and then compared with the expected
 * whole second.
 */
#include "pkg/dates/dates.h"

#include <gtest/gtest.h>

namespace dates {
namespace {

using namespace std::chrono;

TEST(FormDateTime, DropsOnlyTheFractionOfASecond) {
  struct Case {
    const char* name;
    sys_time<nanoseconds> in;
    sys_seconds want;
  };
  const sys_days day = 2024y / March / 5;
  const Case cases[] = {
      {"10:15:30.999 keeps its second", day + 10h + 15min + 30s + 999ms, day + 10h + 15min + 30s},
      {"a whole second is unchanged", day + 10h + 15min + 30s, day + 10h + 15min + 30s},
      {"one nanosecond before midnight stays on its day", day + 24h - 1ns, day + 23h + 59min + 59s},
      {"before the epoch rounds down, not toward zero", sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms,
       sys_days{1969y / December / 31} + 23h + 59min + 59s},
  };
  for (const auto& tc : cases) {
    // A failure reports the case's name.
    SCOPED_TRACE(tc.name);
    auto in = time_point_cast<system_clock::duration>(tc.in);
    EXPECT_EQ(FormDateTime(in), tc.want);
  }
}

}  // namespace
}  // namespace dates
