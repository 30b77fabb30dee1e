// The speech recorder with fake records services and a store that is down (uploads fail at
// once): states, the record clock, the speech task's status sequence, the drain and the stop.
#include "internal/pkg/speechRecorder/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/metrics/metrics_testkit.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "internal/pkg/speechRecorder/held_drain_testkit.h"
#include "logger/capture_testkit.h"
#include "tools/pkg/trace/trace.h"
#include "pkg/tools/held_pool_testkit.h"
#include "pkg/tools/wait_testkit.h"

namespace speechRecorder {
namespace {

using namespace std::chrono_literals;
using customErrors::Error;
using grpcclients::testkit::method::kRecordSpeechTaskCreate;
using grpcclients::testkit::method::kRecordSpeechTaskUpdate;
using repositories::testkit::RecordingPeers;
using repositories::testkit::Store;
using tools::testkit::Eventually;

using Latch = tools::testkit::HeldPool;

SpeakerPtr Who(const std::string& user) { return std::make_shared<const Speaker>(Speaker{"sp-" + user, user}); }

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::vector<std::uint8_t> kOpus{0xFC, 0xFF, 0xFE};  // stands for an Opus frame

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { peers_.Connect(); }
  // A reader that outlives its stop posts the record's finish to pool_ when it ends: each
  // task's last update shows that post made before pool_ goes with the fixture.
  void TearDown() override {
    for (const auto& created : peers_.Services().CallsOf(kRecordSpeechTaskCreate)) {
      if (!created.Response) continue;  // refused: no record
      const std::string task = created.Resp<quillet::RecordSpeechTaskCreateResponse>().taskid();
      EXPECT_TRUE(Eventually([&] {
        const auto statuses = peers_.Services().SpeechTaskStatuses(task);
        return !statuses.empty() && (statuses.back() == quillet::error || statuses.back() == quillet::job_success);
      })) << "speech task " << task << " never finished";
    }
  }

  std::shared_ptr<Recorder> Make(const std::string& eventID = "event-1", Recorder::Options o = {}) {
    if (!o.background) o.background = &pool_;
    return Recorder::New(log_.Log(), peers_.SharedConfig(), eventID, peers_.Repository(), peers_.Quillet(), o);
  }
  // One tick as the hub makes it: the clock, then the frames.
  static void Tick(Recorder& r, const std::vector<SpeakerPtr>& voiced, const std::vector<SpeakerPtr>& silent = {}) {
    r.UpdateRecordTime();
    for (const auto& s : silent) r.WriteSpeakerSilence(s);
    for (const auto& s : voiced) r.WriteSpeakerOpus(s, kOpus);
    r.EndOfTick();
  }
  std::string OnlySpeechTask() {
    auto created = peers_.Services().CallsOf(kRecordSpeechTaskCreate);
    EXPECT_EQ(created.size(), 1u);
    return created.empty() ? "" : created[0].Resp<quillet::RecordSpeechTaskCreateResponse>().taskid();
  }
  std::vector<quillet::RecordSpeechTaskUpdateRequest> Updates() {
    return peers_.Services().Requests<quillet::RecordSpeechTaskUpdateRequest>(kRecordSpeechTaskUpdate);
  }
  std::filesystem::path SpeechDir() const { return peers_.Dir() / "speech"; }

  logger::testkit::CapturedLog log_;
  RecordingPeers peers_{Store::kDown, log_.Log()};
  tools::WorkerPool pool_{2};
};

TEST_F(RecorderTest, StatesFollowTheTable) {
  auto r = Make();
  EXPECT_TRUE(r->Pause().ok());  // idle: paused without a record
  EXPECT_TRUE(r->IsPaused());
  EXPECT_FALSE(r->IsRecording());
  EXPECT_TRUE(r->Pause().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(r->Resume().ok());
  EXPECT_TRUE(r->Resume().Is(customErrors::ErrAudioRecordAlreadyStarted));
  EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordAlreadyStopped));

  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  EXPECT_TRUE(r->IsRecording());
  EXPECT_FALSE(r->IsPaused());
  EXPECT_TRUE(r->Start("base", "convert-1").Is(customErrors::ErrAudioRecordAlreadyStarted));
  ASSERT_TRUE(r->Pause().ok());
  EXPECT_TRUE(r->Stop().ok());
  EXPECT_FALSE(r->IsRecording());
  EXPECT_TRUE(r->IsPaused());  // a stop while paused leaves the flag
  EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordAlreadyStopped));
  ASSERT_TRUE(r->Start("base", "convert-2").ok());
  EXPECT_FALSE(r->IsPaused());
  EXPECT_TRUE(r->Stop().ok());

  auto noStore = Recorder::New(log_.Log(), peers_.SharedConfig(), "event-1", nullptr, peers_.Quillet());
  EXPECT_TRUE(noStore->Start("base", "c").Is(customErrors::ErrS3NotEnabled));
}

