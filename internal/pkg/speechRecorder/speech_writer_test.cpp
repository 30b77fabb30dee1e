/*
 * Tests SpeechWriter through its outputs: the index lines MetaWriter writes to speech.json, and
 * the blocks read back from speech.webm. The fixture opens a writer of n tracks over a fresh
 * MetaWriter and feeds it frames spaced 20 ms apart. Finish closes the writer before the index, so
 * every line is on disk before Lines reads the file. Audio frames carry three fixed bytes as their
 * encoding. Silent frames carry nothing and end the speaker's open segment.
 */
#include "internal/pkg/speechRecorder/speech_writer.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/capture_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/webmwriter/webm_dump_testkit.h"

namespace speechRecorder {
namespace {

using namespace std::chrono_literals;

// Returns the file's lines without their line breaks; a file that cannot be opened gives an empty
// vector, because the stream just fails.
std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

SpeakerPtr Who(const std::string& user) { return std::make_shared<const Speaker>(Speaker{"sp-" + user, user}); }

Frame Audio(const SpeakerPtr& s, std::chrono::milliseconds at, std::uint8_t tag = 1) {
  Frame f;
  f.speaker = s;
  f.recordTime = at;
  f.encoded = {0xFC, tag, tag};  // stands for an Opus frame; written as it is
  return f;
}
Frame Silence(const SpeakerPtr& s, std::chrono::milliseconds at) {
  Frame f;
  f.speaker = s;
  f.recordTime = at;
  f.isSilent = true;
  return f;
}

class SpeechWriterTest : public ::testing::Test {
 protected:
  // A writer of n tracks; with webm, speech.webm too.
  void Open(int n, bool webm, std::chrono::nanoseconds minSegment = 100ms) {
    meta_ = MetaWriter::New(metaPath_).value();
    // An empty path turns WebM off; errors the writer reports through the callback are collected
    // in fatal_ instead of failing the test.
    auto w = SpeechWriter::New(log_.Log(), webm ? webmPath_ : std::filesystem::path(), n, minSegment, meta_.get(),
                               [this](const customErrors::Error& e) { fatal_.push_back(e); });
    ASSERT_TRUE(w.ok()) << w.error().Text();
    writer_ = std::move(w).value();
  }
  void Write(Frame f) {
    const customErrors::Error err = writer_->WriteFrame(f);
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  // Frames of one speaker every 20 ms from start for count frames.
  void Speak(const SpeakerPtr& s, std::chrono::milliseconds start, int count) {
    // Frame i sits at start + i*20 ms with tag i, so start 1000 and count 4 give 1000, 1020, 1040
    // and 1060.
    for (int i = 0; i < count; ++i) Write(Audio(s, start + i * 20ms, static_cast<std::uint8_t>(i)));
  }
  void Finish() {
    ASSERT_TRUE(writer_->Close().ok());
    ASSERT_TRUE(meta_->Close().ok());
  }
  // Reads the file as it stands now, so it counts only the blocks the writer has already put into
  // it.
  std::size_t BlocksInFile() {
    const auto d = webmwriter::testkit::ReadWebm(webmPath_);
    std::size_t n = 0;
    for (const auto& c : d.clusters) n += c.blocks.size();
    return n;
  }

  logger::testkit::CapturedLog log_;
  tools::testkit::ScopedTempDir dir_{"speech-writer"};
  std::filesystem::path metaPath_ = dir_ / "speech.json", webmPath_ = dir_ / "speech.webm";
  std::unique_ptr<MetaWriter> meta_;
  std::unique_ptr<SpeechWriter> writer_;
  std::vector<customErrors::Error> fatal_;
};

// With a 100 ms minimum, frames 0..60 make 4*20 = 80 ms, so the silence at 80 drops that segment.
// The run from 1000 reaches 100 ms only with its fifth frame, and the marker releases what is
// still held. Index times count kept frames at 20 ms each: 1000 + 5*20 = 1100 and 5000 + 10*20 =
// 5200, while track time carries on from 100 to 300.
TEST_F(SpeechWriterTest, SegmentsAreKeptFromTheMinimumAndHeldBackUntilKnown) {
  Open(3, true);
  const auto a = Who("user-a");
  Speak(a, 0ms, 4);  // 80 ms: dropped
  Write(Silence(a, 80ms));
  EXPECT_EQ(BlocksInFile(), 0u);
  Speak(a, 1000ms, 4);
  EXPECT_EQ(BlocksInFile(), 0u);  // four held back
  Speak(a, 1080ms, 1);            // the fifth frame lets the first block out
  EXPECT_EQ(BlocksInFile(), 1u);
  Write(Silence(a, 1100ms));      // the rest at the marker
  EXPECT_EQ(BlocksInFile(), 5u);
  Speak(a, 5000ms, 10);           // 200 ms later in the record
  Write(Silence(a, 5200ms));
  Finish();
  EXPECT_EQ(Lines(metaPath_),
            (std::vector<std::string>{
                R"({"track_id":0,"user_id":"user-a","start_ms":1000,"end_ms":1100,"track_start_ms":0,"track_end_ms":100})",
                R"({"track_id":0,"user_id":"user-a","start_ms":5000,"end_ms":5200,"track_start_ms":100,"track_end_ms":300})",
            }));
  const auto d = webmwriter::testkit::ReadWebm(webmPath_);
  ASSERT_TRUE(d.ok) << d.status;
  EXPECT_EQ(d.tracks.size(), 3u);  // every entry, though one speaker spoke
  std::vector<std::int64_t> times;
  for (const auto& c : d.clusters)
    for (const auto& b : c.blocks) {
      EXPECT_EQ(b.track, 0u);
      EXPECT_TRUE(b.keyframe);
      // A block's position is its cluster's timecode plus the block's relative offset.
      times.push_back(static_cast<std::int64_t>(c.timecode) + b.relative);
    }
  // Positions count from the first block written (record time 1000).
  std::vector<std::int64_t> want = {0, 20, 40, 60, 80};
  // The second segment starts at 5000 - 1000 = 4000 and goes on every 20 ms.
  for (int i = 0; i < 10; ++i) want.push_back(4000 + 20 * i);
  EXPECT_EQ(times, want);
}

// The index must not depend on WebM, so both runs must give the same lines. Speaker b's frames
// carry only PCM: with WebM on the writer fills encoded, and with it off encoded stays empty. Five
// frames from 200 ms end b at 200 + 5*20 = 300 when Close ends the still-open segment.
TEST_F(SpeechWriterTest, IndexIsTheSameWithWebmOffAndNothingIsEncoded) {
  auto run = [&](bool webm) {
    Open(2, webm);
    const auto a = Who("a"), b = Who("b");
    Speak(a, 0ms, 6);
    Write(Silence(a, 120ms));
    Frame pcm;  // PCM would need an encoder; with WebM off it is never touched
    pcm.speaker = b;
    pcm.recordTime = 200ms;
    pcm.pcm.assign(960, 0.1f);
    for (int i = 0; i < 5; ++i) {
      pcm.recordTime = 200ms + i * 20ms;
      EXPECT_TRUE(writer_->WriteFrame(pcm).ok());
      EXPECT_EQ(pcm.encoded.empty(), !webm);  // the frame keeps its encoding
      // Clears the encoding so each write starts from PCM alone, as the first did.
      pcm.encoded.clear();
    }
    Finish();
    return Lines(metaPath_);
  };
  const auto on = run(true);
  // Six frames of a plus five of b.
  EXPECT_EQ(BlocksInFile(), 11u);
  // Removes the file so the second run can show that WebM off creates none.
  std::filesystem::remove(webmPath_);
  const auto off = run(false);
  EXPECT_FALSE(std::filesystem::exists(webmPath_));
  EXPECT_EQ(on, off);
  ASSERT_EQ(off.size(), 2u);  // b's segment ended at the close
  EXPECT_EQ(off[1], R"({"track_id":1,"user_id":"b","start_ms":200,"end_ms":300,"track_start_ms":0,"track_end_ms":100})");
}

// The two tracks go to a and b. Speaker c gets ErrNoFreeWebmTracks, and a second try fails the
// same way, so a failed allocation leaves no track taken. The order of the index lines is not
// checked, hence the set.
TEST_F(SpeechWriterTest, MoreSpeakersThanTracks) {
  Open(2, true);
  const auto a = Who("a"), b = Who("b"), c = Who("c");
  Speak(a, 0ms, 5);
  Speak(b, 0ms, 5);
  Frame f = Audio(c, 0ms);
  EXPECT_EQ(writer_->WriteFrame(f).Text(), "get or allocate speaker track: no free webm tracks left");
  EXPECT_TRUE(writer_->WriteFrame(f).Is(ErrNoFreeWebmTracks));
  // Speaker a keeps writing on its own track after c's failure.
  Speak(a, 100ms, 1);
  Finish();
  const auto lines = Lines(metaPath_);
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::pair<int, std::string>> tracks;
  for (const auto& l : lines) {
    const auto j = nlohmann::json::parse(l);
    tracks.emplace(j["track_id"].get<int>(), j["user_id"].get<std::string>());
  }
  EXPECT_EQ(tracks, (std::set<std::pair<int, std::string>>{{0, "a"}, {1, "b"}}));
}

// With a zero minimum, a single frame reaches the file at once. Both segments, from 0 and from 60
// ms, give a line.
TEST_F(SpeechWriterTest, MinimumZeroKeepsEverySegmentAndWritesAtOnce) {
  Open(1, true, 0ms);
  const auto a = Who("a");
  Speak(a, 0ms, 1);
  EXPECT_EQ(BlocksInFile(), 1u);
  Write(Silence(a, 20ms));
  Write(Silence(a, 40ms));  // a second marker ends nothing
  Speak(a, 60ms, 1);
  Write(Silence(a, 80ms));
  Finish();
  EXPECT_EQ(Lines(metaPath_).size(), 2u);
}

// Both segments end in the same tick at 100 ms. The index follows the order of the silence frames,
// b before a.
TEST_F(SpeechWriterTest, SegmentsEndingInOneTickAreIndexedInFrameOrder) {
  Open(2, false);
  const auto a = Who("a"), b = Who("b");
  for (int i = 0; i < 5; ++i) {
    Write(Audio(a, i * 20ms));
    Write(Audio(b, i * 20ms));
  }
  Write(Silence(b, 100ms));
  Write(Silence(a, 100ms));
  Finish();
  const auto lines = Lines(metaPath_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["user_id"], "b");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["user_id"], "a");
}

TEST_F(SpeechWriterTest, IndexLineEscapingAndKeyOrder) {
  const struct {
    std::string user;
    std::string json;
  } cases[] = {
      {"plain", "plain"},
      {"<b>&\"x\"\\", R"(\u003cb\u003e\u0026\"x\"\\)"},
      {std::string("tab\tnl\ncr\r\x01", 11), R"(tab\tnl\ncr\r\u0001)"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \\u2028"},
      {"bad\xFF", R"(bad\ufffd)"},
  };
  for (const auto& c : cases) {
    const std::string line = MarshalSegmentInfo({7, c.user, 1, 2, 3, 4});
    EXPECT_EQ(line, R"({"track_id":7,"user_id":")" + c.json +
                        R"(","start_ms":1,"end_ms":2,"track_start_ms":3,"track_end_ms":4})");
    // Each line must also parse as JSON on its own.
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// A frame with neither PCM nor encoding fails, but the segment stays open and gains no time. Four
// frames plus the one at 100 give 5*20 = 100 ms, so end_ms is 100 although the marker came at 120.
TEST_F(SpeechWriterTest, FailedDataFrameKeepsTheSegmentOpenWithoutTime) {
  Open(1, true);
  const auto a = Who("a");
  Speak(a, 0ms, 4);
  Frame empty;
  empty.speaker = a;
  empty.recordTime = 80ms;
  EXPECT_EQ(writer_->WriteFrame(empty).Text(), "write data frame: invalid frame without pcm and encoded data");
  Speak(a, 100ms, 1);  // the fifth counted frame
  Write(Silence(a, 120ms));
  Finish();
  EXPECT_EQ(Lines(metaPath_),
            (std::vector<std::string>{
                R"({"track_id":0,"user_id":"a","start_ms":0,"end_ms":100,"track_start_ms":0,"track_end_ms":100})"}));
}

// Construction fails with zero tracks when WebM is on. It also fails for a WebM path whose folder
// does not exist.
TEST_F(SpeechWriterTest, WebmNeedsATrack) {
  meta_ = MetaWriter::New(metaPath_).value();
  auto w = SpeechWriter::New(log_.Log(), webmPath_, 0, 100ms, meta_.get(), nullptr);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "webm needs at least 1 track, SPEECH_RECORD_MAX_WEBM_TRACKS is 0");
  auto bad = SpeechWriter::New(log_.Log(), dir_ / "missing" / "speech.webm", 1, 100ms, meta_.get(), nullptr);
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 can match only at the start, so this checks a prefix; the rest of the
  // text names the path and the system error.
  EXPECT_EQ(bad.error().Text().rfind("make webm frame writers: create webm file: open ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace speechRecorder
