// The mix recorder with fake records services and a store that is down: states, the page
// file, the keep-alive watchdog, the convert task's status sequence and what stays on disk.
#include "internal/pkg/audioRecorder/audio_recorder.h"

#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "internal/pkg/audioProcessor/opus/opus_encoder.h"
#include "internal/pkg/audioRecorder/loss_report.h"
#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "logger/capture_testkit.h"
#include "pkg/oggwriter/ogg_writer.h"
#include "pkg/oggwriter/opusfile_testkit.h"
#include "pkg/tools/full_disk_testkit.h"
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
  // A record of a tone whose disk fills up (fill, given the record file) for 20 s of ticks and
  // is freed again; write errors carry cause. Up to slack frames may still fit once it is full.
  void RecordThroughAFullDisk(const std::function<void(const fs::path&)>& fill, const std::function<void()>& free,
                              const std::string& cause, std::uint64_t slack);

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
  const auto t0 = std::chrono::steady_clock::now();
  auto started = watched->Start(Params());
  ASSERT_TRUE(started.ok());
  // The background stays held meanwhile: a stop that waited for it would not come at all.
  const bool stopped = started->Done->WaitFor(tools::testkit::kPatience);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(stopped) << "the watchdog's stop waited for the busy background";
  EXPECT_GE(took, 1000ms) << "stopped before the ping time";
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

// frames 20 ms Opus frames of a tone.
std::vector<std::vector<std::uint8_t>> ToneFrames(int frames) {
  auto enc = audioProcessor::opus::NewOpusEncoder(32000).value();
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> pcm(960);
  std::vector<std::uint8_t> buf(1500);
  for (int k = 0; k < frames; ++k) {
    for (int i = 0; i < 960; ++i)
      pcm[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * (k * 960 + i) / 48000.0));
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(enc->EncodeFloat32(pcm, buf).value()));
  }
  return out;
}

// The record goes on through the full disk. The tick hears of it in a few lines: the first
// loss at once, then at most one line per 10 s with the frames lost since; the record's end
// tells how many frames were lost in all; and the file declares the length it decodes to
// (libopusfile), the frames written less the pre-skip.
void AudioRecorderTest::RecordThroughAFullDisk(const std::function<void(const fs::path&)>& fill,
                                               const std::function<void()>& free, const std::string& cause,
                                               std::uint64_t slack) {
  peers_.Config().Record.MinFileSizeKb = 0;
  Connect();
  const auto tone = ToneFrames(50);
  std::atomic<std::int64_t> nowMs{0};
  std::atomic<std::int64_t> taken{0};
  auto r = Make({.clock = [&] { return LossReport::Clock::time_point(std::chrono::milliseconds(nowMs.load())); },
                 .afterFrame = [&] { ++taken; }});
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok()) << started.error().Text();
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(RecordsDir()))
    if (e.is_regular_file()) file = e.path();
  std::int64_t handed = 0;
  std::vector<std::string> lines;
  auto tick = [&] {
    nowMs += 20;
    const auto& frame = tone[static_cast<std::size_t>(handed++) % tone.size()];
    if (Error err = r->ProcessOpusData(frame)) lines.push_back(err.Text());
  };
  // The disk's state changes only once the page writer has taken every frame before.
  auto drained = [&] { return Eventually([&] { return taken.load() == handed; }); };

  for (int i = 0; i < 100; ++i) tick();
  ASSERT_TRUE(drained());
  fill(file);
  const std::int64_t handedBefore = handed;
  ASSERT_TRUE(Eventually([&] {
    tick();
    return !lines.empty();
  })) << "no word of the lost frames";
  const std::int64_t firstLineAt = nowMs;
  for (int i = 0; i < 1000; ++i) tick();  // 20 s more of a full disk
  ASSERT_TRUE(drained());
  const auto whileFull = static_cast<std::uint64_t>(handed - handedBefore);
  free();
  for (int i = 0; i < 200; ++i) tick();
  nowMs += 10000;
  tick();  // 10 s after any line before: the frames lost since are told now
  ASSERT_TRUE(r->Stop().ok());

  // The first line, then at most one per 10 s: every lost frame told once.
  const std::regex line("mix record: ([0-9]+) frames? lost( since the last report)?: write ogg page: " + cause);
  std::uint64_t told = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[2].matched, i > 0) << lines[i];
    told += std::stoull(m[1]);
  }
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(1 + (nowMs - firstLineAt) / 10000)) << lines.size() << " lines";

  std::uint64_t lost = 0;
  const std::regex end("mix record stopped, ([0-9]+) frames \\(([0-9.]+) s\\) lost");
  for (const std::string& msg : log_.Messages("warn"))
    if (std::smatch m; std::regex_match(msg, m, end)) lost = std::stoull(m[1]);
  EXPECT_LE(lost, whileFull);
  EXPECT_GE(lost + slack, whileFull) << "the record's end does not tell the frames lost";
  EXPECT_EQ(told, lost);

  // The store is down: the file stays once its processing gave up.
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  EXPECT_EQ(Statuses(started->ConvertTaskID).back(), quillet::error);
  const auto read = oggwriter::testkit::ReadOpusFile(file);
  ASSERT_TRUE(read.Ok()) << read.Describe();
  EXPECT_EQ(read.pcmTotal, read.decoded) << read.Describe();
  EXPECT_EQ(read.decoded, (handed - static_cast<std::int64_t>(lost)) * 960 - oggwriter::kPreSkip) << read.Describe();
}

