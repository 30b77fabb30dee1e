// The mix recorder with fake records services and a store that is down: states, the page
// file, the keep-alive watchdog, the convert task's status sequence and what stays on disk.
#include "internal/pkg/audioRecorder/audio_recorder.h"

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "logger/capture_testkit.h"
#include "pkg/tools/held_pool_testkit.h"
#include "pkg/tools/wait_testkit.h"

namespace audioRecorder {
namespace {

using namespace std::chrono_literals;
using customErrors::Error;
namespace method = grpcclients::testkit::method;
namespace fs = std::filesystem;
using repositories::testkit::RecordingPeers;
using repositories::testkit::Store;
using tools::testkit::Eventually;

using Latch = tools::testkit::HeldPool;

std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class AudioRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  void Connect() { peers_.Connect(); }

  std::shared_ptr<AudioRecorder> Make(AudioRecorder::Options o = {}) {
    if (!o.background) o.background = &pool_;
    if (!o.timers) o.timers = timers_.get();
    return AudioRecorder::NewAudioRecorder("event-1", peers_.SharedConfig(), log_.Log(), peers_.Quillet(),
                                           peers_.Kms(), peers_.Events(), peers_.Repository(), o);
  }
  static StartParams Params(std::string base = "records/base/") { return {std::move(base), {"u1", "u2"}, true, "org-1"}; }
  std::vector<quillet::TaskStatus> Statuses(const std::string& task) {
    return peers_.Services().ConvertTaskStatuses(task);
  }
  fs::path RecordsDir() const { return peers_.Dir() / "records" / "event-1"; }

  logger::testkit::CapturedLog log_;
  RecordingPeers peers_{Store::kDown, log_.Log()};
  std::unique_ptr<tools::Timers> timers_ = tools::Timers::NewManual();
  tools::WorkerPool pool_{2};
};

TEST_F(AudioRecorderTest, StatesAndTheirErrors) {
  auto r = Make();
  // A hub stopped without ever recording closes the signal it was given.
  EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(r->Pause().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(r->Resume().Is(customErrors::ErrAudioRecordAlreadyStarted));
  EXPECT_TRUE(r->ProcessOpusData(std::vector<std::uint8_t>(10, 1)).ok());  // no record: nothing, no error

  auto first = r->Start(Params());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->ConvertTaskID, "convert-task-1");
  EXPECT_TRUE(r->IsRecording());
  EXPECT_TRUE(r->Start(Params()).error().Is(customErrors::ErrAudioRecordAlreadyStarted));
  ASSERT_TRUE(r->Pause().ok());
  EXPECT_TRUE(r->IsPaused());
  EXPECT_TRUE(r->Pause().Is(customErrors::ErrAudioRecordAlreadyStopped));
  ASSERT_TRUE(r->Resume().ok());
  EXPECT_TRUE(r->Resume().Is(customErrors::ErrAudioRecordAlreadyStarted));
  EXPECT_FALSE(first->Done->IsClosed());
  ASSERT_TRUE(r->Stop().ok());
  EXPECT_TRUE(first->Done->IsClosed());
  EXPECT_FALSE(r->IsRecording());
  EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordAlreadyStopped));

  auto second = r->Start(Params());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->Done, first->Done);
  EXPECT_FALSE(second->Done->IsClosed());
  EXPECT_TRUE(first->Done->IsClosed());
  ASSERT_TRUE(r->Pause().ok());
  ASSERT_TRUE(r->Stop().ok());  // a paused record stops like any
  EXPECT_FALSE(r->IsPaused());

  const auto create = peers_.Services().Requests<quillet::RecordConvertTaskCreateRequest>(method::kRecordConvertTaskCreate);
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[0].event_id(), "event-1");
  EXPECT_EQ(create[0].status(), quillet::record_in_progress);
  EXPECT_EQ(create[0].users_ids_from_signalling_size(), 2);
  EXPECT_TRUE(create[0].is_on_cloud());
  EXPECT_EQ(create[0].organization_id(), "org-1");
  EXPECT_EQ(create[0].record_start_at().nanos(), 0);  // whole seconds, as the folder's name

  auto noStore = AudioRecorder::NewAudioRecorder("event-1", peers_.SharedConfig(), log_.Log(), peers_.Quillet(), nullptr,
                                                 peers_.Events(), nullptr);
  EXPECT_TRUE(noStore->Start(Params()).error().Is(customErrors::ErrS3NotEnabled));
}

