// Whole mix records against the real local store, checked by tools of other projects: the
// format's reference library opens and decodes what was stored, openssl unwraps the key pair
// and decrypts the stored file.
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/audioRecorder/audio_recorder.h"
#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "logger/capture_testkit.h"
#include "pkg/oggwriter/ogg_writer.h"
#include "pkg/oggwriter/opusfile_testkit.h"
#include "pkg/tools/held_pool_testkit.h"
#include "pkg/tools/child_process_testkit.h"
#include "pkg/tools/command_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/crypto/hex.h"

namespace audioRecorder {
namespace {

namespace fs = std::filesystem;
namespace method = grpcclients::testkit::method;
using repositories::testkit::RecordingPeers;
using repositories::testkit::Store;
using tools::testkit::Eventually;
using tools::testkit::RunCommand;
using tools::testkit::ShellQuote;

// Binary mode keeps every byte as it is, so the copy read here compares exactly with the bytes the
// store gives back.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The unnamed stream is flushed and closed at the end of this statement, so the whole file is on
// disk before the next line opens it.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// The records service carries the wrapped key and vector as hex; openssl's -in wants the raw
// bytes.
std::string HexToBytes(const std::string& hex) {
  const crypto::Bytes b = crypto::DecodeHex(hex).value();
  return std::string(b.begin(), b.end());
}
// openssl prints the unwrapped key and vector as raw bytes; -K and -iv take them as hex.
std::string BytesToHex(const std::string& bytes) {
  return crypto::EncodeHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

using Latch = tools::testkit::HeldPool;

class MixRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a local store to run against, every test here is skipped rather than failed.
    if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
    peers_ = std::make_unique<RecordingPeers>(Store::kLocal, log_.Log());
  }
  std::shared_ptr<AudioRecorder> Make(tools::WorkerPool& background) {
    // The peers are connected before the recorder is built, so it gets live clients; the pool
    // passed in decides when a stopped record's processing may run.
    peers_->Connect();
    return AudioRecorder::NewAudioRecorder("event 1", peers_->SharedConfig(), log_.Log(), peers_->Quillet(),
                                           peers_->Kms(), peers_->Events(), peers_->Repository(),
                                           {.background = &background});
  }
  // frames 20 ms frames of a 440 Hz tone through the recorder, as the tick hands them over.
  static void Record(AudioRecorder& r, int frames) {
    auto enc = audioProcessor::opus::NewOpusEncoder(32000).value();
    // 960 samples are 20 ms at 48 kHz; buf has room for the largest encoded frame the recorder is
    // handed here.
    std::vector<float> pcm(960);
    std::vector<std::uint8_t> buf(1500);
    for (int k = 0; k < frames; ++k) {
      // The phase runs on across frames through k * 960 + i, so the tone has no jump at any frame
      // border.
      for (int i = 0; i < 960; ++i) pcm[i] = 0.3f * std::sin(2 * M_PI * 440 * (k * 960 + i) / 48000.0);
      const std::size_t n = enc->EncodeFloat32(pcm, buf).value();
      ASSERT_TRUE(r.ProcessOpusData(std::span(buf).first(n)).ok());
    }
  }
  fs::path RecordFile() const {
    // The first "source.ogg" under the records folder, or an empty path; it must be read while the
    // processing is still held, because a processing that succeeds removes it.
    for (const auto& e : fs::recursive_directory_iterator(peers_->Dir() / "records"))
      if (e.path().filename() == "source.ogg") return e.path();
    return {};
  }
  std::vector<quillet::RecordConvertTaskSetS3SourcePathRequest> Paths() const {
    return peers_->Services().Requests<quillet::RecordConvertTaskSetS3SourcePathRequest>(
        method::kRecordConvertTaskSetS3SourcePath);
  }
  // The frames the reference library decodes from the file (the pre-skip's four included), or
  // -1 when it refuses the file.
  static double DecodedFrames(const fs::path& file) {
    const auto read = oggwriter::testkit::ReadOpusFile(file);
    EXPECT_TRUE(read.Ok()) << read.Describe();
    EXPECT_EQ(read.decoded, read.pcmTotal) << read.Describe();
    // decoded leaves out the pre-skip, so it is added back before dividing: 250 frames written
    // decode to 250 * 960 - kPreSkip samples, and the result is 250 again.
    return read.Ok() ? static_cast<double>(read.decoded + oggwriter::kPreSkip) / 960 : -1;
  }