TEST_F(RecorderTest, RefusedStarts) {
  const struct {
    std::string eventID, basePath, error;
  } cases[] = {
      {"..", "base", R"(create temp dir: event id ".." is not a folder name)"},
      {"a/b", "base", R"(create temp dir: event id "a/b" is not a folder name)"},
      {"", "base", R"(create temp dir: event id "" is not a folder name)"},
      {"ev\n1", "base", R"(create temp dir: event id "ev\n1" is not a folder name)"},
      {"event-1", "base\r", R"(s3 base path "base\r" holds a control character)"},
  };
  for (const auto& c : cases) {
    auto r = Make(c.eventID);
    EXPECT_EQ(r->Start(c.basePath, "convert-1").Text(), c.error);
    EXPECT_FALSE(r->IsRecording());
  }
  EXPECT_FALSE(std::filesystem::exists(peers_.Dir() / "a"));
  EXPECT_TRUE(peers_.Services().CallsOf(kRecordSpeechTaskCreate).empty());

  peers_.Services().FailNext(kRecordSpeechTaskCreate, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto r = Make();
  EXPECT_EQ(r->Start("base", "convert-1").Text(), "create task: create speech task on quillet: rpc error: code = Unavailable desc = down");
  EXPECT_FALSE(r->IsRecording());
  // What was created stays: the folder and its index.
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SpeechDir())) left.push_back(e.path().filename());
  EXPECT_NE(std::find(left.begin(), left.end(), "speech.json"), left.end());
}

TEST_F(RecorderTest, ClockStartsAtZeroAndFramesCarryIt) {
  Latch latch;
  auto r = Make("event-1", {.background = &latch.Pool()});
  EXPECT_EQ(r->RecordTime(), 0ns);
  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  EXPECT_EQ(r->RecordTime(), -20ms);  // the first tick's advance makes it 0
  const auto a = Who("user-a"), b = Who("user-b");
  for (int i = 0; i < 3; ++i) Tick(*r, {}, {a, b});
  for (int i = 0; i < 6; ++i) Tick(*r, {a});  // ticks 3..8 (60 ms ..)
  Tick(*r, {}, {a});                          // tick 9 ends a's segment
  for (int i = 0; i < 5; ++i) Tick(*r, {b});  // 200 ms .. 280 ms, ended by the stop
  EXPECT_EQ(r->RecordTime(), 280ms);
  ASSERT_TRUE(r->Stop().ok());
  std::filesystem::path dir;
  for (const auto& e : std::filesystem::directory_iterator(SpeechDir() / "event-1")) dir = e.path();
  EXPECT_EQ(Lines(dir / "speech.json"),
            (std::vector<std::string>{
                R"({"track_id":0,"user_id":"user-a","start_ms":60,"end_ms":180,"track_start_ms":0,"track_end_ms":120})",
                R"({"track_id":1,"user_id":"user-b","start_ms":200,"end_ms":300,"track_start_ms":0,"track_end_ms":100})",
            }));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  for (const char* file : {"speech.json", "speech.webm"})
    EXPECT_EQ(std::filesystem::status(dir / file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  latch.Open();
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, kRecordSpeechTaskUpdate));  // finished before the latch goes
}

// The record's folder with its files: names and sizes, so a comparison shows what changed.
std::map<std::string, std::uintmax_t> FolderFiles(const std::filesystem::path& eventDir) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(eventDir, ec))
    if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
  return out;
}

