// Whole speech records against the real local store: the speech task's calls, the stored index
// parsed line by line, the stored WebM read by ffprobe and mkvinfo.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "internal/pkg/speechRecorder/recorder.h"
#include "logger/capture_testkit.h"
#include "pkg/tools/child_process_testkit.h"
#include "pkg/tools/command_testkit.h"
#include "pkg/tools/held_pool_testkit.h"
#include "pkg/tools/wait_testkit.h"

namespace speechRecorder {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace method = grpcclients::testkit::method;
using repositories::testkit::RecordingPeers;
using repositories::testkit::Store;
using tools::testkit::RunCommand;
using tools::testkit::ShellQuote;

class SpeechRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before the peers are built, so a machine without the local store connects nothing and
    // leaves no folders.
    if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
    peers_ = std::make_unique<RecordingPeers>(Store::kLocal, log_.Log());
  }
  std::shared_ptr<Recorder> Make(Recorder::Options o = {}) {
    // Each Make connects the peers first, so the recorder is built against services that are
    // already listening.
    peers_->Connect();
    return Recorder::New(log_.Log(), peers_->SharedConfig(), "event 1", peers_->Repository(), peers_->Quillet(),
                         std::move(o));
  }
  // 60 ticks: a speaks (PCM) in ticks 0-24 and 40-59, b (the single speaker's Opus frame) in
  // 10-19; c is silent throughout; every other tick is a silence marker for each.
  static void Speak(Recorder& r) {
    // The user ids hold a space and a dash, and the index lines below must carry them exactly as
    // given.
    const auto a = std::make_shared<const Speaker>(Speaker{"s-a", "user a"});
    const auto b = std::make_shared<const Speaker>(Speaker{"s-b", "user-b"});
    const auto c = std::make_shared<const Speaker>(Speaker{"s-c", "user-c"});
    auto enc = audioProcessor::opus::NewOpusEncoder(32000).value();
    std::vector<float> pcm(960);
    std::vector<std::uint8_t> opus(1500);
    for (int tick = 0; tick < 60; ++tick) {
      r.UpdateRecordTime();
      // There are 960 samples per tick, which is 20 ms at 48 kHz. Indexing by tick * 960 + i keeps
      // the 440 Hz sine continuous from one tick to the next.
      for (int i = 0; i < 960; ++i) pcm[i] = 0.3f * std::sin(2 * M_PI * 440 * (tick * 960 + i) / 48000);
      const bool aOn = tick < 25 || tick >= 40, bOn = tick >= 10 && tick < 20;
      if (aOn) r.WriteSpeakerPCM(a, pcm); else r.WriteSpeakerSilence(a);
      // The same PCM is encoded each b tick. EncodeFloat32 returns the byte count, and the span is
      // cut to it so only the encoded bytes are queued.
      if (bOn) r.WriteSpeakerOpus(b, std::span(opus).first(enc->EncodeFloat32(pcm, opus).value()));
      else r.WriteSpeakerSilence(b);
      r.WriteSpeakerSilence(c);
      r.EndOfTick();
    }
  }
  quillet::RecordSpeechTaskUpdateRequest LastUpdate() const {
    return peers_->Services().Requests<quillet::RecordSpeechTaskUpdateRequest>(method::kRecordSpeechTaskUpdate).back();
  }

  logger::testkit::CapturedLog log_;
  std::unique_ptr<RecordingPeers> peers_;
};

