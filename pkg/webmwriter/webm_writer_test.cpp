/*
 * Tests the WebM writer end to end against a real file in a temporary directory. Each fixture test
 * opens the file and hands the descriptor to Writer::New with handlers that only collect what they
 * hear. It then writes blocks and closes tracks, reads the file back with the dump testkit and
 * checks the elements. The EBML test checks size and unsigned-integer encoding directly, the
 * timing tests trace block positions through cluster splits, and the failure tests put /dev/full
 * behind the descriptor so every write fails.
 */
#include "pkg/webmwriter/webm_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/webmwriter/webm_dump_testkit.h"

namespace webmwriter {
namespace {

using customErrors::Error;

// An EBML size takes the fewest bytes whose value bits hold it, with a leading marker bit fixing
// the length; the all-ones value of each length means unknown, so 127 fits in seven bits but would
// be 0xFF and moves to two bytes, and 16383 likewise moves to three.
TEST(Ebml, SizesTakeTheShortestLengthThatIsNotAllOnes) {
  const struct {
    std::uint64_t size;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {0, {0x80}},
      {126, {0xFE}},
      {127, {0x40, 0x7F}},  // 0xFF would mean "unknown"
      {16382, {0x7F, 0xFE}},
      {16383, {0x20, 0x3F, 0xFF}},
      {(1ull << 56) - 2, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ebml::PutSize(out, c.size);
    EXPECT_EQ(out, c.bytes) << c.size;
  }
  // PutUint writes the ID, a size, then the value in as few big-endian bytes as hold it, zero
  // still taking one byte; 20000000 needs four bytes, so its size byte is 0x84.
  std::vector<std::uint8_t> u;
  ebml::PutUint(u, 0xD7, 0);
  EXPECT_EQ(u, (std::vector<std::uint8_t>{0xD7, 0x81, 0x00}));
  u.clear();
  ebml::PutUint(u, 0x23E383, 20000000);
  EXPECT_EQ(u, (std::vector<std::uint8_t>{0x23, 0xE3, 0x83, 0x84, 0x01, 0x31, 0x2D, 0x00}));
}

// The caller picks the track number, and this test numbers tracks from 0 by index; the rest
// describes one 48 kHz mono Opus audio track (type 2) with 20 ms frames, given in nanoseconds.
TrackEntry OpusTrack(std::uint64_t number) { return {number, 0, "A_OPUS", 2, 20000000, 48000.0, 1}; }

class WebmWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Writer> Open(std::size_t tracks) {
    // The writer takes this descriptor; the fixture keeps the number only so a test can put
    // another file behind it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<TrackEntry> entries;
    for (std::size_t i = 0; i < tracks; ++i) entries.push_back(OpusTrack(i));
    // Handlers run on the calling thread after the writer's lock is released, so they can append
    // to these vectors without a lock and a test can read them right after each call.
    auto w = Writer::New(fd_, entries, {[this](const Error& e) { errors_.push_back(e); },
                                       [this](const Error& e) { fatals_.push_back(e); }});
    EXPECT_TRUE(w.ok()) << w.error().Text();
    return w.ok() ? *w : nullptr;
  }
  void CloseAll(Writer& w, std::size_t tracks) {
    for (std::size_t i = 0; i < tracks; ++i) ASSERT_TRUE(w.CloseTrack(i).ok());
  }
  // Each payload is three copies of one byte; the tests check only its size.
  static std::vector<std::uint8_t> Frame(std::uint8_t v) { return std::vector<std::uint8_t>(3, v); }

  tools::testkit::ScopedTempDir dir_{"webm-test"};
  std::filesystem::path path_ = dir_ / "speech.webm";
  std::vector<Error> errors_, fatals_;
  int fd_ = -1;  // the writer's
};

// With no blocks written, closing every track still ends the file; the three tracks differ only in
// their number.
TEST_F(WebmWriterTest, HeaderInfoAndTracks) {
  auto w = Open(3);
  CloseAll(*w, 3);
  const auto d = testkit::ReadWebm(path_);
  ASSERT_TRUE(d.ok) << d.status;
  EXPECT_EQ(d.ebmlVersion, 1u);
  EXPECT_EQ(d.ebmlReadVersion, 1u);
  EXPECT_EQ(d.maxIDLength, 4u);
  EXPECT_EQ(d.maxSizeLength, 8u);
  EXPECT_EQ(d.docType, "webm");
  EXPECT_EQ(d.docTypeVersion, 4u);
  EXPECT_EQ(d.docTypeReadVersion, 2u);
  EXPECT_TRUE(d.segmentUnknownSize);
  EXPECT_EQ(d.timecodeScale, 1000000u);
  EXPECT_EQ(d.muxingApp, kAppName);
  EXPECT_EQ(d.writingApp, kAppName);
  EXPECT_FALSE(d.hasDuration);
  EXPECT_FALSE(d.hasDate);
  ASSERT_EQ(d.tracks.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto& t = d.tracks[i];
    EXPECT_EQ(t.number, i);
    EXPECT_EQ(t.uid, 0u);
    EXPECT_EQ(t.codecID, "A_OPUS");
    EXPECT_EQ(t.type, 2u);
    EXPECT_EQ(t.defaultDuration, 20000000u);
    EXPECT_EQ(t.samplingFrequency, 48000.0);
    EXPECT_EQ(t.channels, 1u);
    EXPECT_FALSE(t.hasName || t.hasCodecPrivate || t.hasCodecDelay || t.hasSeekPreRoll || t.hasVideo);
  }
  // No blocks: only the closing cluster, at 0 and without PrevSize.
  EXPECT_EQ(d.segmentChildren, (std::vector<std::string>{"Info", "Tracks", "Cluster"}));
  ASSERT_EQ(d.clusters.size(), 1u);
  EXPECT_EQ(d.clusters[0].timecode, 0u);
  EXPECT_FALSE(d.clusters[0].prevSize);
  EXPECT_TRUE(d.clusters[0].blocks.empty());
}

// A position is the block time minus the first block's time, 5000 here. A block joins the current
// cluster while its position is at most 32766 past the cluster start, so position 32767 opens a
// second cluster there. Blocks before the start are kept down to 32766 before it: position 1 gives
// relative -32766 and is written, position 0 gives -32767 and is refused.
TEST_F(WebmWriterTest, BlockTimesCountFromTheFirstBlockAndClustersSplitPast32766) {
  auto w = Open(2);
  const struct {
    std::size_t track;
    std::int64_t ts;
  } blocks[] = {
      {0, 5000},           // origin: position 0, first cluster at 0
      {1, 5020},           // 20
      {0, 4000},           // before the origin: relative -1000 in the first cluster
      {1, 5000 + 32766},   // the last position the first cluster takes
      {0, 5000 + 32767},   // one more: a new cluster at 32767
      {1, 5000 + 40000},   // relative 7233
      {0, 5000 + 32767 - 32766},  // exactly 32766 before the cluster: still written
      {0, 5000 + 32767 - 32767},  // one more: too old
  };
  // WriteBlock returns ok even for the refused block; the refusal reaches only onError, which is
  // counted after the closes.
  for (const auto& b : blocks) ASSERT_TRUE(w->WriteBlock(b.track, true, b.ts, Frame(static_cast<std::uint8_t>(b.ts))).ok());
  CloseAll(*w, 2);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], ErrTooOldFrame);
  EXPECT_TRUE(fatals_.empty());

