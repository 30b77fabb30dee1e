#include "internal/pkg/speechRecorder/recorder.h"

#include <algorithm>
#include <pthread.h>

#include <thread>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/speechRecorder/speech_writer.h"
#include "internal/pkg/speechRecorder/task.h"
#include "pkg/dates/dates.h"
#include "pkg/tools/done.h"
#include "pkg/tools/handoff_queue.h"
#include "pkg/tools/record_files.h"
#include "tools/pkg/trace/trace.h"

namespace speechRecorder {

using customErrors::Error;
using customErrors::Wrap;
using namespace std::chrono_literals;

// One speech record: the queue from the mixing loop to the record's reader thread, the
// writers the reader feeds, and the task that finishes the record.
class Record : public std::enable_shared_from_this<Record> {
 public:
  Record(logger::Sugared log, std::string eventID, std::string org, tools::WorkerPool& background,
         std::uint64_t number, std::function<void()> readerThrough)
      : number_(number),
        log_(std::move(log)),
        eventID_(std::move(eventID)),
        org_(std::move(org)),
        background_(background),
        readerThrough_(std::move(readerThrough)) {}

  const std::uint64_t number_;  // the recorder's count of it, from 1

  tools::HandOffQueue<Frame>& Frames() { return frames_; }

  // The stop's side: the reader drains what is queued and ends.
  bool WaitReader(std::chrono::nanoseconds d) { return readLoopDone_.WaitFor(d); }

  // The writers are closed by whoever comes last of the stop and a reader that outlived the
  // stop's wait: never both, never under a running reader. True when the caller is to close.
  bool TakeClosingFromStop(const Error& err) {
    std::lock_guard lock(endMu_);
    if (readerEnded_) return true;
    handedOver_ = true;
    handedErr_ = err;
    return false;
  }

  // Closes the writers and starts the task's finish with err, or with the closing's failure.
  Error CloseAndFinish(const Error& err) {
    Error r;
    if (Error e = writer_->Close()) r = Wrap(e, "close webmWriter");
    if (Error e = meta_->Close(); e && !r) r = Wrap(e, "close metaWriter");
    if (r) log_.Error("failed to stop recorder", {{"err", r}});
    const Error end = err ? err : r;
    // The finish also keeps the record alive: its last reference then goes on the background
    // pool, never on the mixing loop that may still hold it for a moment.
    background_.Post([self = shared_from_this(), end] {
      if (Error done = self->task_->Finish(end)) {
        trace::EventFailure("record", fmt::format("event {}: speech record of task {} not delivered: {}", self->eventID_,
                                                  self->task_->ID(), done.Text()));
      } else {
        trace::Event("record", fmt::format("event {}: speech record of task {} uploaded", self->eventID_,
                                           self->task_->ID()));
      }
    });
    metrics::IncSpeechRecordsCount(org_, end);
    return r;
  }

  void StartReader(std::shared_ptr<Record> self) {
    std::thread reader([self = std::move(self)] { self->ReadLoop(); });
    pthread_setname_np(reader.native_handle(), "speech-reader");
    reader.detach();
  }

  std::unique_ptr<Task> task_;
  std::unique_ptr<MetaWriter> meta_;
  std::unique_ptr<SpeechWriter> writer_;

 private:
  void ReadLoop() {
    frames_.Consume([this](Frame& f) {
      if (Error err = writer_->WriteFrame(f)) log_.Error("failed to process frame", {{"err", err}});
      // The speaker stays: the loop overwrites it when it reuses the frame, so the speakers'
      // reference counts change on the loop's thread alone.
      f.isSilent = false;
      f.pcm.clear();
      f.encoded.clear();
    });
    if (readerThrough_) readerThrough_();
    bool close = false;
    Error err;
    {
      std::lock_guard lock(endMu_);
      readerEnded_ = true;
      close = handedOver_;
      err = handedErr_;
    }
    if (close) (void)CloseAndFinish(err);
    readLoopDone_.Close();
  }

