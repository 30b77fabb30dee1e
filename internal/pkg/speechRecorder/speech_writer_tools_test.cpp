// speech.webm of real Opus frames read by the tools of other projects: mkvinfo lists the
// elements and tracks, ffprobe decodes every block of every track.
#include <cmath>

#include <gtest/gtest.h>

#include "internal/pkg/speechRecorder/speech_writer.h"
#include "pkg/tools/child_process_testkit.h"
#include "pkg/tools/command_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace speechRecorder {
namespace {

using namespace std::chrono_literals;
using tools::testkit::RunCommand;
using tools::testkit::ShellQuote;

class SpeechWebmTools : public ::testing::Test {
 protected:
  // Two of three tracks speak: a 440 Hz tone for 1 s from 0, 660 Hz for 0.5 s from 200 ms.
  void SetUp() override {
    auto meta = MetaWriter::New(dir_ / "speech.json").value();
    auto w = SpeechWriter::New(logger::Sugared(), path_, 3, 100ms, meta.get(), nullptr).value();
    const auto a = std::make_shared<const Speaker>(Speaker{"s1", "user-a"});
    const auto b = std::make_shared<const Speaker>(Speaker{"s2", "user-b"});
    for (int tick = 0; tick < 60; ++tick) {
      const auto at = tick * 20ms;
      for (auto [who, freq, from, to] : {std::tuple{a, 440.0, 0, 50}, std::tuple{b, 660.0, 10, 35}}) {
        Frame f;
        f.speaker = who;
        f.recordTime = at;
        if (tick >= from && tick < to) {
          f.pcm.resize(960);
          for (int i = 0; i < 960; ++i) f.pcm[i] = 0.3f * std::sin(2 * M_PI * freq * (tick * 960 + i) / 48000);
        } else {
          f.isSilent = true;
        }
        ASSERT_TRUE(w->WriteFrame(f).ok());
      }
    }
    ASSERT_TRUE(w->Close().ok());
    ASSERT_TRUE(meta->Close().ok());
  }
  tools::testkit::ScopedTempDir dir_{"speech-webm-tools"};
  std::filesystem::path path_ = dir_ / "speech.webm";
};

// Counts the lines of text that contain what.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(SpeechWebmTools, MkvinfoListsEveryTrackAndBlock) {
  const auto run = RunCommand("mkvinfo -v --ui-language en_US " + ShellQuote(path_.string()) + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  // Track numbers start at 0 and every TrackUID is 0, as stored files have them; mkvinfo reads
  // them without a warning.
  EXPECT_EQ(Count(run.output, "arning"), 0u) << run.output;
  EXPECT_EQ(Count(run.output, "rror"), 0u) << run.output;
  EXPECT_NE(run.output.find("Document type: webm"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Multiplexing application: mxhl-webm"), std::string::npos) << run.output;
  EXPECT_EQ(Count(run.output, "+ Track\n"), 3u) << run.output;
  EXPECT_EQ(Count(run.output, "Codec ID: A_OPUS"), 3u);
  EXPECT_EQ(Count(run.output, "Track UID: 0\n"), 3u);
  EXPECT_EQ(Count(run.output, "Sampling frequency: 48000"), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(Count(run.output, "Track number: " + std::to_string(n) + " "), 1u);
  EXPECT_EQ(Count(run.output, "Simple block: key, track number 0, 1 frame(s)"), 50u);
  EXPECT_EQ(Count(run.output, "Simple block: key, track number 1, 1 frame(s)"), 25u);
  EXPECT_EQ(Count(run.output, "track number 2,"), 0u);
  // The second speaker's blocks sit at their record time less the first block's (0).
  EXPECT_NE(run.output.find("track number 1, 1 frame(s), timestamp 00:00:00.200000000"), std::string::npos);
  // The closing cluster: the last block's time, 980 ms.
  const auto last = run.output.rfind("+ Cluster\n");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(run.output.find("Cluster timestamp: 00:00:00.980000000", last), std::string::npos) << run.output;
}

TEST_F(SpeechWebmTools, FfprobeDecodesTheBlocksOfEachTrack) {
  // -count_frames decodes every packet: a block that is not a valid Opus frame would not count.
  const auto run = RunCommand("ffprobe -v warning -count_packets -count_frames -show_entries "
                           "stream=index,codec_name,sample_rate,channels,nb_read_packets,nb_read_frames "
                           "-of csv=p=0 " + ShellQuote(path_.string()) + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "0,opus,48000,1,50,50\n"
            "1,opus,48000,1,25,25\n"
            "2,opus,48000,1,N/A,N/A\n");
}

}  // namespace
}  // namespace speechRecorder
