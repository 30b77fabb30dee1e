// The hub's recording control and the tick's recording steps, with real recorders writing real
// files (fake records services, a store that is down). A latch on the recorders' background
// pool keeps the files on disk between a stop and the clean-up, so the tests read them.
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "logger/capture_testkit.h"
#include "internal/pkg/speechRecorder/held_drain_testkit.h"
#include "pkg/oggwriter/ogg_writer.h"
#include "pkg/oggwriter/opusfile_testkit.h"
#include "pkg/tools/held_pool_testkit.h"
#include "pkg/webmwriter/webm_dump_testkit.h"
#include "tools/pkg/mem/alloc_counter.h"

namespace mixhall {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using repositories::testkit::RecordingPeers;
using repositories::testkit::Store;
using testkit::Eventually;

using Latch = tools::testkit::HeldPool;

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RecordingHubTest : public ::testing::Test, protected testkit::TickedHub {
 protected:
  void SetUp() override { Build(); }
  // The hub stops (and stops its records) while the peers and the latch still exist.
  void TearDown() override { Release(); }
  // pool: the hub's own (the process's when null), which must outlive it.
  void Build(speechRecorder::RecorderOptions speech = {}, tools::WorkerPool* pool = nullptr) {
    peers_.Config().Record.MinFileSizeKb = 0;
    peers_.Connect();
    auto cfg = peers_.SharedConfig();
    mix_ = audioRecorder::AudioRecorder::NewAudioRecorder(eventID_, cfg, log_.Log(), peers_.Quillet(), peers_.Kms(),
                                                          peers_.Events(), peers_.Repository(),
                                                          {.background = &latch_.Pool()});
    speech.background = &latch_.Pool();
    speech_ = speechRecorder::Recorder::New(log_.Log(), cfg, eventID_, peers_.Repository(), peers_.Quillet(),
                                            std::move(speech));
    MixHall::Collaborators with;
    with.audioRecorder = mix_;
    with.speechRecorder = speech_;
    Rebuild(*cfg, log_.Log(), with, pool);
  }
  // The only folder of a record under dir.
  static fs::path OnlyFolder(const fs::path& dir) {
    fs::path out;
    for (const auto& e : fs::directory_iterator(dir)) out = e.path();
    return out;
  }
  fs::path SpeechFolder() const { return OnlyFolder(peers_.Dir() / "speech" / eventID_); }
  fs::path MixFile() const { return OnlyFolder(peers_.Dir() / "records" / eventID_) / "source.ogg"; }
  // The audio pages of an Ogg file: everything after the two header pages (47 + 49 bytes).
  static std::vector<std::vector<std::uint8_t>> OggPackets(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<std::uint8_t> f{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 96; at + 27 <= f.size();) {
      const std::size_t laces = f[at + 26];
      std::size_t len = 0;
      for (std::size_t i = 0; i < laces; ++i) len += f[at + 27 + i];
      out.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at + 27 + laces),
                       f.begin() + static_cast<std::ptrdiff_t>(at + 27 + laces + len));
      at += 27 + laces + len;
    }
    return out;
  }

  logger::testkit::CapturedLog log_;
  RecordingPeers peers_{Store::kDown, log_.Log(), [] {
                          configs::Config c = testkit::TestConfig();
                          return c;
                        }()};
  Latch latch_;
  std::shared_ptr<audioRecorder::AudioRecorder> mix_;
  std::shared_ptr<speechRecorder::Recorder> speech_;
};