  const logger::Sugared log_;
  const std::string eventID_;
  const std::string org_;
  tools::WorkerPool& background_;
  const std::function<void()> readerThrough_;
  tools::HandOffQueue<Frame> frames_{kFramesQueueCapacity};
  tools::Done readLoopDone_;
  std::mutex endMu_;
  bool readerEnded_ = false;  // guarded by endMu_
  bool handedOver_ = false;   // guarded by endMu_
  Error handedErr_;           // guarded by endMu_
};

Recorder::Recorder(const logger::Sugared& log, std::shared_ptr<const configs::Config> cfg, std::string eventID,
                   std::shared_ptr<repositories::S3Repository> s3, std::shared_ptr<grpcclients::Quillet> quillet,
                   Options options)
    : log_(log.Named("speechRecorder").With({{"eventID", eventID}})),
      cfg_(std::move(cfg)),
      eventID_(std::move(eventID)),
      s3_(std::move(s3)),
      quillet_(std::move(quillet)),
      options_(std::move(options)),
      background_(options_.background ? *options_.background : tools::WorkerPool::Blocking()),
      online_(metrics::SpeechRecordsOnlineSeries(eventID_, cfg_->Organization)) {}

std::shared_ptr<Recorder> Recorder::New(const logger::Sugared& log, std::shared_ptr<const configs::Config> cfg,
                                        std::string eventID, std::shared_ptr<repositories::S3Repository> s3,
                                        std::shared_ptr<grpcclients::Quillet> quillet, Options options) {
  return std::shared_ptr<Recorder>(
      new Recorder(log, std::move(cfg), std::move(eventID), std::move(s3), std::move(quillet), std::move(options)));
}

// A record still running ends here: its reader would otherwise wait for frames forever.
Recorder::~Recorder() { (void)StopWithError({}); }

Error Recorder::Start(const std::string& s3BasePath, const std::string& recordConvertTaskID) {
  return StartNumbered(s3BasePath, recordConvertTaskID).error();
}

customErrors::Result<std::uint64_t> Recorder::StartNumbered(const std::string& s3BasePath,
                                                            const std::string& recordConvertTaskID) {
  std::lock_guard lock(mu_);
  if (!s3_) return customErrors::ErrS3NotEnabled;
  if (record_) return customErrors::ErrAudioRecordAlreadyStarted;
  if (Error err = tools::CheckObjectKeyPrefix(s3BasePath)) return err;

  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  auto dir = tools::CreateRecordFolder(cfg_->SpeechRecord.DirPath, eventID_, dates::FormDateTime(now));
  if (!dir.ok()) return Wrap(dir.error(), "create temp dir");
  const std::filesystem::path metaPath = *dir / "speech.json";
  const std::filesystem::path webmPath = cfg_->SpeechRecord.WriteWEBM ? *dir / "speech.webm" : std::filesystem::path();

  auto record = std::make_shared<Record>(log_, eventID_, cfg_->Organization, background_, recordNumber_ + 1,
                                       options_.readerThrough);
  auto meta = MetaWriter::New(metaPath);
  if (!meta.ok()) return Wrap(meta.error(), "create meta writer");
  record->meta_ = std::move(meta).value();

  // A fatal WebM error comes on the reader thread, which the stop waits for: the stop runs
  // elsewhere (never behind uploads), and only for this record.
  auto onFatal = [self = weak_from_this(), rec = std::weak_ptr<Record>(record)](const Error& e) {
    tools::WorkerPool::Stops().Post([self, rec, e] {
      auto recorder = self.lock();
      auto r = rec.lock();
      if (recorder && r) (void)recorder->StopRecord(r, e);
    });
  };
  auto writer = SpeechWriter::New(log_, webmPath, cfg_->SpeechRecord.MaxWebmTracks, cfg_->SpeechRecord.MinSegmentSize,
                                  record->meta_.get(), onFatal);
  if (!writer.ok()) {
    (void)record->meta_->Close();
    return Wrap(writer.error(), "create webm writer");
  }
  record->writer_ = std::move(writer).value();

  auto task = Task::New(log_, quillet_, s3_, recordConvertTaskID, s3BasePath, *dir, webmPath, metaPath);
  if (!task.ok()) {
    (void)record->writer_->Close();
    (void)record->meta_->Close();
    return Wrap(task.error(), "create task");
  }
  record->task_ = std::move(task).value();

  recordTime_.store(std::chrono::nanoseconds(-20ms).count(), std::memory_order_relaxed);
  isPaused_.store(false, std::memory_order_release);
  record_ = record;
  record->StartReader(record);
  live_.store(record, std::memory_order_release);
  isRecording_.store(true, std::memory_order_release);
  online_.Get().Increment();
  trace::Event("record", fmt::format("event {}: speech record started, task {}", eventID_, record->task_->ID()));
  return recordNumber_ = record->number_;
}

Error Recorder::StopWithError(const Error& err) {
  std::lock_guard lock(mu_);
  if (!record_) return customErrors::ErrAudioRecordAlreadyStopped;
  return StopLocked(err);
}

Error Recorder::StopRecordNumber(std::uint64_t number, const Error& err) {
  std::lock_guard lock(mu_);
  if (!record_ || recordNumber_ != number) return customErrors::ErrAudioRecordAlreadyStopped;
  return StopLocked(err);
}

Error Recorder::StopRecord(const std::shared_ptr<Record>& record, const Error& err) {
  std::lock_guard lock(mu_);
  if (!record_ || record_ != record) return customErrors::ErrAudioRecordAlreadyStopped;
  return StopLocked(err);
}

Error Recorder::StopLocked(const Error& err) {
  const std::shared_ptr<Record> record = record_;
  // The tick stops queueing first; a frame it queues meanwhile is still drained below.
  live_.store(nullptr, std::memory_order_release);
  record->Frames().Close();
  if (options_.stopDraining) options_.stopDraining();
  if (!record->WaitReader(options_.drainWait)) log_.Error("failed to drain frames queue for 4s");
  Error r;
  if (record->TakeClosingFromStop(err)) r = record->CloseAndFinish(err);
  // Otherwise the reader, still writing, closes the writers and finishes when it ends.

  isRecording_.store(false, std::memory_order_release);  // the paused flag stays as it is
  if (err) {
    trace::EventFailure("record", fmt::format("event {}: speech record stopped: {}", eventID_, err.Text()));
  } else {
    trace::Event("record", fmt::format("event {}: speech record stopped", eventID_));
  }
  record_.reset();
  // Counted out before letting go: another recorder of the event (a relaunched hub's) may
  // hold the same series, which then stays with its own record's count.
  online_.Get().Decrement();
  online_.Release();
  return r;
}

Error Recorder::Pause() {
  std::lock_guard lock(mu_);
  if (isPaused_.load(std::memory_order_relaxed)) return customErrors::ErrAudioRecordAlreadyStopped;
  isPaused_.store(true, std::memory_order_release);
  return {};
}

Error Recorder::Resume() {
  std::lock_guard lock(mu_);
  if (!isPaused_.load(std::memory_order_relaxed)) return customErrors::ErrAudioRecordAlreadyStarted;
  isPaused_.store(false, std::memory_order_release);
  return {};
}

void Recorder::UpdateRecordTime() {
  recordTime_.fetch_add(std::chrono::nanoseconds(kFrameDuration).count(), std::memory_order_relaxed);
  tickRecord_ = live_.load(std::memory_order_acquire);
}

void Recorder::EndOfTick() {
  std::shared_ptr<Record> record = std::move(tickRecord_);
  if (!record) record = live_.load(std::memory_order_acquire);
  if (!record) return;
  record->Frames().Wake();
  // A record already stopped and finished would end here, on the mixing loop: let it end on
  // the background pool instead.
  if (record.use_count() == 1) background_.Post([r = std::move(record)] {});
}

Record* Recorder::TickRecord(std::shared_ptr<Record>& loaded) {
  // Within a tick the record of its UpdateRecordTime: a stop meanwhile leaves its frames in a
  // queue that nobody reads any more, as for a frame queued just before the stop.
  if (tickRecord_) return tickRecord_.get();
  loaded = live_.load(std::memory_order_acquire);
  return loaded.get();
}

template <class Fill>
bool Recorder::Queue(Record& record, const SpeakerPtr& speaker, Fill&& fill) {
  tools::HandOffQueue<Frame>& q = record.Frames();
  Frame* f = q.Acquire();
  f->speaker = speaker;
  f->recordTime = RecordTime();
  fill(*f);
  if (q.Push(f, /*wake=*/false)) return true;
  delete f;
  log_.Error("big lag on writing speech, skip frame");
  return false;
}

void Recorder::WriteSpeakerPCM(const SpeakerPtr& speaker, std::span<const float> samples) {
  std::shared_ptr<Record> loaded;
  if (Record* r = TickRecord(loaded)) Queue(*r, speaker, [&](Frame& f) { f.pcm.assign(samples.begin(), samples.end()); });
}

void Recorder::WriteSpeakerOpus(const SpeakerPtr& speaker, std::span<const std::uint8_t> frame) {
  std::shared_ptr<Record> loaded;
  if (Record* r = TickRecord(loaded)) Queue(*r, speaker, [&](Frame& f) { f.encoded.assign(frame.begin(), frame.end()); });
}

void Recorder::WriteSpeakerSilence(const SpeakerPtr& speaker) {
  std::shared_ptr<Record> loaded;
  if (Record* r = TickRecord(loaded)) Queue(*r, speaker, [](Frame& f) { f.isSilent = true; });
}

void Recorder::WriteSpeakerSilenceOnce(const SpeakerPtr& speaker, SilenceMark& mark) {
  std::shared_ptr<Record> loaded;
  Record* r = TickRecord(loaded);
  if (!r || (mark.record == r->number_ && mark.speaker == speaker)) return;
  // Marked only once queued: a marker lost to a full queue goes again next tick.
  if (!Queue(*r, speaker, [](Frame& f) { f.isSilent = true; })) return;
  mark.record = r->number_;
  if (mark.speaker != speaker) mark.speaker = speaker;  // a local user's stays, without touching its count
}

}  // namespace speechRecorder