TEST_F(AudioRecorderTest, RefusedStarts) {
  const struct {
    std::string eventID, base, error;
  } cases[] = {
      {"..", "b", R"(event id ".." is not a folder name)"},
      {"../x", "b", R"(event id "../x" is not a folder name)"},
      {"", "b", R"(event id "" is not a folder name)"},
      {"ev", std::string("b\0x", 3), R"(s3 base path "b\x00x" holds a control character)"},
  };
  for (const auto& c : cases) {
    auto r = AudioRecorder::NewAudioRecorder(c.eventID, peers_.SharedConfig(), log_.Log(), peers_.Quillet(),
                                             peers_.Kms(), peers_.Events(), peers_.Repository());
    EXPECT_EQ(r->Start(Params(c.base)).error().Text(), c.error);
    EXPECT_FALSE(r->IsRecording());
  }
  EXPECT_TRUE(peers_.Services().CallsOf(method::kRecordConvertTaskCreate).empty());
  EXPECT_FALSE(fs::exists(peers_.Dir() / "x"));

  // The records service refuses: the error as it came; the folder and the header-only file stay.
  peers_.Services().FailNext(method::kRecordConvertTaskCreate, grpc::Status(grpc::StatusCode::INTERNAL, "no"));
  auto r = Make();
  EXPECT_EQ(r->Start(Params()).error().Text(), "rpc error: code = Internal desc = no");
  EXPECT_FALSE(r->IsRecording());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(RecordsDir()))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 96u);
}

// Frames become pages: granule positions 960, 1920, 2880, sequence numbers 2, 3, 4, the last page
// the end of the stream; the file is the owner's alone.
TEST_F(AudioRecorderTest, FramesArePagesOfThePrivateRecordFile) {
  Latch latch;
  auto r = Make({.background = &latch.Pool()});
  ASSERT_TRUE(r->Start(Params()).ok());
  for (std::size_t n : {100u, 120u, 90u}) ASSERT_TRUE(r->ProcessOpusData(std::vector<std::uint8_t>(n, 7)).ok());
  ASSERT_TRUE(r->ProcessOpusData({}).ok());  // an empty frame writes no page
  ASSERT_TRUE(r->Stop().ok());
  fs::path dir;
  for (const auto& e : fs::directory_iterator(RecordsDir())) dir = e.path();
  const fs::path file = dir / "source.ogg";
  const auto bytes = ReadFile(file);
  // Pages: 47 + 49 header bytes, then 28 + n per frame.
  ASSERT_EQ(bytes.size(), 96u + 128 + 148 + 118);
  auto page = [&](std::size_t at) {
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule << 8 | bytes[at + 6 + static_cast<std::size_t>(i)];
    return std::tuple{bytes[at + 5], granule, bytes[at + 18]};
  };
  EXPECT_EQ(page(96), std::make_tuple(std::uint8_t{0}, std::uint64_t{960}, std::uint8_t{2}));
  EXPECT_EQ(page(96 + 128), std::make_tuple(std::uint8_t{0}, std::uint64_t{1920}, std::uint8_t{3}));
  EXPECT_EQ(page(96 + 128 + 148), std::make_tuple(std::uint8_t{4}, std::uint64_t{2880}, std::uint8_t{4}));
  EXPECT_EQ(Mode(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Mode(dir), fs::perms::owner_all);
  EXPECT_EQ(Mode(RecordsDir()), fs::perms::owner_all);
}

// Stopped before any frame: 96 bytes, "validate record: empty file", the folder and the empty
// event folder go.
TEST_F(AudioRecorderTest, EmptyRecordIsRemovedAndReported) {
  auto r = Make();
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_.Services().WaitForCalls(1, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(Statuses(started->ConvertTaskID),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::error}));
  const auto update =
      peers_.Services().Requests<quillet::RecordConvertTaskUpdateStatusRequest>(method::kRecordConvertTaskUpdateStatus);
  EXPECT_EQ(update[0].error(), "validate record: empty file");
  EXPECT_EQ(peers_.Services().Methods(),
            (std::vector<std::string>{std::string(method::kRecordConvertTaskCreate),
                                      std::string(method::kRecordConvertTaskSetRecordEndAt),
                                      std::string(method::kRecordConvertTaskUpdateStatus)}));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(RecordsDir()); }));
  EXPECT_TRUE(fs::exists(peers_.Dir() / "records"));
}