TEST_F(SpeechRecordStoreTest, FilesAreUploadedAndReported) {
  auto r = Make();
  // The base path holds a space and non-ASCII bytes. The reported paths below must keep them byte
  // for byte.
  ASSERT_TRUE(r->Start("speech base/\xC3\xA9v 1", "convert-1").ok());
  Speak(*r);
  ASSERT_TRUE(r->Stop().ok());
  // Both update calls must have arrived before the last one is read as the final report.
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordSpeechTaskUpdate));
  EXPECT_EQ(peers_->Services().SpeechTaskStatuses("speech-task-1"),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                              quillet::job_success}));
  const auto done = LastUpdate();
  EXPECT_EQ(done.s3metapath(), "speech base/\xC3\xA9v 1/speech.json");
  EXPECT_EQ(done.s3speechpath(), "speech base/\xC3\xA9v 1/speech.webm");

  // Every line parses; the times are those of the frames given.
  std::istringstream index(peers_->Stored(done.s3metapath()));
  std::vector<nlohmann::ordered_json> lines;
  // ordered_json keeps each line's keys in file order, so the key check below also checks their
  // order.
  for (std::string l; std::getline(index, l);) lines.push_back(nlohmann::ordered_json::parse(l));
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> keys = {"track_id", "user_id", "start_ms", "end_ms", "track_start_ms", "track_end_ms"};
  for (const auto& l : lines) {
    std::vector<std::string> got;
    for (const auto& [k, v] : l.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
  }
  // Worked times at 20 ms per tick: b speaks in ticks 10-19, giving 200 to 400 ms, and its segment
  // closes at tick 20. a's first segment closes at tick 25 (0 to 500 ms), so b's line comes first.
  // a's second segment covers ticks 40-59, giving 800 to 1200 ms on the record clock. Its track
  // time continues from 500, giving 500 to 900.
  EXPECT_EQ(lines[0], nlohmann::ordered_json::parse(
                          R"({"track_id":1,"user_id":"user-b","start_ms":200,"end_ms":400,"track_start_ms":0,"track_end_ms":200})"));
  EXPECT_EQ(lines[1], nlohmann::ordered_json::parse(
                          R"({"track_id":0,"user_id":"user a","start_ms":0,"end_ms":500,"track_start_ms":0,"track_end_ms":500})"));
  EXPECT_EQ(lines[2], nlohmann::ordered_json::parse(
                          R"({"track_id":0,"user_id":"user a","start_ms":800,"end_ms":1200,"track_start_ms":500,"track_end_ms":900})"));

  const fs::path webm = peers_->Dir() / "stored.webm";
  // The stored bytes are written to a local file so ffprobe and mkvinfo can read them.
  std::ofstream(webm, std::ios::binary) << peers_->Stored(done.s3speechpath());
  const auto probe = RunCommand("ffprobe -v warning -count_frames -show_entries stream=index,codec_name,nb_read_frames "
                                "-of csv=p=0 " + ShellQuote(webm.string()) + " 2>&1");
  ASSERT_EQ(probe.status, 0) << probe.output;
  // Five tracks (SPEECH_RECORD_MAX_WEBM_TRACKS), the silent speaker's without a block.
  EXPECT_EQ(probe.output, "0,opus,45\n1,opus,10\n2,opus,N/A\n3,opus,N/A\n4,opus,N/A\n");
  const auto info = RunCommand("mkvinfo --ui-language en_US " + ShellQuote(webm.string()) + " 2>&1");
  ASSERT_EQ(info.status, 0) << info.output;
  std::size_t tracks = 0;
  // Searching again from at + 1 steps past the match just found, so each track header is counted
  // once.
  for (auto at = info.output.find("+ Track\n"); at != std::string::npos; at = info.output.find("+ Track\n", at + 1)) ++tracks;
  EXPECT_EQ(tracks, 5u);
  // After the task succeeds, the event's local folder is removed. The removal happens in the
  // background, hence the wait.
  ASSERT_TRUE(tools::testkit::Eventually([&] { return !fs::exists(peers_->Dir() / "speech" / "event 1"); }));
}

TEST_F(SpeechRecordStoreTest, WithoutWebmOnlyTheIndexIsUploaded) {
  // The config is changed before Make, so this recorder never opens a WebM writer.
  peers_->Config().SpeechRecord.WriteWEBM = false;
  auto r = Make();
  ASSERT_TRUE(r->Start("speech base", "convert-1").ok());
  Speak(*r);
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordSpeechTaskUpdate));
  const auto done = LastUpdate();
  EXPECT_EQ(done.status(), quillet::job_success);
  EXPECT_EQ(done.s3speechpath(), "");
  EXPECT_EQ(done.s3metapath(), "speech base/speech.json");
  std::istringstream index(peers_->Stored(done.s3metapath()));
  int lines = 0;
  for (std::string l; std::getline(index, l);) lines += nlohmann::json::accept(l);
  EXPECT_EQ(lines, 3);
  // No speech.webm object exists, and the single put below is the index.
  EXPECT_NE(peers_->Stored("speech base/speech.webm").find("status 404"), std::string::npos);
  EXPECT_EQ(peers_->LocalStore()->Stats().puts, 1);
}