// One speaker: the tick's Opus all-mix is that speaker's frame in the speech record, byte for
// byte what the microphone-off listener got; the listener (with a user id) gets silence.
TEST_F(RecordingHubTest, SingleSpeakerIsRecordedWithTheAllMix) {
  UserPtr speaker = Attach("speaker", ::proto::OPUS, 21, true);
  Attach("listener", ::proto::OPUS, 22, false);
  Speak(speaker, 1021, 440);
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "convert-1").ok());
  Ticks(40);
  ASSERT_TRUE(Hub().StopSpeechRecord().ok());

  std::vector<std::vector<std::uint8_t>> heard;
  for (const auto& r : Link().For(22)) heard.push_back(r.payload);
  const auto d = webmwriter::testkit::ReadWebm(SpeechFolder() / "speech.webm");
  ASSERT_TRUE(d.ok) << d.status;
  std::map<std::uint64_t, std::vector<std::vector<std::uint8_t>>> blocks;
  for (const auto& c : d.clusters)
    for (const auto& b : c.blocks) blocks[b.track].push_back(b.data);
  ASSERT_EQ(blocks.size(), 1u);  // the listener's track has no block
  const auto& frames = blocks.begin()->second;
  ASSERT_GE(frames.size(), 30u);
  // In order, each one a payload the listener received (the rest were silence keepalives).
  auto at = heard.begin();
  for (const auto& f : frames) {
    at = std::find(at, heard.end(), f);
    ASSERT_NE(at, heard.end()) << "a speech block that no listener got";
    ++at;
  }
  const auto lines = Lines(SpeechFolder() / "speech.json");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["user_id"], "user-speaker");
}

// Five speakers at voice powers 0.9 .. 0.1 and the default of three: PCM frames of the three
// loudest; the other two get neither audio nor a silence marker (they are not silent).
TEST_F(RecordingHubTest, OnlyTheLoudestSpeakersAreRecorded) {
  const double powers[] = {0.9, 0.2, 0.7, 0.1, 0.8};
  std::vector<UserPtr> users;
  for (int i = 0; i < 5; ++i) {
    users.push_back(Attach("s" + std::to_string(i), ::proto::OPUS, 30 + i, true));
    Speak(users.back(), 1030 + i, 300 + 100 * i);
  }
  Ticks(10);  // the jitter buffers fill
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) users[i]->Vad().AnalyzeVoice(static_cast<float>(powers[i]));
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "convert-1").ok());
  Ticks(20);
  ASSERT_TRUE(Hub().StopSpeechRecord().ok());
  std::set<std::string> recorded;
  for (const auto& l : Lines(SpeechFolder() / "speech.json")) {
    const auto j = nlohmann::json::parse(l);
    recorded.insert(j["user_id"].get<std::string>());
    EXPECT_EQ(j["end_ms"].get<int>() - j["start_ms"].get<int>(), 400);
  }
  EXPECT_EQ(recorded, (std::set<std::string>{"user-s0", "user-s2", "user-s4"}));
  const auto d = webmwriter::testkit::ReadWebm(SpeechFolder() / "speech.webm");
  std::set<std::uint64_t> tracks;
  for (const auto& c : d.clusters)
    for (const auto& b : c.blocks) tracks.insert(b.track);
  EXPECT_EQ(tracks.size(), 3u);
}

// The mix record needs the Opus all-mix every tick: encoded though nobody listens in Opus, the
// silence frame when nobody speaks. The file with its pause opens in the format's reference
// library and decodes to the ticks recorded unpaused.
TEST_F(RecordingHubTest, MixRecordGetsAnOpusFrameEveryTick) {
  UserPtr g722 = Attach("g722", ::proto::G722, 41, true);
  Attach("pcmu", ::proto::G711_PCMU, 42, false);
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", false}).ok());
  Ticks(10);  // nobody speaks: the Opus silence frame
  Speak(g722, 1041, 500);
  Ticks(30);
  ASSERT_TRUE(Hub().PauseAudioRecord().ok());
  Ticks(5);  // paused: nothing goes to the file
  ASSERT_TRUE(Hub().ResumeAudioRecord().ok());
  Ticks(5);
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  const auto packets = OggPackets(MixFile());
  ASSERT_EQ(packets.size(), 45u);
  std::set<std::vector<std::uint8_t>> silence(packets.begin(), packets.begin() + 10);
  EXPECT_EQ(silence.size(), 1u);  // one prepared silence frame, ten times
  std::set<std::vector<std::uint8_t>> sound(packets.begin() + 20, packets.end());
  EXPECT_GT(sound.size(), 20u);  // encoded audio differs from tick to tick
  const auto read = oggwriter::testkit::ReadOpusFile(MixFile());
  ASSERT_TRUE(read.Ok()) << read.Describe();
  EXPECT_EQ(read.pcmTotal, 45 * 960 - oggwriter::kPreSkip) << read.Describe();
  EXPECT_EQ(read.decoded, read.pcmTotal) << read.Describe();
}