// The minimum counts as empty; one byte more passes (and reaches the upload, which fails).
TEST_F(AudioRecorderTest, MinimumFileSize) {
  for (std::uintmax_t size : {10u * 1024, 10u * 1024 + 1}) {
    SCOPED_TRACE(size);
    const fs::path dir = peers_.Dir() / "records" / "ev" / std::to_string(size);
    fs::create_directories(dir);
    const fs::path file = dir / "source.ogg";
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    const Error err = processRecord({peers_.SharedConfig(), peers_.Quillet(), peers_.Kms(), peers_.Events(),
                                     peers_.Repository(), log_.Log(), "ev", "base", file, "task-1"});
    if (size == 10u * 1024) {
      EXPECT_EQ(err.Text(), "validate record: empty file");
      EXPECT_TRUE(err.Is(customErrors::ErrEmptyFile));
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_TRUE(err.Is(customErrors::ErrS3)) << err.Text();
      EXPECT_TRUE(fs::exists(file));
    }
  }
}

// A store that is down: every attempt fails, the task ends in error with a text ending in
// "s3 error", and the record file stays where it was, still private: it is the only copy.
TEST_F(AudioRecorderTest, StoreDownKeepsTheRecordFile) {
  peers_.Config().Record.MinFileSizeKb = 0;
  Connect();
  auto r = Make();
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r->ProcessOpusData(std::vector<std::uint8_t>(80, 3)).ok());
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(Statuses(started->ConvertTaskID),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading, quillet::error}));
  const auto last =
      peers_.Services().Requests<quillet::RecordConvertTaskUpdateStatusRequest>(method::kRecordConvertTaskUpdateStatus)[1];
  EXPECT_TRUE(last.error().ends_with(": s3 error")) << last.error();
  EXPECT_NE(last.error().find("Couldn't connect to server"), std::string::npos) << last.error();
  EXPECT_EQ(log_.Count("Try to upload file records/base/source.ogg in S3"), 3u);  // S3_SAVE_ATTEMPTS
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(RecordsDir()))
    if (e.is_regular_file()) file = e.path();
  EXPECT_EQ(file.filename(), "source.ogg");
  EXPECT_EQ(Mode(file), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AudioRecorderTest, EncryptedRecordWithTheStoreDownLeavesOnlyTheRecordFile) {
  peers_.Config().Record.MinFileSizeKb = 0;
  peers_.Config().Record.EncryptionEnabled = true;
  Connect();
  marlo::Event event;
  event.set_orgid("org-7");
  peers_.Services().SetEvent(event);
  auto r = Make();
  ASSERT_TRUE(r->Start(Params()).ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r->ProcessOpusData(std::vector<std::uint8_t>(80, 3)).ok());
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(peers_.Services().Requests<kms::GetRecordsMasterKeyRequest>(method::kGetRecordsMasterKey)[0].organizationid(),
            "org-7");
  // Events and key management between the end time and the upload.
  EXPECT_EQ(peers_.Services().Methods(),
            (std::vector<std::string>{std::string(method::kRecordConvertTaskCreate),
                                      std::string(method::kRecordConvertTaskSetRecordEndAt),
                                      std::string(method::kGetByID), std::string(method::kGetRecordsMasterKey),
                                      std::string(method::kRecordConvertTaskUpdateStatus),
                                      std::string(method::kRecordConvertTaskUpdateStatus)}));
  std::vector<std::string> files;
  ASSERT_TRUE(Eventually([&] {
    files.clear();
    for (const auto& e : fs::recursive_directory_iterator(RecordsDir()))
      if (e.is_regular_file()) files.push_back(e.path().filename().string());
    return files.size() == 1;
  }));
  EXPECT_EQ(files[0], "source.ogg");
}