  logger::testkit::CapturedLog log_;
  std::unique_ptr<RecordingPeers> peers_;
  const std::string base_ = "base path/r\xC3\xA9union 1/";  // spaces, non-ASCII, a trailing "/"
};

TEST_F(MixRecordStoreTest, RecordIsUploadedRegisteredAndRemoved) {
  // The held pool keeps the processing from running until latch.Open(), so the local file can
  // still be read after Stop.
  Latch latch;
  auto r = Make(latch.Pool());
  // Base path, the users who get the record, not on the cloud, and the organisation.
  auto started = r->Start({base_, {"u1"}, false, "org-1"});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Record(*r, 250);
  ASSERT_TRUE(r->Stop().ok());
  const std::string original = ReadFile(RecordFile());
  latch.Open();
  // The two status updates after the start are uploading and then job_ready; the first status
  // comes with the task's creation.
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(peers_->Services().ConvertTaskStatuses(started->ConvertTaskID),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                              quillet::job_ready}));
  EXPECT_EQ(peers_->Services().Methods(),
            (std::vector<std::string>{std::string(method::kRecordConvertTaskCreate),
                                      std::string(method::kRecordConvertTaskSetRecordEndAt),
                                      std::string(method::kRecordConvertTaskUpdateStatus),
                                      std::string(method::kRecordConvertTaskSetS3SourcePath),
                                      std::string(method::kRecordConvertTaskUpdateStatus)}));
  const auto paths = Paths();
  ASSERT_EQ(paths.size(), 1u);
  // The base path already ends in "/", and the key does not double it.
  const std::string key = "base path/r\xC3\xA9union 1/source.ogg";
  EXPECT_EQ(paths[0].s3_source_path(), key);
  // Without record encryption the path is registered with an empty key and vector.
  EXPECT_EQ(paths[0].file_enc_key(), "");
  EXPECT_EQ(paths[0].file_enc_iv(), "");
  const std::string stored = peers_->Stored(key);
  // Comparing with == keeps a failure's message to the two sizes instead of the whole binary
  // contents.
  EXPECT_TRUE(stored == original) << stored.size() << " vs " << original.size();
  const fs::path copy = peers_->Dir() / "downloaded.ogg";
  WriteFile(copy, stored);
  EXPECT_EQ(DecodedFrames(copy), 250);
  // The local folders are removed in the background after the registration, so the test waits for
  // it.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(peers_->Dir() / "records" / "event 1"); }));
}

// The store restarts across a record's stop and stays down for 2 s: the pauses between the
// upload's attempts (1 s, then 2 s) outlast it, so the record is stored and registered, and
// its task ends in success.
TEST_F(MixRecordStoreTest, RecordOutlivesAStoreRestartAcrossItsStop) {
  peers_->Uploads() = {};  // the pauses the process has
  // A real pool of one thread: the processing starts as soon as Stop hands it over.
  tools::WorkerPool pool(1);
  auto r = Make(pool);
  auto started = r->Start({base_, {"u1"}, false, "org-1"});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Record(*r, 150);
  // The store goes down just before the stop, so the first upload attempt meets it down.
  peers_->LocalStore()->DownFor(std::chrono::seconds(2));
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(peers_->Services().ConvertTaskStatuses(started->ConvertTaskID),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                              quillet::job_ready}));
  // At least two attempts: the first failed while the store was down.
  EXPECT_GE(log_.Count("Try to upload file base path/r\xC3\xA9union 1/source.ogg in S3"), 2u);
  const fs::path copy = peers_->Dir() / "downloaded.ogg";
  WriteFile(copy, peers_->Stored("base path/r\xC3\xA9union 1/source.ogg"));
  EXPECT_EQ(DecodedFrames(copy), 150);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(peers_->Dir() / "records" / "event 1"); }));
}

// The stored file is AES-256-OFB of the record under a key pair that openssl recovers from the
// wrapped pair with the organisation's master key.
TEST_F(MixRecordStoreTest, EncryptedRecordDecryptsToTheRecordFile) {
  peers_->Config().Record.EncryptionEnabled = true;
  Latch latch;
  auto r = Make(latch.Pool());
  ASSERT_TRUE(r->Start({base_, {"u1"}, false, "org-1"}).ok());
  Record(*r, 150);
  ASSERT_TRUE(r->Stop().ok());
  const std::string original = ReadFile(RecordFile());
  latch.Open();
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  const auto paths = Paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].s3_source_path(), "base path/r\xC3\xA9union 1/source.ogg.enc");
  // Wrapping with AES-CBC pads a whole block onto input that fills its blocks: the 32-byte key
  // becomes 48 bytes, 96 hex digits, and the 16-byte vector becomes 32 bytes, 64 hex digits.
  ASSERT_EQ(paths[0].file_enc_key().size(), 96u);
  ASSERT_EQ(paths[0].file_enc_iv().size(), 64u);

  const fs::path dir = peers_->Dir();
  // Writes the wrapped bytes to a file, has openssl unwrap them with the organisation's master key
  // and vector, and returns the result as hex; stderr is merged in so a failure's text shows with
  // the status.
  auto unwrap = [&](const std::string& hex, const char* name) {
    WriteFile(dir / name, HexToBytes(hex));
    const auto run = RunCommand(std::string("openssl enc -d -aes-256-cbc -K ") + grpcclients::testkit::kDefaultMasterKeyHex +
                                " -iv " + grpcclients::testkit::kDefaultMasterIVHex + " -in " +
                                ShellQuote((dir / name).string()) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    return BytesToHex(run.output);
  };
  const std::string keyHex = unwrap(paths[0].file_enc_key(), "key.wrapped");
  const std::string ivHex = unwrap(paths[0].file_enc_iv(), "iv.wrapped");
  // Unwrapped, the record key is 32 bytes and the vector 16, as AES-256-OFB needs.
  EXPECT_EQ(keyHex.size(), 64u);
  EXPECT_EQ(ivHex.size(), 32u);

  const std::string stored = peers_->Stored(paths[0].s3_source_path());
  EXPECT_EQ(stored.size(), original.size());  // OFB: no header, no padding
  WriteFile(dir / "stored.enc", stored);
  // Decrypting with the unwrapped pair must give back the record file byte for byte.
  const auto dec = RunCommand("openssl enc -d -aes-256-ofb -K " + keyHex + " -iv " + ivHex + " -in " +
                              ShellQuote((dir / "stored.enc").string()) + " -out " +
                              ShellQuote((dir / "decrypted.ogg").string()) + " 2>&1");
  ASSERT_EQ(dec.status, 0) << dec.output;
  EXPECT_TRUE(ReadFile(dir / "decrypted.ogg") == original);
  EXPECT_EQ(DecodedFrames(dir / "decrypted.ogg"), 150);
}

