// Files of real Opus frames read back by tools of other projects: opusinfo checks every page
// (capture pattern, checksum, sequence, granule) and the Opus headers, the format's reference
// library opens and decodes it as strictly as the format asks, ffprobe decodes it too.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "pkg/oggwriter/ogg_writer.h"
#include "pkg/oggwriter/opusfile_testkit.h"
#include "pkg/tools/child_process_testkit.h"
#include "pkg/tools/command_testkit.h"
#include "pkg/tools/full_disk_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace oggwriter {
namespace {

using tools::testkit::RunCommand;
using tools::testkit::ShellQuote;

// frames 20 ms Opus frames of a tone at timestamps 960, 1920, ...; those from lostFrom on,
// while frames less than lostUntil, meet a file that takes no more bytes.
void WriteTone(const std::filesystem::path& path, int frames, int lostFrom = 0, int lostUntil = 0) {
  auto enc = audioProcessor::opus::NewOpusEncoder(32000).value();
  auto w = OggWriter::New(path, 48000, 2).value();
  std::vector<float> pcm(960);
  std::vector<std::uint8_t> buf(1500);
  std::optional<tools::testkit::FileSizeLimit> full;
  for (int k = 0; k < frames; ++k) {
    if (k == lostFrom && lostUntil > lostFrom) full.emplace(static_cast<off_t>(std::filesystem::file_size(path)));
    if (k == lostUntil) full.reset();
    for (int i = 0; i < 960; ++i) pcm[i] = 0.3f * std::sin(2 * M_PI * 440 * (k * 960 + i) / 48000.0);
    const std::size_t n = enc->EncodeFloat32(pcm, buf).value();
    ASSERT_EQ(w->WriteRTP(static_cast<std::uint32_t>(960 * (k + 1)), std::span(buf).first(n)).ok(), !full) << k;
  }
  ASSERT_TRUE(w->Close().ok());
}

std::filesystem::path ToneFile(const tools::testkit::ScopedTempDir& dir, int frames) {
  const auto path = dir / ("source-" + std::to_string(frames) + ".ogg");
  WriteTone(path, frames);
  return path;
}

// Every page's granule position counts the samples completed at its end, 960 per frame; the
// header declares a pre-skip of 3840 samples, which decoders drop. ffprobe gives the last
// granule position as the length.
double FfprobeSeconds(int frames) { return 960.0 * frames / 48000; }

TEST(OggWriterTools, OpusinfoFindsAValidStream) {
  const tools::testkit::ScopedTempDir dir("ogg-tools");
  const auto path = dir / "source.ogg";
  WriteTone(path, 250);
  const auto run = RunCommand("opusinfo " + ShellQuote(path.string()) + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("checksum"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Pre-skip: 3840"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Channels: 2"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Encoded with mxhl"), std::string::npos) << run.output;
  // opusinfo: 960 samples per frame less the pre-skip, (250 * 960 - 3840) / 48000 = 4.92 s,
  // printed truncated.
  EXPECT_NE(run.output.find("Playback length: 0m:04.919s"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"), std::string::npos)
      << run.output;
}

// libopusfile refuses a stream whose first audio page's granule position lies below the
// samples completed on it; opened, it declares and decodes every frame but the pre-skip. (A
// stream shorter than its pre-skip, under 4 frames, is refused by the format itself.)
TEST(OggWriterTools, ReferenceLibraryDecodesEveryFrame) {
  const tools::testkit::ScopedTempDir dir("ogg-tools");
  for (int frames : {4, 5, 250}) {
    SCOPED_TRACE(frames);
    const auto read = testkit::ReadOpusFile(ToneFile(dir, frames));
    ASSERT_TRUE(read.Ok()) << read.Describe();
    const std::int64_t want = 960 * frames - kPreSkip;
    EXPECT_EQ(read.channels, 2);
    EXPECT_EQ(read.pcmTotal, want) << read.Describe();
    EXPECT_EQ(read.decoded, want) << read.Describe();
    if (frames > 5) {
      EXPECT_NEAR(read.peak, 0.3, 0.05) << read.Describe();
    }
  }
}

// Frames lost to a file that took no bytes for 2 s leave no mark on the stream: it declares
// what it decodes to, the frames written less the pre-skip, and stays valid to opusinfo.
TEST(OggWriterTools, AStreamThatLostFramesDeclaresWhatItDecodes) {
  const tools::testkit::ScopedTempDir dir("ogg-tools");
  const auto path = dir / "source.ogg";
  WriteTone(path, 250, 100, 200);
  const auto read = testkit::ReadOpusFile(path);
  ASSERT_TRUE(read.Ok()) << read.Describe();
  EXPECT_EQ(read.pcmTotal, 960 * 150 - kPreSkip) << read.Describe();
  EXPECT_EQ(read.decoded, read.pcmTotal) << read.Describe();
  const auto run = RunCommand("opusinfo " + ShellQuote(path.string()) + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Playback length: 0m:02.919s"), std::string::npos) << run.output;
}

TEST(OggWriterTools, FfprobeDecodesTheLengthTheFramesGive) {
  const tools::testkit::ScopedTempDir dir("ogg-tools");
  for (int frames : {50, 250, 1000}) {
    SCOPED_TRACE(frames);
    const auto path = ToneFile(dir, frames);
    // Decoding the whole file (not only reading its headers) proves every frame is intact.
    const auto run = RunCommand("ffprobe -v error -count_packets -count_frames -show_entries "
                                "stream=codec_name,channels,sample_rate,nb_read_packets,nb_read_frames:format=duration "
                                "-of default=noprint_wrappers=1 " + ShellQuote(path.string()));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("codec_name=opus"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("channels=2"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nb_read_packets=" + std::to_string(frames)), std::string::npos) << run.output;
    // Decoded: all but the first 4 frames, the pre-skip of 3840 samples that decoders drop.
    EXPECT_NE(run.output.find("nb_read_frames=" + std::to_string(frames - kPreSkip / 960)), std::string::npos)
        << run.output;
    const auto at = run.output.find("duration=");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_NEAR(std::stod(run.output.substr(at + 9)), FfprobeSeconds(frames), 1e-5) << run.output;
  }
}

}  // namespace
}  // namespace oggwriter