TEST_F(AudioRecorderTest, KeyWrappingFailuresNameTheirStep) {
  peers_.Config().Record.MinFileSizeKb = 0;
  peers_.Config().Record.EncryptionEnabled = true;
  Connect();
  peers_.Services().SetMasterKey("00ff", "0011");  // a 2-byte master key
  auto r = Make();
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r->ProcessOpusData(std::vector<std::uint8_t>(80, 3)).ok());
  ASSERT_TRUE(r->Stop().ok());
  ASSERT_TRUE(peers_.Services().WaitForCalls(1, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(peers_.Services()
                .Requests<quillet::RecordConvertTaskUpdateStatusRequest>(method::kRecordConvertTaskUpdateStatus)[0]
                .error(),
            "encrypt record key: make keychain encrypter: invalid key size: 2");
}

TEST_F(AudioRecorderTest, EmptyConvertTaskIDLeavesTheFileUnprocessed) {
  peers_.Services().OnCall(method::kRecordConvertTaskCreate, [](const auto&, auto*) { return grpc::Status::OK; });
  auto r = Make();
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->ConvertTaskID, "");
  EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordConvertTaskIDNotExist));
  EXPECT_FALSE(r->IsRecording());
  EXPECT_EQ(peers_.Services().Calls().size(), 1u);  // nothing was started after the stop
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(RecordsDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(AudioRecorderTest, WatchdogStopsARecordWithoutKeepAlives) {
  auto r = Make();
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok());
  // Done's callbacks run on the closing thread after waiters wake: the result comes back
  // through its own future, not by reading after WaitFor.
  std::promise<bool> recordingWhenDone;
  auto recordingSeen = recordingWhenDone.get_future();
  started->Done->OnClose([&] { recordingWhenDone.set_value(r->IsRecording()); });
  timers_->Advance(20s);
  r->Ping();  // renewed: 30 s from here
  timers_->Advance(20s);
  EXPECT_TRUE(r->IsRecording());
  EXPECT_EQ(log_.Count("Stop audio record by ping!"), 0u);
  timers_->Advance(10s);
  EXPECT_EQ(log_.Count("Stop audio record by ping!"), 1u);
  ASSERT_TRUE(started->Done->WaitFor(tools::testkit::kPatience));
  EXPECT_FALSE(r->IsRecording());
  ASSERT_EQ(recordingSeen.wait_for(tools::testkit::kPatience), std::future_status::ready);
  EXPECT_FALSE(recordingSeen.get()) << "the record was still reported running as its Done closed";
  // The next record has its own watchdog; the stopped one's is gone.
  auto next = r->Start(Params());
  ASSERT_TRUE(next.ok());
  timers_->Advance(29s);
  EXPECT_TRUE(r->IsRecording());
  EXPECT_TRUE(r->Stop().ok());
  timers_->Advance(60s);
  EXPECT_EQ(log_.Count("Stop audio record by ping!"), 1u);
}

// The records service holds another record's processing, and with it the background's only
// thread (uploads and records-service calls can take every thread of the process's): the
// keep-alive watchdog's stop does not wait for them and lands within its limit and 100 ms.
TEST_F(AudioRecorderTest, WatchdogStopsOnTimeWhileTheBackgroundIsBusy) {
  peers_.Config().Record.MaxPingTimeSec = 1;
  Connect();
  tools::WorkerPool background(1);
  tools::Timers timers;  // real time
  auto make = [&](const std::string& eventID) {
    return AudioRecorder::NewAudioRecorder(eventID, peers_.SharedConfig(), log_.Log(), peers_.Quillet(), peers_.Kms(),
                                           peers_.Events(), peers_.Repository(),
                                           {.background = &background, .timers = &timers});
  };
  auto other = make("event-other");
  ASSERT_TRUE(other->Start(Params()).ok());
  peers_.Services().Hold(method::kRecordConvertTaskSetRecordEndAt);
  ASSERT_TRUE(other->Stop().ok());
  ASSERT_TRUE(peers_.Services().WaitForCalls(1, method::kRecordConvertTaskSetRecordEndAt));

  auto watched = make("event-1");
  auto started = watched->Start(Params());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(started.ok());
  const bool onTime = started->Done->WaitFor(1100ms - (std::chrono::steady_clock::now() - t0));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(onTime) << "stopped after " << took.count() << " ms";
  EXPECT_TRUE(Eventually([&] { return log_.Count("Stop audio record by ping!") == 1; }));
  peers_.Services().Release(method::kRecordConvertTaskSetRecordEndAt);
  EXPECT_TRUE(started->Done->WaitFor(tools::testkit::kPatience));
  EXPECT_FALSE(watched->IsRecording());
  EXPECT_TRUE(peers_.Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));  // both processed
}

// The tick's calls take no lock: they go on while Start waits for the records service, with
// the recorder's lock held.
TEST_F(AudioRecorderTest, TickAndPingNeverWaitForAStart) {
  auto r = Make();
  peers_.Services().Hold(method::kRecordConvertTaskCreate);
  auto start = std::async(std::launch::async, [&] { return r->Start(Params()); });
  ASSERT_TRUE(peers_.Services().WaitForCalls(1, method::kRecordConvertTaskCreate));
  auto ticks = std::async(std::launch::async, [&] {
    for (int tick = 0; tick < 100; ++tick) {
      EXPECT_FALSE(r->IsRecording());
      EXPECT_FALSE(r->IsPaused());
      EXPECT_TRUE(r->ProcessOpusData(std::vector<std::uint8_t>(10, 1)).ok());
      r->Ping();
    }
  });
  // The start is still held: the ticks cannot have waited for it.
  EXPECT_EQ(ticks.wait_for(tools::testkit::kPatience), std::future_status::ready);
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  peers_.Services().Release(method::kRecordConvertTaskCreate);
  ticks.wait();
  ASSERT_TRUE(start.get().ok());
  EXPECT_TRUE(r->Stop().ok());
}

}  // namespace
}  // namespace audioRecorder
