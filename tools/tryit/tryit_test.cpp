// The try-it client run against the real server: every speaker's file holds the other two
// speakers' tones and not its own, the microphone-off listener's holds all three.
#include <gtest/gtest.h>

#include "cmd/mixhall/process_testkit.h"
#include "internal/pkg/audioProcessor/resampler/tone_testutil.h"
#include "tools/tryit/wav.h"

namespace {

using audioProcessor::testutil::Power;

// Amplitude of the tone at freq over the file's last second, while all three still play.
double ToneAmplitude(const tryit::Wav& wav, double freq) {
  std::span<const std::int16_t> tail(wav.samples);
  const auto n = static_cast<std::size_t>(wav.rate);
  if (tail.size() > n) tail = tail.last(n);
  return 2 * std::sqrt(Power(tail, freq, wav.rate)) / 32767.0;
}

TEST(TryIt, EachListenerHearsEveryoneButItself) {
  mixhall::testkit::Launchpad pad("mixhall-tryit", MIXHALL_BINARY, MIXHALL_LOCAL_ENV);
  auto server = pad.Run();
  ASSERT_TRUE(server->Started());
  ASSERT_TRUE(server->WaitForStderr("Start serve at")) << server->Stderr();

  const auto out = (pad.dir / "wav").string();
  std::filesystem::create_directories(out);  // also where the client's own output is kept
  mixhall::testkit::Process client(MIXHALL_TRYIT, {"--target", pad.GrpcTarget(), "--out", out, "--seconds", "3"},
                                   {{"PATH", "/usr/bin:/bin"}}, out);
  ASSERT_TRUE(client.Started());
  ASSERT_EQ(client.Wait(), 0) << client.Stdout() << client.Stderr();
  const std::string said = client.Stdout();
  // Either outcome of the record is told in plain words.
  EXPECT_TRUE(said.find("recording is not available on this server") != std::string::npos ||
              said.find("mix record stopped: the server uploads it as tryit/") != std::string::npos)
      << said;

  struct Case {
    const char* file;
    std::vector<double> hears;
    double own;  // 0: a listener without a voice
  };
  const Case cases[] = {
      {"speaker-1.wav", {550, 880}, 330},
      {"speaker-2.wav", {330, 880}, 550},
      {"speaker-3.wav", {330, 550}, 880},
      {"listener.wav", {330, 550, 880}, 0},
  };
  for (const Case& c : cases) {
    auto wav = tryit::ReadWav(out + "/" + c.file);
    ASSERT_TRUE(wav) << c.file;
    EXPECT_EQ(wav->rate, 48000);
    ASSERT_GT(wav->samples.size(), 48000u * 2) << c.file << " holds under two seconds";
    for (double f : c.hears) EXPECT_GT(ToneAmplitude(*wav, f), 0.1) << c.file << " lacks " << f << " Hz";
    if (c.own != 0) EXPECT_LT(ToneAmplitude(*wav, c.own), 0.01) << c.file << " holds its own " << c.own << " Hz";
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

}  // namespace