TEST_F(AudioRecorderTest, ARecordGoesOnThroughAFullDisk) {
  tools::testkit::SmallTmpfs disk(peers_.Dir() / "records", 2 << 20);
  if (disk.Unavailable()) GTEST_SKIP() << *disk.Unavailable();
  // The file's last block of 4 KiB takes a few frames more once the disk is full.
  RecordThroughAFullDisk([&](const fs::path&) { ASSERT_TRUE(disk.Fill()); }, [&] { disk.Free(); },
                         "No space left on device", 4096 / 28);
}

// The same without a disk of its own: the process's file size limit stops the file's growth.
TEST_F(AudioRecorderTest, ARecordGoesOnThroughAFileThatTakesNoMoreBytes) {
  std::optional<tools::testkit::FileSizeLimit> limit;
  RecordThroughAFullDisk(
      [&](const fs::path& file) {
        limit.emplace(static_cast<off_t>(fs::file_size(file)));
        ASSERT_TRUE(limit->Ok());
      },
      [&] { limit.reset(); }, "File too large", 0);
}

// A page writer that stalls (a disk that hangs) until its queue is full: the frames refused
// meanwhile are lost without leaving a gap in the stream's timeline, and told like the others.
TEST_F(AudioRecorderTest, FramesAStalledWriterCouldNotQueueLeaveNoGap) {
  peers_.Config().Record.MinFileSizeKb = 0;
  Connect();
  const auto tone = ToneFrames(50);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::int64_t> taken{0};
  auto r = Make({.afterFrame = [released, &taken] {
    released.wait();
    ++taken;
  }});
  auto started = r->Start(Params());
  ASSERT_TRUE(started.ok()) << started.error().Text();
  std::int64_t handed = 0;
  std::vector<std::string> lines;
  auto tick = [&] {
    if (Error err = r->ProcessOpusData(tone[static_cast<std::size_t>(handed++) % tone.size()]))
      lines.push_back(err.Text());
  };
  while (lines.empty() && handed < 20000) tick();  // the queue holds 10000
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "mix record: 1 frame lost: mix record queue full: frame dropped");
  for (int i = 0; i < 50; ++i) tick();
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return taken.load() == handed - 51; }));
  for (int i = 0; i < 100; ++i) tick();
  ASSERT_TRUE(r->Stop().ok());
  EXPECT_EQ(log_.Count("mix record stopped, 51 frames (1.02 s) lost"), 1u);

  ASSERT_TRUE(peers_.Services().WaitForCalls(2, method::kRecordConvertTaskUpdateStatus));
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(RecordsDir()))
    if (e.is_regular_file()) file = e.path();
  const auto read = oggwriter::testkit::ReadOpusFile(file);
  ASSERT_TRUE(read.Ok()) << read.Describe();
  EXPECT_EQ(read.pcmTotal, read.decoded) << read.Describe();
  EXPECT_EQ(read.decoded, (handed - 51) * 960 - oggwriter::kPreSkip) << read.Describe();
}

}  // namespace
}  // namespace audioRecorder