// The upload worked but the records service refused the path: the object and the ".enc" file
// go, the record file stays, and the task's error ends in "quillet error".
TEST_F(MixRecordStoreTest, RefusedRegistrationRemovesTheEncryptedUpload) {
  peers_->Config().Record.EncryptionEnabled = true;
  tools::WorkerPool pool(1);
  auto r = Make(pool);
  auto started = r->Start({base_, {"u1"}, false, "org-1"});
  ASSERT_TRUE(started.ok());
  Record(*r, 100);
  // Only the registration of the path fails; the upload before it goes through.
  peers_->Services().FailNext(method::kRecordConvertTaskSetS3SourcePath,
                              grpc::Status(grpc::StatusCode::INTERNAL, "db down"));
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  const auto updates = peers_->Services().Requests<quillet::RecordConvertTaskUpdateStatusRequest>(
      method::kRecordConvertTaskUpdateStatus);
  EXPECT_EQ(updates[1].status(), quillet::error);
  EXPECT_EQ(updates[1].error(), "set record s3 path: rpc error: code = Internal desc = db down: quillet error");
  // The store answers with a 404 text for the key, so the uploaded object was deleted.
  EXPECT_NE(peers_->Stored("base path/r\xC3\xA9union 1/source.ogg.enc").find("status 404"), std::string::npos);
  std::vector<std::string> files;
  // The ".enc" file was removed and the record file kept, so it is the only regular file left.
  for (const auto& e : fs::recursive_directory_iterator(peers_->Dir() / "records"))
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"source.ogg"});
}

// Two records of one event in the same second: the second gets its own folder, and the first's
// clean-up does not take its file.
TEST_F(MixRecordStoreTest, RecordsStartedInOneSecondKeepTheirOwnFiles) {
  Latch latch;
  // A clock that stands still gives both records the same start second, which is what the folder
  // names would clash on.
  const auto now = std::chrono::system_clock::now();
  peers_->Connect();
  auto r = AudioRecorder::NewAudioRecorder("event 1", peers_->SharedConfig(), log_.Log(), peers_->Quillet(),
                                           peers_->Kms(), peers_->Events(), peers_->Repository(),
                                           {.background = &latch.Pool(), .now = [now] { return now; }});
  ASSERT_TRUE(r->Start({base_ + "first", {}, false, "org-1"}).ok());
  Record(*r, 100);
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(r->Start({base_ + "second", {}, false, "org-1"}).ok());
  Record(*r, 50);
  // Only now does the first record's processing, with its clean-up, run.
  latch.Open();  // the first record's processing runs while the second is written
  // The first record's two updates, uploading and the last one, show its processing and clean-up
  // have finished.
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  // 50 frames more after the clean-up make the second record 100 frames, so any frames lost when
  // its folder was touched show in the count.
  Record(*r, 50);
  ASSERT_TRUE(r->Stop().ok());
  // Four updates in all: two for each record.
  ASSERT_TRUE(peers_->Services().WaitForCalls(4, method::kRecordConvertTaskUpdateStatus));
  const auto paths = Paths();
  ASSERT_EQ(paths.size(), 2u);
  const fs::path second = peers_->Dir() / "second.ogg";
  // The second registration belongs to the second record.
  WriteFile(second, peers_->Stored(paths[1].s3_source_path()));
  EXPECT_EQ(DecodedFrames(second), 100);  // all 100 frames, none lost
}

}  // namespace
}  // namespace audioRecorder