TEST_F(RecordingHubTest, ControlCallsAndTheirErrors) {
  EXPECT_TRUE(Hub().PingAudioRecord().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(Hub().StopAudioRecord().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(Hub().PauseAudioRecord().Is(customErrors::ErrAudioRecordAlreadyStopped));
  EXPECT_TRUE(Hub().ResumeAudioRecord().Is(customErrors::ErrAudioRecordAlreadyStarted));

  ASSERT_TRUE(Hub().StartAudioRecord({"base", {"u"}, false, "org", true}).ok());
  EXPECT_TRUE(speech_->IsRecording());
  ASSERT_TRUE(Hub().PauseAudioRecord().ok());
  EXPECT_TRUE(mix_->IsPaused());
  EXPECT_TRUE(speech_->IsPaused());
  EXPECT_TRUE(Hub().PingAudioRecord().ok());  // a paused record is still recording
  // The speech record was resumed on its own: its refusal is only logged.
  ASSERT_TRUE(Hub().ResumeSpeechRecord().ok());
  EXPECT_TRUE(Hub().ResumeAudioRecord().ok());
  EXPECT_EQ(log_.Count("failed to resume speech record"), 1u);
  EXPECT_FALSE(mix_->IsPaused());

  // A start that fails carries its cause.
  EXPECT_EQ(Hub().StartAudioRecord({"base", {}, false, "org", false}).Text(),
            "start audio record: audio record already started");
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  ASSERT_TRUE(Eventually([&] { return !speech_->IsRecording(); }));  // bound to the mix record
}

// A speech record ends with the mix record it was started with, and only that one.
TEST_F(RecordingHubTest, SpeechRecordEndsWithItsOwnMixRecordOnly) {
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
  ASSERT_TRUE(Hub().StopSpeechRecord().ok());
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "independent").ok());
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  ASSERT_TRUE(testkit::DrainPool(tools::WorkerPool::Stops()));  // the bound stop has run
  EXPECT_TRUE(speech_->IsRecording());

  // Started while a speech record runs: the mix record starts, the speech start is refused and
  // logged, and the running speech record is not bound to the new mix record.
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
  EXPECT_EQ(log_.Count("failed to start speech record"), 1u);
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  ASSERT_TRUE(testkit::DrainPool(tools::WorkerPool::Stops()));
  EXPECT_TRUE(speech_->IsRecording());
  ASSERT_TRUE(Hub().StopSpeechRecord().ok());
  EXPECT_EQ(log_.Count("failed to stop speech record"), 0u);
}

// Holds every thread of a process-wide pool until it goes: the background's, as uploads and
// records-service calls that take long can.
class BusyPool {
 public:
  BusyPool(tools::WorkerPool& pool = tools::WorkerPool::Blocking(),
           std::size_t threads = tools::WorkerPool::kBlockingThreads) {
    for (std::size_t i = 0; i < threads; ++i)
      pool.Post([s = s_] {
        ++s->held;
        s->release.Wait();
      });
    EXPECT_TRUE(Eventually([&] { return s_->held.load() == threads; }));
  }
  ~BusyPool() { s_->release.Close(); }