// The store is down: the uploads fail after their attempts and the task ends in error. The
// folder holds the record's only copy: it stays as the stop left it.
TEST_F(RecorderTest, FailedUploadEndsTheTaskInErrorAndKeepsTheFiles) {
  auto r = Make();
  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  for (int i = 0; i < 10; ++i) Tick(*r, {Who("u")});
  Tick(*r, {}, {Who("u")});  // the segment ends: a line in speech.json, blocks in speech.webm
  ASSERT_TRUE(r->Stop().ok());
  const auto stopped = FolderFiles(SpeechDir() / "event-1");
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, kRecordSpeechTaskUpdate));
  ASSERT_TRUE(pool_.WaitPostedDone(std::chrono::steady_clock::now() + tools::testkit::kPatience));  // finished
  EXPECT_EQ(FolderFiles(SpeechDir() / "event-1"), stopped);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_GT(stopped.at("speech.json"), 0u);
  EXPECT_GT(stopped.at("speech.webm"), 0u);
  const std::string task = OnlySpeechTask();
  EXPECT_EQ(peers_.Services().SpeechTaskStatuses(task),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading, quillet::error}));
  const auto updates = Updates();
  EXPECT_TRUE(updates[0].has_endat());
  EXPECT_EQ(updates[1].error().rfind("upload speech meta file to s3: upload to s3: s3: PUT http://127.0.0.1:1/", 0), 0u)
      << updates[1].error();
  EXPECT_EQ(peers_.Services().CallsOf(kRecordSpeechTaskCreate)[0].Req<quillet::RecordSpeechTaskCreateRequest>()
                .recordconverttaskid(),
            "convert-1");
  EXPECT_EQ(log_.Count("failed to finish speech task"), 1u);
  // The record's life as the debug server's /debug/events shows it.
  std::string events;
  EXPECT_TRUE(Eventually([&] {
    events = trace::Events::Default().Page();
    return events.find("failed: event event-1: speech record of task " + task +
                       " not delivered: upload speech meta file to s3: ") != std::string::npos;
  })) << events;
  EXPECT_NE(events.find("event event-1: speech record started, task " + task), std::string::npos) << events;
  EXPECT_NE(events.find("event event-1: speech record stopped\n"), std::string::npos) << events;
}

// Whether the online gauge has a series of the event.
bool Online(const std::string& eventID) {
  return metrics::testkit::FindSeries(metrics::SpeechRecordsOnline(), {{"event_id", eventID}}).has_value();
}

// Nothing is uploaded, so the folder stays.
TEST_F(RecorderTest, StopWithAnErrorSkipsTheUploads) {
  auto r = Make("event-counted");
  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  EXPECT_TRUE(Online("event-counted"));
  for (int i = 0; i < 10; ++i) Tick(*r, {Who("u")});
  const Error cause = Error::New("writer broke");
  ASSERT_TRUE(r->StopWithError(cause).ok());
  ASSERT_TRUE(peers_.Services().WaitForCalls(1, kRecordSpeechTaskUpdate));
  EXPECT_EQ(peers_.Services().SpeechTaskStatuses(OnlySpeechTask()),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::error}));
  EXPECT_EQ(Updates()[0].error(), "writer broke");
  EXPECT_FALSE(Updates()[0].has_endat());
  ASSERT_TRUE(pool_.WaitPostedDone(std::chrono::steady_clock::now() + tools::testkit::kPatience));
  EXPECT_EQ(FolderFiles(SpeechDir() / "event-counted").size(), 2u);
  EXPECT_FALSE(Online("event-counted"));
  const auto finished =
      metrics::testkit::FindSeries(metrics::SpeechRecordsTotal(), {{"org_id", "org-1"}, {"end_err", "writer broke"}});
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->counter.value, 1);
}

// The online gauge of the event: its value, or -1 without a series.
double OnlineCount(const std::string& eventID) {
  auto s = metrics::testkit::FindSeries(metrics::SpeechRecordsOnline(), {{"event_id", eventID}});
  return s ? s->gauge.value : -1;
}