// The store restarts across a record's stop and stays down for 2 s: the pauses between the
// attempts (1 s, then 2 s) outlast it, both files are stored, the task ends in success and
// the folder goes.
TEST_F(SpeechRecordStoreTest, RecordOutlivesAStoreRestartAcrossItsStop) {
  peers_->Uploads() = {};  // the pauses the process has
  auto r = Make();
  ASSERT_TRUE(r->Start("speech base", "convert-1").ok());
  Speak(*r);
  // The store goes down before the stop, so the first upload attempts at the stop fail. The retry
  // pauses carry the upload past the outage.
  peers_->LocalStore()->DownFor(2s);
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordSpeechTaskUpdate));
  EXPECT_EQ(peers_->Services().SpeechTaskStatuses("speech-task-1"),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                              quillet::job_success}));
  // The index upload is logged at least twice: one attempt while the store is down and at least
  // one after it returns.
  EXPECT_GE(log_.Count("Try to upload file speech base/speech.json in S3"), 2u);
  std::istringstream index(peers_->Stored("speech base/speech.json"));
  int lines = 0;
  for (std::string l; std::getline(index, l);) lines += nlohmann::json::accept(l);
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(peers_->Stored("speech base/speech.webm").rfind("\x1A\x45\xDF\xA3", 0), 0u);  // EBML
  ASSERT_TRUE(tools::testkit::Eventually([&] { return !fs::exists(peers_->Dir() / "speech" / "event 1"); }));
}

// Two records of one event in the same second: the second gets its own folder, and the first's
// clean-up, which runs while the second writes, leaves it and its files alone.
TEST_F(SpeechRecordStoreTest, RecordsStartedInOneSecondKeepTheirOwnFolders) {
  // The held pool keeps the first record's finishing tasks from running until Open. This lets the
  // second record start before the first record's clean-up runs.
  tools::testkit::HeldPool latch;
  const auto second = std::chrono::system_clock::now();
  // The fixed clock gives both records the same time, so their folder names would collide without
  // the recorder's suffix.
  auto r = Make({.background = &latch.Pool(), .now = [second] { return second; }});
  // These bytes are queued as they are; nothing in this test decodes them.
  const std::vector<std::uint8_t> opus{0xFC, 0xFF, 0xFE};
  auto ticks = [&](const std::string& user) {
    const auto who = std::make_shared<const Speaker>(Speaker{"s-" + user, user});
    for (int i = 0; i < 6; ++i) {
      r->UpdateRecordTime();
      r->WriteSpeakerOpus(who, opus);
      r->EndOfTick();
    }
  };
  ASSERT_TRUE(r->Start("first", "convert-1").ok());
  ticks("first");
  ASSERT_TRUE(r->Stop().ok());
  // The second record starts while the first record's task is still held. Opening the latch then
  // lets the first record's upload and clean-up run during the second record.
  ASSERT_TRUE(r->Start("second", "convert-2").ok());
  latch.Open();
  // These are the first record's two updates, which show its finish has run.
  ASSERT_TRUE(peers_->Services().WaitForCalls(2, method::kRecordSpeechTaskUpdate));
  ticks("second");
  std::vector<fs::path> dirs;
  ASSERT_TRUE(tools::testkit::Eventually([&] {
    dirs.clear();
    // Only one folder remains: the first record's folder went after its upload, and the second
    // record's folder is still in use.
    for (const auto& e : fs::directory_iterator(peers_->Dir() / "speech" / "event 1")) dirs.push_back(e.path());
    return dirs.size() == 1;
  }));
  // Past its first 19 characters, the second record's folder name is "-1". That suffix is what
  // kept it apart from the first record's folder.
  EXPECT_EQ(dirs[0].filename().string().substr(19), "-1");
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_->Services().WaitForCalls(4, method::kRecordSpeechTaskUpdate));
  EXPECT_EQ(LastUpdate().status(), quillet::job_success);
  // The second record's own index was uploaded, showing that the first record's clean-up left its
  // files alone.
  EXPECT_NE(peers_->Stored("second/speech.json").find(R"("user_id":"second")"), std::string::npos);
}

}  // namespace
}  // namespace speechRecorder
