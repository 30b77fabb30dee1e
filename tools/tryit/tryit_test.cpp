// The try-it client run against the real server: every speaker's file holds the other two
// speakers' tones and not its own, the microphone-off listener's holds all three, and the
// client's own verdict says so; a server that dies mid-run or a record that does not start
// make it fail.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cmd/mixhall/process_testkit.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "pkg/s3/store_testkit.h"
#include "tools/tryit/hearing.h"
#include "tools/tryit/wav.h"

namespace {

// The server as scripts/run.sh starts it: the local store and the fake records service; the
// client is handed the settings file run.sh writes for it.
class Conference {
 public:
  explicit Conference(bool recording = true) : pad_("mixhall-tryit", MIXHALL_BINARY, MIXHALL_LOCAL_ENV) {
    mixhall::testkit::Env local = {{"GW_ADDRESSES", services_.Address()},
                                   {"AUDIO_RECORDS_DIR_PATH", pad_.env["AUDIO_RECORDS_DIR_PATH"]}};
    if (recording) {
      store_ = std::make_unique<s3::testkit::LocalStore>();
      local.insert({{"S3_ENABLED", "true"},
                    {"S3_API_URL", store_->Endpoint()},
                    {"S3_ACCESS_KEY", store_->AccessKey()},
                    {"S3_SECRET_KEY", store_->SecretKey()},
                    {"S3_BUCKET_NAME", store_->Bucket()}});
    }
    localEnv_ = (pad_.dir / "local-run.env").string();
    std::ofstream f(localEnv_);
    for (const auto& [k, v] : local) {
      f << k << "=" << v << "\n";
      pad_.env[k] = v;
    }
    out_ = (pad_.dir / "wav").string();
    std::filesystem::create_directories(out_);  // also where the client's own output is kept
  }
  bool StoreOk() const { return store_ && store_->Ok(); }
  bool Start() {
    server_ = pad_.Run();
    return server_->Started() && server_->WaitForStderr("Start serve at");
  }
  std::unique_ptr<mixhall::testkit::Process> Client(const std::string& event) {
    return std::make_unique<mixhall::testkit::Process>(
        MIXHALL_TRYIT,
        std::vector<std::string>{"--target", pad_.GrpcTarget(), "--out", out_, "--seconds", "3", "--event", event,
                                 "--local-env", localEnv_},
        mixhall::testkit::Env{{"PATH", "/usr/bin:/bin"}}, out_);
  }
  mixhall::testkit::Process& Server() { return *server_; }
  const std::string& Out() const { return out_; }
  std::string RecordsDir() { return pad_.env["AUDIO_RECORDS_DIR_PATH"]; }
  const s3::testkit::LocalStore& Store() const { return *store_; }

 private:
  std::unique_ptr<s3::testkit::LocalStore> store_;  // none: the server does not record
  grpcclients::testkit::FakeServices services_;
  mixhall::testkit::Launchpad pad_;
  std::string localEnv_, out_;
  std::unique_ptr<mixhall::testkit::Process> server_;
};

// The client's line about one member's file.
std::string LineOf(const std::string& said, const std::string& file) {
  std::smatch m;
  if (std::regex_search(said, m, std::regex("[^\n]*/" + file + ": [^\n]*"))) return m.str();
  return {};
}

TEST(TryIt, EachListenerHearsEveryoneButItselfAndTheRecordComesBack) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  Conference conf;
  ASSERT_TRUE(conf.StoreOk());
  ASSERT_TRUE(conf.Start()) << conf.Server().Stderr();
  auto client = conf.Client("tryit-1");
  ASSERT_TRUE(client->Started());
  ASSERT_EQ(client->Wait(), 0) << client->Stdout() << client->Stderr();
  const std::string said = client->Stdout();
  const std::string out = conf.Out();
  const std::string folder = conf.RecordsDir() + "/tryit-1/";
  for (const std::string& line :
       {"the server writes the record to " + folder,
        "uploaded to the object store " + conf.Store().Endpoint() + ", bucket " + conf.Store().Bucket() +
            ", key tryit/tryit-1/source.ogg (",
        "a copy is in " + out + "/source.ogg\n", std::string("the server removed its local copy ") + folder,
        std::string("every mix and the record are as they should be\n")})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  std::ifstream copy(out + "/source.ogg", std::ios::binary);
  std::string magic(4, '\0');
  copy.read(magic.data(), 4);
  EXPECT_EQ(magic, "OggS");