 private:
  struct State {
    std::atomic<std::size_t> held{0};
    tools::Done release;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The stop of a speech record bound to a mix record never waits for the background: a stop,
// then a restart with speech, gives the new mix record a speech record of its own, and each
// speech record ends with its mix record, while the background is busy throughout.
TEST_F(RecordingHubTest, BoundSpeechRecordsStopWhileTheBackgroundIsBusy) {
  BusyPool busy;
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
  ASSERT_TRUE(speech_->IsRecording());
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
  EXPECT_TRUE(speech_->IsRecording());
  EXPECT_EQ(log_.Count("failed to start speech record"), 0u);
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  EXPECT_TRUE(Eventually([&] { return !speech_->IsRecording(); })) << "the speech record outlived its mix record";
  const auto mixTasks = peers_.Services().CallsOf(grpcclients::testkit::method::kRecordConvertTaskCreate);
  const auto speechTasks = peers_.Services().Requests<quillet::RecordSpeechTaskCreateRequest>(
      grpcclients::testkit::method::kRecordSpeechTaskCreate);
  ASSERT_EQ(mixTasks.size(), 2u);
  ASSERT_EQ(speechTasks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(speechTasks[i].recordconverttaskid(),
              mixTasks[i].Resp<quillet::RecordConvertTaskCreateResponse>().task_id());
}

// The restart does not count on the stop that the end of the last mix record posted: here it
// has not run yet (the stops' threads are held), and the new mix record gets its speech record.
TEST_F(RecordingHubTest, RestartWithSpeechEndsTheLastSpeechRecordItself) {
  {
    BusyPool stops(tools::WorkerPool::Stops(), tools::WorkerPool::kStopsThreads);
    ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
    ASSERT_TRUE(Hub().StopAudioRecord().ok());
    ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
    EXPECT_TRUE(speech_->IsRecording());
    EXPECT_EQ(log_.Count("failed to start speech record"), 0u);
    EXPECT_EQ(peers_.Services().CallsOf(grpcclients::testkit::method::kRecordSpeechTaskCreate).size(), 2u);
  }
  ASSERT_TRUE(testkit::DrainPool(tools::WorkerPool::Stops()));  // the first record's stop: no effect now
  EXPECT_TRUE(speech_->IsRecording());
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  EXPECT_TRUE(Eventually([&] { return !speech_->IsRecording(); }));
  EXPECT_EQ(log_.Count("failed to stop speech record"), 0u);
}

// Recording starts on a hub that has stopped are refused as the participant operations are,
// and nothing reaches the records service.
TEST_F(RecordingHubTest, RecordingStartsOnAStoppedHubAreRefused) {
  Hub().Stop();
  EXPECT_EQ(Hub().StartAudioRecord({"base", {}, false, "org", true}), customErrors::ErrEventDone);
  EXPECT_EQ(Hub().StartSpeechRecord("base", "convert-1"), customErrors::ErrEventDone);
  EXPECT_EQ(Hub().StartAudioRecord({"base", {}, false, "org", true}).Text(), "event done");
  EXPECT_FALSE(mix_->IsRecording());
  EXPECT_FALSE(speech_->IsRecording());
  EXPECT_TRUE(peers_.Services().Calls().empty());
}

// A start that found the hub working meets the hub's stop: held after its look at the hub
// while the whole stop runs, or held inside the recorder's start (at the records service)
// while the stop closes the hub and waits for the recorder. Either way the start answers
// "event done" and no record runs once both have returned.
TEST_F(RecordingHubTest, RecordingStartsThatMeetTheHubsStopLeaveNoRecordRunning) {
  namespace method = grpcclients::testkit::method;
  const struct {
    const char* name;
    bool mix;                     // StartAudioRecord with speech, else StartSpeechRecord
    std::string_view heldMethod;  // empty: held in the hub's window instead
  } cases[] = {
      {"mix and speech record, stopped in the window", true, {}},
      {"speech record, stopped in the window", false, {}},
      {"mix and speech record, stopped while the mix record is made", true, method::kRecordConvertTaskCreate},
      {"speech record, stopped while it is made", false, method::kRecordSpeechTaskCreate},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string eventID = "event-raced-" + std::to_string(round++);
    auto cfg = peers_.SharedConfig();
    auto mix = audioRecorder::AudioRecorder::NewAudioRecorder(eventID, cfg, log_.Log(), peers_.Quillet(), peers_.Kms(),
                                                             peers_.Events(), peers_.Repository(),
                                                             {.background = &latch_.Pool()});
    auto speech = speechRecorder::Recorder::New(log_.Log(), cfg, eventID, peers_.Repository(), peers_.Quillet(),
                                                {.background = &latch_.Pool()});
    std::atomic<bool> stopReturned{false};
    tools::DonePtr inWindow = tools::MakeDone();
    MixHall::Options o;
    o.startLoop = false;
    if (c.heldMethod.empty()) {
      o.whileStartingRecord = [&] {
        inWindow->Close();
        (void)tools::testkit::YieldsUntilSet(stopReturned);
      };
    } else {
      peers_.Services().Hold(c.heldMethod);
    }
    MixHall::Collaborators with;
    with.audioRecorder = mix;
    with.speechRecorder = speech;
    auto made = MixHall::NewMixhall(eventID, "hub", log_.Log(), cfg, with, o);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    std::shared_ptr<MixHall> hub = *made;
    const std::size_t calls = peers_.Services().CallsOf(c.heldMethod).size();
    auto start = std::async(std::launch::async, [&] {
      return c.mix ? hub->StartAudioRecord({"base", {}, false, "org", true}) : hub->StartSpeechRecord("base", "c");
    });
    if (c.heldMethod.empty()) {
      ASSERT_TRUE(inWindow->WaitFor(testkit::kPatience));
      hub->Stop();
      stopReturned.store(true);
    } else {
      ASSERT_TRUE(peers_.Services().WaitForCalls(calls + 1, c.heldMethod));
      auto stop = std::async(std::launch::async, [&] { hub->Stop(); });
      ASSERT_TRUE(hub->Done()->WaitFor(testkit::kPatience));  // the stop waits for the recorder now
      peers_.Services().Release(c.heldMethod);
      stop.get();
    }
    EXPECT_EQ(start.get(), customErrors::ErrEventDone);
    EXPECT_FALSE(mix->IsRecording());
    EXPECT_FALSE(speech->IsRecording());
  }
}

TEST_F(RecordingHubTest, StopOfTheHubStopsBothRecords) {
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", false}).ok());
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "c").ok());
  Hub().Stop();
  EXPECT_FALSE(mix_->IsRecording());
  EXPECT_FALSE(speech_->IsRecording());
}

// Hub ticks while a speech record's stop holds the recorder in its drain, the stop waiting for
// them there: the tick never waits for it. The reader is held until the stop is through, so
// the drain takes its whole wait whatever the machine's speed.
TEST_F(RecordingHubTest, TicksGoOnWhileASpeechRecordDrains) {
  speechRecorder::testkit::HeldDrain held;
  Build(held.Hooks({.drainWait = 10ms}));
  UserPtr speaker = Attach("speaker", ::proto::OPUS, 51, true);
  Attach("listener", ::proto::OPUS, 52, false);
  Speak(speaker, 1051, 440);
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "convert-1").ok());
  // A backlog: PCM frames the reader must encode.
  const std::vector<float> pcm(960, 0.1f);
  const auto who = std::make_shared<const speechRecorder::Speaker>(speechRecorder::Speaker{"x", "backlog"});
  for (int i = 0; i < 50; ++i) speech_->WriteSpeakerPCM(who, pcm);
  auto stop = std::async(std::launch::async, [&] { return Hub().StopSpeechRecord(); });
  ASSERT_TRUE(held.WaitDraining());
  Ticks(25);  // a tick that waited for the stop would wait until the stop gave up on it
  held.Done();
  EXPECT_TRUE(stop.get().ok());
  EXPECT_TRUE(held.DoneInTheDrain());
  EXPECT_EQ(log_.Count("failed to drain frames queue for 4s"), 1u);
  EXPECT_FALSE(Link().For(52).empty());
  // The reader encodes the backlog; its finish comes to the latch's pool, let it through.
  held.ReleaseReader();
  latch_.Open();
  ASSERT_TRUE(peers_.Services().WaitForCalls(2, grpcclients::testkit::method::kRecordSpeechTaskUpdate));
}

