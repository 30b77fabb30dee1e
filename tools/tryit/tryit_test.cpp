// The try-it client run against the real server: every speaker's file holds the other two
// speakers' tones and not its own, the microphone-off listener's holds all three.
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/mixhall/process_testkit.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "pkg/s3/store_testkit.h"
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

// The server as scripts/run.sh starts it: the local store and the fake records service; the
// client is handed the settings file run.sh writes for it.
TEST(TryIt, EachListenerHearsEveryoneButItselfAndTheRecordComesBack) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  s3::testkit::LocalStore store;
  ASSERT_TRUE(store.Ok());
  grpcclients::testkit::FakeServices services;
  mixhall::testkit::Launchpad pad("mixhall-tryit", MIXHALL_BINARY, MIXHALL_LOCAL_ENV);
  const mixhall::testkit::Env local = {{"S3_ENABLED", "true"},
                                       {"S3_API_URL", store.Endpoint()},
                                       {"S3_ACCESS_KEY", store.AccessKey()},
                                       {"S3_SECRET_KEY", store.SecretKey()},
                                       {"S3_BUCKET_NAME", store.Bucket()},
                                       {"GW_ADDRESSES", services.Address()},
                                       {"AUDIO_RECORDS_DIR_PATH", pad.env["AUDIO_RECORDS_DIR_PATH"]}};
  const auto localEnv = (pad.dir / "local-run.env").string();
  {
    std::ofstream f(localEnv);
    for (const auto& [k, v] : local) {
      f << k << "=" << v << "\n";
      pad.env[k] = v;
    }
  }
  auto server = pad.Run();
  ASSERT_TRUE(server->Started());
  ASSERT_TRUE(server->WaitForStderr("Start serve at")) << server->Stderr();

  const auto out = (pad.dir / "wav").string();
  std::filesystem::create_directories(out);  // also where the client's own output is kept
  mixhall::testkit::Process client(
      MIXHALL_TRYIT,
      {"--target", pad.GrpcTarget(), "--out", out, "--seconds", "3", "--event", "tryit-1", "--local-env", localEnv},
      {{"PATH", "/usr/bin:/bin"}}, out);
  ASSERT_TRUE(client.Started());
  ASSERT_EQ(client.Wait(), 0) << client.Stdout() << client.Stderr();
  const std::string said = client.Stdout();
  const std::string folder = pad.env["AUDIO_RECORDS_DIR_PATH"] + "/tryit-1/";
  for (const std::string& line :
       {"the server writes the record to " + folder,
        "uploaded to the object store " + store.Endpoint() + ", bucket " + store.Bucket() +
            ", key tryit/tryit-1/source.ogg (",
        "a copy is in " + out + "/source.ogg\n", std::string("the server removed its local copy ") + folder})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  std::ifstream copy(out + "/source.ogg", std::ios::binary);
  std::string magic(4, '\0');
  copy.read(magic.data(), 4);
  EXPECT_EQ(magic, "OggS");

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
