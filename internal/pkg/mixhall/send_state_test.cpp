/*
 * Checks SendState's header bookkeeping tick by tick. KeepaliveCheck hands out a keepalive header
 * once 20 frame steps of timestamp have passed since the last header. CountedHeader numbers each
 * header it gives and marks the first one after silence. AdvanceTimestamp moves the template on by
 * one frame step. The tests also pin how the 16-bit sequence number and the 32-bit timestamp wrap,
 * including a keepalive interval that crosses the timestamp wrap.
 */
#include "internal/pkg/mixhall/send_state.h"

#include <gtest/gtest.h>

namespace mixhall {
namespace {

TEST(SendState, SilentOpusListenerGetsKeepaliveEvery400ms) {
  SendState s(111, 42, 960);
  std::vector<int> keepaliveTicks;
  for (int tick = 1; tick <= 61; ++tick) {
    rtp::Header h;
    if (s.KeepaliveCheck(h)) {
      keepaliveTicks.push_back(tick);
      EXPECT_FALSE(h.Marker);
      EXPECT_EQ(h.SSRC, 42u);
      EXPECT_EQ(h.PayloadType, 111);
      EXPECT_EQ(h.Timestamp, static_cast<std::uint32_t>((tick - 1) * 960));
    }
    s.AdvanceTimestamp();
  }
  // Tick 1 sees timestamp 0, so 20 steps of 960 (19200) first fall due at tick 21, then at 41 and
  // 61. Each keepalive moves the template's sequence number on by one, hence 3.
  EXPECT_EQ(keepaliveTicks, (std::vector<int>{21, 41, 61}));
  EXPECT_EQ(s.Template().SequenceNumber, 3);
}

TEST(SendState, FirstAudioAfterSilenceStartsTalkspurt) {
  SendState s(111, 1, 960);
  rtp::Header h;
  EXPECT_FALSE(s.KeepaliveCheck(h));
  s.AdvanceTimestamp();
  const rtp::Header first = s.CountedHeader();
  EXPECT_TRUE(first.Marker);
  EXPECT_EQ(first.SequenceNumber, 1);
  EXPECT_EQ(first.Timestamp, 960u);
  const rtp::Header second = s.CountedHeader();
  EXPECT_FALSE(second.Marker);
  EXPECT_EQ(second.SequenceNumber, 2);
}

TEST(SendState, CountersWrap) {
  SendState s(9, 1, 160);
  s.SetCounters(65535, 0xFFFFFF60u);
  rtp::Header h = s.CountedHeader();
  EXPECT_EQ(h.SequenceNumber, 0);
  s.AdvanceTimestamp();
  EXPECT_EQ(s.Template().Timestamp, 0u);
}

TEST(SendState, KeepaliveRhythmSurvivesTimestampWrap) {
  SendState s(111, 1, 960);
  // 19 ticks before the 32-bit wrap, with the last keepalive 1 tick ago.
  const std::uint32_t start = 0u - 19 * 960;
  s.SetCounters(10, start - 960);
  (void)s.CountedHeader();  // last sent = start - 960
  rtp::Header h;
  s.AdvanceTimestamp();     // template = start
  int ticksUntilKeepalive = 0;
  for (int i = 1; i <= 40; ++i) {
    if (s.KeepaliveCheck(h)) {
      ticksUntilKeepalive = i;
      break;
    }
    s.AdvanceTimestamp();
  }
  EXPECT_EQ(ticksUntilKeepalive, 20);  // 20 x 960 after the last header, across the wrap
  EXPECT_EQ(h.Timestamp, start - 960 + 19200);
}

}  // namespace
}  // namespace mixhall