// A warm tick with a mix record and a speech record running allocates nothing beyond what the
// same tick allocates without them: the frames it hands over (at most one allocation each) come
// from the record's recycled pool, here filled beforehand so a reader that falls behind for a
// while cannot make the tick allocate new ones. The hub's pool has its one worker held, so the
// whole tick runs on this thread and its count is the tick's.
TEST_F(RecordingHubTest, RecordingAddsNoAllocationToAWarmTick) {
  Latch tickPool;
  peers_.Config().SpeechRecord.MaxWebmTracks = 64;
  Build({}, &tickPool.Pool());
  constexpr int kSpeakers = 5, kListeners = 20, kTicks = 200;
  for (int i = 0; i < kSpeakers; ++i)
    Speak(Attach("s" + std::to_string(i), ::proto::OPUS, 60 + i, true), 1060 + i, 300 + 90 * i);
  for (int i = 0; i < kListeners; ++i) Attach("l" + std::to_string(i), ::proto::OPUS, 80 + i, false);
  auto perTick = [&] { return static_cast<double>(mem::CountThreadAllocations([&] { Ticks(kTicks); })) / kTicks; };
  Ticks(100);  // the jitter buffers reach steady output
  const double off = perTick();
  ASSERT_TRUE(Hub().StartAudioRecord({"base", {}, false, "org", true}).ok());
  ASSERT_TRUE(speech_->IsRecording());
  // More PCM frames than the measured ticks hand over; their segment's line in speech.json
  // shows the reader is through them and they are back in the pool.
  const auto burst = std::make_shared<const speechRecorder::Speaker>(speechRecorder::Speaker{"b", "burst"});
  const std::vector<float> pcm(960, 0.1f);
  for (int i = 0; i < 3000; ++i) speech_->WriteSpeakerPCM(burst, pcm);
  speech_->WriteSpeakerSilence(burst);
  speech_->EndOfTick();
  ASSERT_TRUE(Eventually([&] { return !Lines(SpeechFolder() / "speech.json").empty(); }));
  Ticks(20);
  const double on = perTick();
  // The listeners' silence markers went out with the first tick of the record.
  const int frames = 1 + std::min(kSpeakers, peers_.Config().SpeechRecord.MaxParallelSpeakers);
  EXPECT_LT(on - off, 1.0) << "off " << off << ", on " << on << " allocations per tick, " << frames
                           << " frames (the all-mix, the loudest speakers' PCM) handed over";
  ASSERT_TRUE(Hub().StopAudioRecord().ok());
  ASSERT_TRUE(Eventually([&] { return !speech_->IsRecording(); }));
  tickPool.Open();
  Release();  // before the pool goes
}