  const auto d = testkit::ReadWebm(path_);
  ASSERT_TRUE(d.ok) << d.status;
  ASSERT_EQ(d.clusters.size(), 3u);
  const auto& c0 = d.clusters[0];
  const auto& c1 = d.clusters[1];
  EXPECT_EQ(c0.timecode, 0u);
  EXPECT_FALSE(c0.prevSize);
  EXPECT_TRUE(c0.unknownSize);
  // Positions 0, 20, -1000 and 32766; the block at -1000 lies before the origin but within reach
  // of the cluster at 0.
  ASSERT_EQ(c0.blocks.size(), 4u);
  EXPECT_EQ(c0.blocks[0].relative, 0);
  EXPECT_EQ(c0.blocks[1].relative, 20);
  EXPECT_EQ(c0.blocks[2].relative, -1000);
  EXPECT_EQ(c0.blocks[3].relative, 32766);
  EXPECT_EQ(c0.blocks[1].track, 1u);
  EXPECT_EQ(c1.timecode, 32767u);
  ASSERT_TRUE(c1.prevSize);
  // PrevSize holds the previous cluster's size in bytes, from its start to the start of this one.
  EXPECT_EQ(*c1.prevSize, c1.offset - c0.offset);
  ASSERT_EQ(c1.blocks.size(), 3u);
  EXPECT_EQ(c1.blocks[1].relative, 40000 - 32767);
  EXPECT_EQ(c1.blocks[2].relative, -32766);
  for (const auto& c : {c0, c1})
    for (const auto& b : c.blocks) {
      EXPECT_TRUE(b.keyframe);
      EXPECT_EQ(b.frames, 1);
      EXPECT_EQ(b.data.size(), 3u);
    }
  // The closing cluster: the last block's position (written order, not the latest time).
  const auto& end = d.clusters[2];
  // The last block written is at 5001, position 1, because the block at 5000 was refused; the
  // closing cluster takes that position, not the latest one, 40000.
  EXPECT_EQ(end.timecode, 1u);
  ASSERT_TRUE(end.prevSize);
  EXPECT_EQ(*end.prevSize, end.offset - c1.offset);
  EXPECT_TRUE(end.blocks.empty());
}