// An event relaunched while its old hub's recorder still stops (its drain held here) has a
// second recorder recording: both hold the event's one series, and each stop counts its own
// record out, whichever ends first.
TEST_F(RecorderTest, OnlineGaugeCountsEachRecordOfARelaunchedEvent) {
  const struct {
    const char* name;
    bool oldEndsFirst;
  } cases[] = {{"the old recorder's stop ends first", true}, {"the new record stops during the old stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string event = std::string("event-relaunched-") + (c.oldEndsFirst ? "1" : "2");
    testkit::HeldDrain held;
    auto old = Make(event, held.Hooks({.drainWait = 10ms}));
    ASSERT_TRUE(old->Start("base", "convert-old").ok());
    auto stopping = std::async(std::launch::async, [&] { return old->Stop(); });
    ASSERT_TRUE(held.WaitDraining());
    auto relaunched = Make(event);
    ASSERT_TRUE(relaunched->Start("base", "convert-new").ok());
    EXPECT_EQ(OnlineCount(event), 2);
    if (c.oldEndsFirst) {
      held.Done();
      EXPECT_TRUE(stopping.get().ok());
      EXPECT_EQ(OnlineCount(event), 1) << "one record runs";
      EXPECT_TRUE(relaunched->Stop().ok());
    } else {
      EXPECT_TRUE(relaunched->Stop().ok());
      EXPECT_EQ(OnlineCount(event), 1) << "the old record is still stopping";
      held.Done();
      EXPECT_TRUE(stopping.get().ok());
    }
    EXPECT_EQ(OnlineCount(event), -1) << "no record runs: no series";
    held.ReleaseReader();
  }
}

// Frames of PCM make the reader encode; many of them keep it busy well past a short drain.
void QueuePCM(Recorder& r, const SpeakerPtr& who, int frames) {
  std::vector<float> pcm(960);
  for (int i = 0; i < 960; ++i) pcm[i] = 0.2f * std::sin(i * 0.05f);
  for (int i = 0; i < frames; ++i) {
    r.UpdateRecordTime();
    r.WriteSpeakerPCM(who, pcm);
    r.EndOfTick();
  }
}

// A reader still writing when the stop's wait ends keeps its writers: it closes them itself
// when it is done, and the task finishes then. Nothing is written after a close.
TEST_F(RecorderTest, ReaderOutlivingTheDrainClosesTheWritersItself) {
  testkit::HeldDrain held;  // holds the reader past the stop's wait
  auto r = Make("event-1", held.Hooks({.drainWait = 10ms}));
  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  QueuePCM(*r, Who("u"), 1500);
  held.Done();  // nothing to do in the drain
  ASSERT_TRUE(r->Stop().ok());
  EXPECT_EQ(log_.Count("failed to drain frames queue for 4s"), 1u);
  EXPECT_FALSE(r->IsRecording());
  held.ReleaseReader();
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, kRecordSpeechTaskUpdate));
  EXPECT_EQ(peers_.Services().SpeechTaskStatuses(OnlySpeechTask()),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading, quillet::error}));
  EXPECT_EQ(log_.Count("failed to process frame"), 0u);
  EXPECT_EQ(log_.Count("failed to stop recorder"), 0u);
  // A new record may start while the old reader still runs: it has its own queue.
  ASSERT_TRUE(r->Start("base", "convert-2").ok());
  EXPECT_TRUE(r->Stop().ok());
}

// Around the moment the reader ends, the stop's wait may end first or last: whoever is last
// closes the writers, exactly once.
TEST_F(RecorderTest, StopAndReaderNeverBothCloseTheWriters) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto r = Make("event-" + std::to_string(round), {.drainWait = std::chrono::milliseconds(round * 3)});
    ASSERT_TRUE(r->Start("base", "convert-1").ok());
    QueuePCM(*r, Who("u"), 40);
    EXPECT_TRUE(r->Stop().ok());
  }
  ASSERT_TRUE(peers_.Services().WaitForCalls(24, kRecordSpeechTaskUpdate));
  EXPECT_EQ(peers_.Services().CallsOf(kRecordSpeechTaskUpdate).size(), 24u);  // two per record
  EXPECT_EQ(log_.Count("failed to process frame"), 0u);
  EXPECT_EQ(log_.Count("failed to stop recorder"), 0u);
}