  // The files measured here as the client measures them, and the client's line on each.
  struct Case {
    const char* file;
    std::vector<double> hears;
    double own;  // 0: a listener without a voice
    std::string verdict;
  };
  const Case cases[] = {
      {"speaker-1.wav", {550, 880}, 330, "; hears 550 Hz and 880 Hz, not its own 330 Hz"},
      {"speaker-2.wav", {330, 880}, 550, "; hears 330 Hz and 880 Hz, not its own 550 Hz"},
      {"speaker-3.wav", {330, 550}, 880, "; hears 330 Hz and 550 Hz, not its own 880 Hz"},
      {"listener.wav", {330, 550, 880}, 0, "; hears 330 Hz, 550 Hz and 880 Hz"},
  };
  const std::regex levels(R"(330 Hz -?\d+\.\d dBFS, 550 Hz -?\d+\.\d dBFS, 880 Hz -?\d+\.\d dBFS; )");
  for (const Case& c : cases) {
    auto wav = tryit::ReadWav(out + "/" + c.file);
    ASSERT_TRUE(wav) << c.file;
    EXPECT_EQ(wav->rate, 48000);
    ASSERT_GT(wav->samples.size(), 48000u * 2) << c.file << " holds under two seconds";
    for (double f : c.hears) EXPECT_GT(tryit::ToneLevel(*wav, f), 0.1) << c.file << " lacks " << f << " Hz";
    if (c.own != 0) {
      EXPECT_LT(tryit::ToneLevel(*wav, c.own), 0.01) << c.file << " holds its own " << c.own << " Hz";
    }
    const std::string line = LineOf(said, c.file);
    EXPECT_TRUE(std::regex_search(line, levels)) << line;
    EXPECT_NE(line.find(c.verdict), std::string::npos) << line;
    EXPECT_EQ(line.find("<--"), std::string::npos) << line;
  }
  conf.Server().Signal(SIGTERM);
  EXPECT_EQ(conf.Server().Wait(), 0);
}

// The server killed a second into the play: what the members heard stops there, and the record
// neither stops nor comes back. The client says so and fails.
TEST(TryIt, ServerKilledMidRunFailsTheRun) {
  if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
  Conference conf;
  ASSERT_TRUE(conf.StoreOk());
  ASSERT_TRUE(conf.Start()) << conf.Server().Stderr();
  auto client = conf.Client("tryit-killed");
  ASSERT_TRUE(tools::testkit::Eventually([&] { return client->Stdout().find("playing for") != std::string::npos; }))
      << client->Stdout() << client->Stderr();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  conf.Server().Signal(SIGKILL);
  EXPECT_EQ(conf.Server().Wait(), -SIGKILL);
  EXPECT_EQ(client->Wait(), 1) << client->Stdout() << client->Stderr();
  const std::string said = client->Stdout();
  EXPECT_NE(said.find("the record did not stop cleanly: "), std::string::npos) << said;
  for (const char* file : {"speaker-1.wav", "speaker-2.wav", "speaker-3.wav", "listener.wav"})
    EXPECT_NE(LineOf(said, file).find("<-- MISSING: "), std::string::npos) << said;
  EXPECT_NE(said.find("FAILED: 4 of 4 mixes wrong or missing; the record wrong or missing\n"), std::string::npos)
      << said;
}

// A server without an object store refuses the record: the mixes are right, the run is not.
TEST(TryIt, RecordThatDoesNotStartFailsTheRun) {
  Conference conf(/*recording=*/false);
  ASSERT_TRUE(conf.Start()) << conf.Server().Stderr();
  auto client = conf.Client("tryit-no-record");
  EXPECT_EQ(client->Wait(), 1) << client->Stdout() << client->Stderr();
  const std::string said = client->Stdout();
  EXPECT_NE(said.find("the record did not start: start audio record: not enabled in this version of the service: s3 error"),
            std::string::npos)
      << said;
  for (const char* file : {"speaker-1.wav", "speaker-2.wav", "speaker-3.wav", "listener.wav"})
    EXPECT_EQ(LineOf(said, file).find("<--"), std::string::npos) << said;
  EXPECT_NE(said.find("FAILED: 0 of 4 mixes wrong or missing; the record wrong or missing\n"), std::string::npos)
      << said;
  conf.Server().Signal(SIGTERM);
  EXPECT_EQ(conf.Server().Wait(), 0);
}

}  // namespace