// Speakers that pause and resume; two devices of one user id, both silent at first, of which
// one talks and leaves before the other talks; a second record. The segments and the tracks
// they land on in both records' files: silent users take their tracks first (their markers
// come before the audio), so a marker left out where it mattered moves the track ids or
// merges a user's segments.
TEST_F(RecordingHubTest, SegmentsOfPausingSpeakersAndSharedUserIDs) {
  peers_.Config().SpeechRecord.MaxWebmTracks = 16;
  Build();
  auto attach = [&](const std::string& id, const std::string& userID, std::uint32_t ssrc, bool mic) {
    ::proto::AttachSpeakerReq req;
    req.set_speakerid(id);
    req.set_userid(userID);
    req.set_sfuid("sfu-1");
    req.set_audiocodec(::proto::OPUS);
    req.set_mixedtrackssrc(ssrc);
    req.set_micstate(mic);
    auto u = Hub().AddUserWithReplace(req);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : nullptr;
  };
  Attach("l0", ::proto::OPUS, 70, false);
  UserPtr a = Attach("a", ::proto::OPUS, 71, true);
  UserPtr b = Attach("b", ::proto::OPUS, 72, true);
  UserPtr d1 = attach("d1", "user-dual", 73, false);
  UserPtr d2 = attach("d2", "user-dual", 74, true);
  Speak(a, 1071, 330);
  Speak(b, 1072, 440);
  Speak(d1, 1073, 660);  // muted until late
  Speak(d2, 1074, 550);
  d2->SetIsAudioEnabled(false);
  Ticks(10);
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "convert-1").ok());
  Ticks(3);  // both devices of user-dual silent
  d2->SetIsAudioEnabled(true);
  Ticks(12);
  a->SetIsAudioEnabled(false);  // a pauses; b and d2 go on
  Ticks(4);
  b->SetIsAudioEnabled(false);
  Ticks(10);
  a->SetIsAudioEnabled(true);
  b->SetIsAudioEnabled(true);
  Ticks(12);
  ASSERT_TRUE(Hub().DeleteUser([] {
                     ::proto::DetachSpeakerReq r;
                     r.set_speakerid("d2");
                     return r;
                   }())
                  .ok());
  WaitForUserCount(4);
  Ticks(10);  // d1 alone holds user-dual: its marker ends d2's segment
  d1->SetIsAudioEnabled(true);
  Ticks(12);
  ASSERT_TRUE(Hub().StopSpeechRecord().ok());
  a->SetIsAudioEnabled(false);
  ASSERT_TRUE(Hub().StartSpeechRecord("base", "convert-2").ok());
  Ticks(8);
  a->SetIsAudioEnabled(true);
  Ticks(8);
  ASSERT_TRUE(Hub().StopSpeechRecord().ok());

  // In the order they were made: a second folder made in the same second has a suffix.
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(peers_.Dir() / "speech" / eventID_)) folders.push_back(e.path());
  std::sort(folders.begin(), folders.end(), [](const fs::path& x, const fs::path& y) {
    return std::pair(x.string().size(), x.string()) < std::pair(y.string().size(), y.string());
  });
  ASSERT_EQ(folders.size(), 2u);
  const struct {
    std::vector<std::string> lines;
    std::map<std::uint64_t, int> blocks;  // per WebM track
  } want[] = {
      {{
           R"({"track_id":3,"user_id":"user-a","start_ms":0,"end_ms":300,"track_start_ms":0,"track_end_ms":300})",
           R"({"track_id":2,"user_id":"user-b","start_ms":0,"end_ms":380,"track_start_ms":0,"track_end_ms":380})",
           R"({"track_id":0,"user_id":"user-dual","start_ms":60,"end_ms":820,"track_start_ms":0,"track_end_ms":760})",
           R"({"track_id":3,"user_id":"user-a","start_ms":580,"end_ms":1260,"track_start_ms":300,"track_end_ms":980})",
           R"({"track_id":2,"user_id":"user-b","start_ms":580,"end_ms":1260,"track_start_ms":380,"track_end_ms":1060})",
           R"({"track_id":0,"user_id":"user-dual","start_ms":1020,"end_ms":1260,"track_start_ms":760,"track_end_ms":1000})",
       },
       {{0, 50}, {2, 53}, {3, 49}}},
      {{
           R"({"track_id":3,"user_id":"user-b","start_ms":0,"end_ms":320,"track_start_ms":0,"track_end_ms":320})",
           R"({"track_id":2,"user_id":"user-dual","start_ms":0,"end_ms":320,"track_start_ms":0,"track_end_ms":320})",
           R"({"track_id":0,"user_id":"user-a","start_ms":160,"end_ms":320,"track_start_ms":0,"track_end_ms":160})",
       },
       {{0, 8}, {2, 16}, {3, 16}}},
  };
  for (std::size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE("record " + std::to_string(r + 1));
    EXPECT_EQ(Lines(folders[r] / "speech.json"), want[r].lines);
    const auto d = webmwriter::testkit::ReadWebm(folders[r] / "speech.webm");
    ASSERT_TRUE(d.ok) << d.status;
    std::map<std::uint64_t, int> blocks;
    for (const auto& c : d.clusters)
      for (const auto& blk : c.blocks) ++blocks[blk.track];
    EXPECT_EQ(blocks, want[r].blocks);
  }
}

}  // namespace
}  // namespace mixhall