TEST_F(WebmWriterTest, OnlyTheLastCloseEndsTheFile) {
  auto w = Open(2);
  ASSERT_TRUE(w->WriteBlock(0, true, 100, Frame(1)).ok());
  ASSERT_TRUE(w->CloseTrack(0).ok());
  ASSERT_TRUE(w->CloseTrack(0).ok());  // twice is nothing
  // A closed track takes no more blocks and WriteBlock returns an error, unlike the refused old
  // frame.
  EXPECT_FALSE(w->WriteBlock(0, true, 120, Frame(2)).ok());
  ASSERT_TRUE(w->WriteBlock(1, true, 140, Frame(3)).ok());
  // With a track still open the file holds only the block's cluster; the closing cluster comes
  // with the last close.
  EXPECT_EQ(testkit::ReadWebm(path_).clusters.size(), 1u);
  ASSERT_TRUE(w->CloseTrack(1).ok());
  const auto d = testkit::ReadWebm(path_);
  ASSERT_EQ(d.clusters.size(), 2u);
  // Origin 100 and last block 140 put the closing cluster at 40.
  EXPECT_EQ(d.clusters[1].timecode, 40u);
  EXPECT_FALSE(w->WriteBlock(5, true, 0, Frame(0)).ok());
}

TEST_F(WebmWriterTest, WriteFailureIsFatalOnceAndLaterCallsDoNothing) {
  auto w = Open(2);
  ASSERT_TRUE(w->WriteBlock(0, true, 0, Frame(1)).ok());
  // From here every write of the writer's descriptor fails: it now refers to /dev/full.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // dup2 puts /dev/full behind the writer's descriptor number without the writer seeing any
  // change.
  ASSERT_EQ(::dup2(full, fd_), fd_);
  ::close(full);

  // The failing write still returns ok; the failure goes only to onFatal.
  EXPECT_TRUE(w->WriteBlock(1, true, 20, Frame(2)).ok());
  ASSERT_EQ(fatals_.size(), 1u);
  EXPECT_NE(fatals_[0].Text().find("write webm file: No space left on device"), std::string::npos) << fatals_[0].Text();
  EXPECT_TRUE(w->Failed());
  // Later blocks and closes return ok and do nothing, and the fatal handler is not called again.
  EXPECT_TRUE(w->WriteBlock(0, true, 40, Frame(3)).ok());
  EXPECT_TRUE(w->CloseTrack(0).ok());
  EXPECT_TRUE(w->CloseTrack(1).ok());
  EXPECT_EQ(fatals_.size(), 1u);
}

TEST_F(WebmWriterTest, FailureOfTheHeaderIsTheConstructorsError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  auto w = Writer::New(full, {OpusTrack(0)}, {});
  ASSERT_FALSE(w.ok());
  // A failure while writing the header comes back from New itself, even with no handlers given.
  EXPECT_EQ(w.error().Text(), "write webm file: No space left on device");
}

}  // namespace
}  // namespace webmwriter
