/*
 * Calls the native entry points directly. The tests cover refusals without a handle or without
 * outputs, handles left alone on failed init and cleared on destroy, the two-channel copy of the
 * mono frame, and what an empty payload does. Handles come from Make on a ManualClock, so time
 * moves only when a test advances it. One test reaches into NativeNetEq to switch NACK on and read
 * the library's missing list.
 */
#include "pkg/neteq/neteq_native.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pkg/neteq/manual_clock.h"
#include "pkg/neteq/native_state.h"
#include "pkg/neteq/test_codecs.h"

namespace neteq {
namespace {

// Make uses muted state on, room for 50 packets and a 500 ms max delay; a failed init is recorded,
// and the handle comes back still null.
NetEqHandle Make(const testkit::CodecCase& c, ManualClock* clock) {
  NetEqHandle h = nullptr;
  EXPECT_EQ(init_neteq(&h, c.inClockRate, c.payloadType, false, true, 50, 500,
                       static_cast<int>(c.codec), clock),
            0);
  return h;
}

TEST(NativeEntryPoints, AnswerWithoutAHandle) {
  NetEqHandle none = nullptr;
  std::array<int16_t, 1000> out{};
  bool muted = false;
  int vad = 0;
  int speech = 0;
  uint64_t delay = 0;
  uint64_t count = 0;
  const uint8_t payload[4] = {1, 2, 3, 4};
  // Both a pointer to a null handle and a null pointer to a handle must be refused by every entry
  // point.
  for (NetEqHandle* h : {&none, static_cast<NetEqHandle*>(nullptr)}) {
    EXPECT_EQ(neteq_insert_packet(h, false, 0, 1, 160, 7, payload, 4), -2);
    // Insert answers -2, not -1, and the empty-packet path is checked on its own.
    EXPECT_EQ(neteq_insert_packet(h, false, 0, 1, 160, 7, nullptr, 0), -2);
    EXPECT_EQ(neteq_get_audio(h, out.data(), 1, &muted, &vad, &speech), -1);
    EXPECT_EQ(neteq_get_stats(h, &delay, &count), -1);
    EXPECT_EQ(neteq_get_buffer_size(h), -1);
    EXPECT_EQ(flushBuffers(h), -1);
    EXPECT_EQ(destroy(h), -1);
  }
}

TEST(NativeEntryPoints, FailedInitLeavesTheHandleUntouched) {
  // The non-null sentinel is never dereferenced; it only shows that a failed init writes nothing.
  NetEqHandle h = reinterpret_cast<NetEqHandle>(0x1);
  // Codec 9 has no case in FormatFor, so no format is found.
  EXPECT_EQ(init_neteq(&h, 48000, 111, false, false, 50, 500, 9), -1);
  EXPECT_EQ(h, reinterpret_cast<NetEqHandle>(0x1));
  EXPECT_EQ(init_neteq(nullptr, 48000, 111, false, false, 50, 500, 0), -1);
}

TEST(NativeEntryPoints, MissingOutputsAreRefused) {
  ManualClock clock;
  NetEqHandle h = Make(testkit::AllCodecs()[2], &clock);
  std::array<int16_t, 1000> out{};
  bool muted = false;
  int vad = 0;
  int speech = 0;
  uint64_t v = 0;
  EXPECT_EQ(neteq_get_audio(&h, nullptr, 1, &muted, &vad, &speech), -1);
  EXPECT_EQ(neteq_get_audio(&h, out.data(), 1, nullptr, &vad, &speech), -1);
  EXPECT_EQ(neteq_get_audio(&h, out.data(), 1, &muted, nullptr, &speech), -1);
  EXPECT_EQ(neteq_get_audio(&h, out.data(), 1, &muted, &vad, nullptr), -1);
  EXPECT_EQ(neteq_get_stats(&h, nullptr, &v), -1);
  EXPECT_EQ(neteq_get_stats(&h, &v, nullptr), -1);
  // With both outputs present the same handle still answers, so the refusals above left it usable.
  EXPECT_EQ(neteq_get_stats(&h, &v, &v), 0);
  EXPECT_EQ(destroy(&h), 0);
}

TEST(NativeEntryPoints, DestroyClearsTheHandleSoARepeatFindsNone) {
  ManualClock clock;
  NetEqHandle h = Make(testkit::AllCodecs()[0], &clock);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(flushBuffers(&h), 0);
  EXPECT_EQ(destroy(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(destroy(&h), -1);
}

// Both handles share one clock, so both libraries see the same timing and their outputs can be
// compared sample for sample.
TEST(NativeEntryPoints, TwoChannelsInterleaveTheMonoPiece) {
  // Two jitter buffers on one clock, fed the same packets, decode the same samples.
  const auto& c = testkit::AllCodecs()[0];
  ManualClock clock;
  NetEqHandle mono = Make(c, &clock);
  NetEqHandle stereo = Make(c, &clock);
  auto enc = testkit::MakeToneEncoder(c, 440, 0.5);
  // One 10 ms piece is 480 samples here; the stereo array holds it twice, interleaved.
  std::array<int16_t, 480> m{};
  std::array<int16_t, 960> st{};
  bool muted = false;
  int vad = 0;
  int speech = 0;
  for (int i = 0; i < 20; ++i) {
    auto p = enc->Next();
    const uint16_t seq = static_cast<uint16_t>(i);
    const uint32_t ts = static_cast<uint32_t>(i) * c.tsStep;
    ASSERT_EQ(neteq_insert_packet(&mono, false, c.payloadType, seq, ts, 5, p.data(), p.size()), 0);
    ASSERT_EQ(neteq_insert_packet(&stereo, false, c.payloadType, seq, ts, 5, p.data(), p.size()),
              0);
    // Each 20 ms packet is followed by two 10 ms pulls, with the clock moved 10 ms after each,
    // which keeps both buffers at real-time pace.
    for (int piece = 0; piece < 2; ++piece) {
      ASSERT_EQ(neteq_get_audio(&mono, m.data(), 1, &muted, &vad, &speech), 480);
      ASSERT_EQ(neteq_get_audio(&stereo, st.data(), 2, &muted, &vad, &speech), 480);
      for (size_t k = 0; k < m.size(); ++k) {
        ASSERT_EQ(st[2 * k], m[k]) << "frame " << i << " sample " << k;
        ASSERT_EQ(st[2 * k + 1], m[k]) << "frame " << i << " sample " << k;
      }
      clock.AdvanceMs(10);
    }
  }
  EXPECT_EQ(destroy(&mono), 0);
  EXPECT_EQ(destroy(&stereo), 0);
}

// An empty packet is an arrival without audio: nothing is buffered, but the library counts it.
// With NACK on that shows: it moves the last received sequence number on, so the numbers it
// skipped become missing, and a missing one it fills is missing no more.
TEST(NativeEntryPoints, EmptyPayloadCountsAsEmptyPacket) {
  const auto& c = testkit::AllCodecs()[1];
  ManualClock clock;
  NetEqHandle h = Make(c, &clock);
  ASSERT_NE(h, nullptr);
  // NACK is switched on directly on the library object, past the native layer that disables it, so
  // the missing list can show what empty inserts do.
  h->neteq->EnableNack(50);
  constexpr int64_t kRoundTripMs = 1;  // below every missing packet's time to play (0 asks for none)
  // A real byte passed with length 0 checks that the length, not the pointer, selects the
  // empty-packet path.
  const uint8_t one = 0;
  struct Step {
    uint16_t seq;
    const uint8_t* payload;
    std::vector<uint16_t> missing;
  };
  // Traced: 10 sets the start; 14 skips 11 to 13, which become missing; 12 then fills one of them,
  // leaving 11 and 13.
  const Step steps[] = {
      {10, nullptr, {}},         // the first arrival only tells where the stream is
      {14, &one, {11, 12, 13}},  // bytes without a length are empty too
      {12, nullptr, {11, 13}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "sequence number " << s.seq);
    // Every step passes length 0, so each insert is empty; the timestamps scale with the sequence
    // number, so the arrivals look like one steady stream.
    EXPECT_EQ(neteq_insert_packet(&h, true, c.payloadType, s.seq, s.seq * c.tsStep, 3, s.payload, 0), 0);
    EXPECT_EQ(h->neteq->GetNackList(kRoundTripMs), s.missing);
  }
  EXPECT_EQ(neteq_get_buffer_size(&h), 0) << "an empty packet must not be buffered as audio";
  EXPECT_EQ(destroy(&h), 0);
}

}  // namespace
}  // namespace neteq