// The tick's calls take no lock of the recorder: ticks run while a stop holds it in its
// drain, and the stop waits for them there. The reader is held until the stop is through, so
// the drain fails whatever the machine's speed.
TEST_F(RecorderTest, TickGoesOnWhileAStopDrains) {
  testkit::HeldDrain held;
  auto r = Make("event-1", held.Hooks({.drainWait = 10ms}));
  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  const auto who = Who("u");
  QueuePCM(*r, who, 50);
  auto stop = std::async(std::launch::async, [&] { return r->Stop(); });
  ASSERT_TRUE(held.WaitDraining());
  // A tick that took the stop's lock would wait here until the stop gave up on it.
  for (int i = 0; i < 100; ++i) {
    (void)r->IsRecording();
    (void)r->IsPaused();
    r->UpdateRecordTime();
    r->WriteSpeakerSilence(who);
    r->WriteSpeakerOpus(who, kOpus);
    r->EndOfTick();
  }
  held.Done();
  EXPECT_TRUE(stop.get().ok());
  EXPECT_TRUE(held.DoneInTheDrain());
  EXPECT_EQ(log_.Count("failed to drain frames queue for 4s"), 1u);
  held.ReleaseReader();  // the reader closes the writers and finishes; the fixture waits for that
}

TEST_F(RecorderTest, FullQueueDropsFramesWithALine) {
  auto r = Make();
  ASSERT_TRUE(r->Start("base", "convert-1").ok());
  QueuePCM(*r, Who("u"), static_cast<int>(kFramesQueueCapacity) + 2000);
  EXPECT_GE(log_.Count("big lag on writing speech, skip frame"), 1u);
  EXPECT_TRUE(r->Stop().ok());
}

// From now on every write of the running record's speech.webm fails: its descriptor refers to
// /dev/full.
void FillTheDiskUnderTheWebmFile() {
  int webm = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.filename() == "speech.webm") webm = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(webm, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(full, webm), webm);
  ::close(full);
}

// A write failure of speech.webm ends the record with that error from another thread: the
// reader, which reported it, never waits for itself, and the recorder's lock is free again.
// That stop never waits behind the background's work either (the uploads and records-service
// calls that can hold it): here its only thread is held until the record has stopped.
TEST_F(RecorderTest, FatalWebmErrorStopsTheRecordWithoutDeadlock) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "background busy" : "background free");
    Latch latch;
    if (!busy) latch.Open();
    const std::string eventID = busy ? "event-busy" : "event-free";
    auto r = Make(eventID, {.background = &latch.Pool()});
    ASSERT_TRUE(r->Start("base", "convert-1").ok());
    const std::string task = peers_.Services().CallsOf(kRecordSpeechTaskCreate).back()
                                 .Resp<quillet::RecordSpeechTaskCreateResponse>().taskid();
    FillTheDiskUnderTheWebmFile();
    for (int i = 0; i < 10; ++i) Tick(*r, {Who("u")});
    Tick(*r, {}, {Who("u")});  // the segment is kept: its blocks go to the file and fail
    ASSERT_TRUE(Eventually([&] { return !r->IsRecording(); }));
    latch.Open();
    ASSERT_TRUE(Eventually([&] { return peers_.Services().SpeechTaskStatuses(task).size() == 2; }));
    EXPECT_EQ(peers_.Services().SpeechTaskStatuses(task),
              (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::error}));
    EXPECT_EQ(Updates().back().error(), "write webm file: No space left on device");
    EXPECT_EQ(log_.Count("failed to drain frames queue for 4s"), 0u);  // the stop never waited for itself
    EXPECT_TRUE(r->Stop().Is(customErrors::ErrAudioRecordAlreadyStopped));
    const Error again = r->Start("base", "convert-2");  // the lock is free
    ASSERT_TRUE(again.ok()) << again.Text();
    EXPECT_TRUE(r->Stop().ok());
    ASSERT_TRUE(latch.Pool().WaitPostedDone(std::chrono::steady_clock::now() + tools::testkit::kPatience));
  }
  EXPECT_EQ(log_.Count("fatal error on writing mkv block, stopping"), 2u);
}

}  // namespace
}  // namespace speechRecorder
