/*
 * Records an event's mixed Opus stream into an Ogg file and hands the finished file on for
 * processing. Start creates the folder, the writer and a convert task, then builds a MixRecord: a
 * frame queue drained by its own page writer thread, plus a watchdog timer. The mixing loop calls
 * ProcessOpusData without taking the lock, reading the record through the atomic live_. Ping
 * renews the watchdog. Stop, or the watchdog expiring, unpublishes the record, closes Done, drains
 * and closes the file, reports lost frames, and posts the end time and processRecord to the
 * background pool. mutex_ serialises Start, Stop, Pause and Resume.
 */
#include "internal/pkg/audioRecorder/audio_recorder.h"

#include <pthread.h>

#include <thread>

#include "internal/pkg/audioRecorder/loss_report.h"
#include "internal/pkg/customErrors/errors.h"
#include "pkg/dates/dates.h"
#include "pkg/oggwriter/ogg_writer.h"
#include "pkg/tools/handoff_queue.h"
#include "pkg/tools/record_files.h"
#include "tools/pkg/trace/trace.h"

namespace audioRecorder {

using customErrors::Error;

namespace {

// 10000 frames of 20 ms each make 200 s.
constexpr std::size_t kFramesQueueCapacity = 10000;  // 200 s of frames if the disk stalls
// 960 ticks at the 48 kHz Ogg rate is one 20 ms Opus frame.
constexpr std::uint32_t kTimestampStep = 960;

struct OpusFrame {
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> payload;
};

}  // namespace

// One mix record: its file and the thread that writes its pages.
class MixRecord {
 public:
  MixRecord(std::unique_ptr<oggwriter::OggWriter> writer, std::string s3BasePath, std::filesystem::path filePath,
            std::string taskID, tools::DonePtr done, std::function<LossReport::Clock::time_point()> clock,
            std::function<void()> afterFrame)
      : s3BasePath(std::move(s3BasePath)),
        filePath(std::move(filePath)),
        taskID(std::move(taskID)),
        done(std::move(done)),
        writer_(std::move(writer)),
        clock_(std::move(clock)) {
    // The thread starts in the constructor body, after every member (including losses_, which is
    // declared later) is built. Consume returns once the queue is closed and drained.
    pageWriter_ = std::thread([this, afterFrame = std::move(afterFrame)] {
      frames_.Consume([&](OpusFrame& f) {
        // A failed page write is counted as a loss rather than returned, because no caller is
        // waiting on this thread.
        if (Error err = writer_->WriteRTP(f.timestamp, f.payload)) losses_.Note(err);
        if (afterFrame) afterFrame();
      });
    });
    // On Linux a thread name is limited to 15 characters, and this name fits.
    pthread_setname_np(pageWriter_.native_handle(), "mix-page-writer");
  }
  // Closes the file if Stop never did; the close result is dropped.
  ~MixRecord() { (void)CloseFile(); }

  // The tick's: the RTP template advances (sequence +1, timestamp +960) and the frame is queued.
  // A frame the queue refuses never reaches the file, nor the timeline: the template's
  // timestamp stays. Gives the line about lost frames that is due, if any.
  Error Queue(std::span<const std::uint8_t> frame) {
    // The sequence number advances even for a dropped frame, while the timestamp below advances
    // only when the push succeeds.
    ++sequenceNumber_;
    OpusFrame* f = frames_.Acquire();
    // The timestamp is the template's plus 960, so the first frame carries 960, which matches the
    // writer's start timestamp of 0.
    f->timestamp = timestamp_ + kTimestampStep;
    f->payload.assign(frame.begin(), frame.end());
    if (frames_.Push(f)) {
      timestamp_ += kTimestampStep;
    } else {
      // A refused frame is freed here and counted as lost.
      delete f;
      static const Error full = Error::New("mix record queue full: frame dropped");
      losses_.Note(full);
    }
    // Take is given the current time from clock_, which paces how often lines about lost frames
    // are returned.
    return losses_.Pending() ? losses_.Take(clock_()) : Error();
  }

  // Writes what is queued, then ends the stream; once.
  Error CloseFile() {
    // After the first join the thread is no longer joinable, so a second call returns success
    // without closing the writer again.
    if (!pageWriter_.joinable()) return {};
    frames_.Close();
    // The join comes before writer_->Close so that the writer is never used by two threads at
    // once.
    pageWriter_.join();
    return writer_->Close();
  }

  // Frames that did not reach the file, so far.
  std::uint64_t FramesLost() const { return losses_.Lost(); }

  void ArmWatchdog(tools::Timer timer) {
    std::lock_guard lock(watchdogMu_);
    // Arming replaces the timer under the same mutex that Renew and Cancel take.
    watchdog_ = std::move(timer);
  }
  void RenewWatchdog() {
    std::lock_guard lock(watchdogMu_);
    watchdog_.Reset();
  }
  void CancelWatchdog() {
    std::lock_guard lock(watchdogMu_);
    watchdog_.Cancel();
  }

  const std::string s3BasePath;
  const std::filesystem::path filePath;
  const std::string taskID;
  const tools::DonePtr done;

 private:
  std::unique_ptr<oggwriter::OggWriter> writer_;  // the page writer thread's until CloseFile
  tools::HandOffQueue<OpusFrame> frames_{kFramesQueueCapacity};
  std::thread pageWriter_;
  // The RTP template; the mixing loop's alone.
  std::uint16_t sequenceNumber_ = 0;
  std::uint32_t timestamp_ = 0;
  const std::function<LossReport::Clock::time_point()> clock_;  // paces the lost frames' lines
  LossReport losses_{"mix record"};
  std::mutex watchdogMu_;  // orders Ping, the arming and the stop on the timer
  tools::Timer watchdog_;  // guarded by watchdogMu_
};

// The background pool and the timers fall back to the shared defaults when Options supplies
// neither.
AudioRecorder::AudioRecorder(std::string eventID, std::shared_ptr<const configs::Config> config, logger::Sugared log,
                             std::shared_ptr<grpcclients::Quillet> quillet, std::shared_ptr<grpcclients::Kms> kms,
                             std::shared_ptr<grpcclients::EventService> events,
                             std::shared_ptr<repositories::S3Repository> s3, Options options)
    : eventID_(std::move(eventID)),
      config_(std::move(config)),
      logger_(std::move(log)),
      quilletClient_(std::move(quillet)),
      kmsClient_(std::move(kms)),
      eventServiceClient_(std::move(events)),
      s3Repository_(std::move(s3)),
      options_(std::move(options)),
      background_(options_.background ? *options_.background : tools::WorkerPool::Blocking()),
      timers_(options_.timers ? *options_.timers : tools::Timers::Default()) {}

std::shared_ptr<AudioRecorder> AudioRecorder::NewAudioRecorder(
    std::string eventID, std::shared_ptr<const configs::Config> config, logger::Sugared log,
    std::shared_ptr<grpcclients::Quillet> quillet, std::shared_ptr<grpcclients::Kms> kms,
    std::shared_ptr<grpcclients::EventService> events, std::shared_ptr<repositories::S3Repository> s3,
    Options options) {
  // The recorder is always owned by a shared_ptr, because Start's watchdog uses weak_from_this,
  // which is empty for an object that no shared_ptr owns.
  return std::shared_ptr<AudioRecorder>(new AudioRecorder(std::move(eventID), std::move(config), std::move(log),
                                                          std::move(quillet), std::move(kms), std::move(events),
                                                          std::move(s3), std::move(options)));
}

AudioRecorder::~AudioRecorder() {
  std::lock_guard lock(mutex_);
  // Stops a pending watchdog from posting a stop for this recorder.
  if (record_) record_->CancelWatchdog();
}

customErrors::Result<StartResult> AudioRecorder::Start(const StartParams& params) {
  std::lock_guard lock(mutex_);
  if (!s3Repository_) return customErrors::ErrS3NotEnabled;
  if (record_) return customErrors::ErrAudioRecordAlreadyStarted;
  // Checks happen before anything is created on disk or remotely: the S3 repository must be
  // present, no record may be running, and the key prefix must be valid.
  if (Error err = tools::CheckObjectKeyPrefix(params.S3BasePath)) return err;

  // Options.now lets tests fix the time used in the folder name and in the task.
  const auto t = dates::FormDateTime(options_.now ? options_.now() : std::chrono::system_clock::now());
  auto dir = tools::CreateRecordFolder(config_->Record.DirPath, eventID_, t);
  if (!dir.ok()) return dir.error();
  const std::filesystem::path file = *dir / "source.ogg";
  // The record's RTP template starts at timestamp 0: the first frame's page ends at 960.
  auto writer = oggwriter::OggWriter::New(file, 48000, 2, 0600, /*startTimestamp=*/0);
  if (!writer.ok()) return writer.error();
  auto taskID = quilletClient_->RecordConvertTaskCreate(eventID_, params.UserIDsReceiveRecord,
                                                        quillet::record_in_progress, t, params.IsOnCloud,
                                                        params.Organization);
  // If the convert task cannot be created, the writer is closed but the folder and its header-only
  // file stay behind.
  if (!taskID.ok()) {
    (void)(*writer)->Close();  // the folder and its header-only file stay
    return taskID.error();
  }

  // Each record gets a new Done, which is returned to the caller and closed by StopLocked.
  done_ = tools::MakeDone();
  auto record = std::make_shared<MixRecord>(std::move(writer).value(), params.S3BasePath, file, *taskID, done_,
                                            options_.clock ? options_.clock : LossReport::Clock::now,
                                            options_.afterFrame);
  const auto wait = std::chrono::seconds(config_->Record.MaxPingTimeSec);
  // Weak pointers keep the timer from holding the recorder or the record alive. If either is gone
  // when the timer fires, nothing happens.
  record->ArmWatchdog(timers_.After(wait, [self = weak_from_this(), rec = std::weak_ptr<MixRecord>(record)] {
    auto recorder = self.lock();
    auto r = rec.lock();
    if (!recorder || !r) return;
    // Stopping joins the page writer: not on the timers' thread, and not behind uploads. The
    // line (an error's, with its stack) is written meanwhile, not before.
    tools::WorkerPool::Stops().Post([self, rec] {
      auto again = self.lock();
      auto record = rec.lock();
      // StopByPing stops only if this record is still the current one, so a late timer from an
      // earlier record cannot end a newer record.
      if (again && record) again->StopByPing(record);
    });
    recorder->logger_.Error("Stop audio record by ping!");
    trace::EventFailure("record", fmt::format("event {}: mix record without keep-alive for {} s, stopping",
                                              recorder->eventID_, recorder->config_->Record.MaxPingTimeSec));
  }));
  // The record is published to live_ before isRecording_ turns true.
  isPaused_.store(false, std::memory_order_release);
  record_ = record;
  live_.store(record, std::memory_order_release);
  isRecording_.store(true, std::memory_order_release);
  trace::Event("record", fmt::format("event {}: mix record started, task {}, file {}", eventID_, *taskID, file.string()));
  return StartResult{*taskID, done_};
}

Error AudioRecorder::ProcessOpusData(std::span<const std::uint8_t> frame) {
  // Read without mutex_: the shared_ptr keeps the record alive through Queue even if Stop runs at
  // the same time.
  const std::shared_ptr<MixRecord> record = live_.load(std::memory_order_acquire);
  // With no running record, the frame is ignored and no error is returned.
  if (!record) return {};
  return record->Queue(frame);
}

Error AudioRecorder::Pause() {
  std::lock_guard lock(mutex_);
  // Pausing with no record, or while already paused, both report ErrAudioRecordAlreadyStopped.
  if (!record_ || isPaused_.load(std::memory_order_relaxed)) return customErrors::ErrAudioRecordAlreadyStopped;
  isPaused_.store(true, std::memory_order_release);
  return {};
}

Error AudioRecorder::Resume() {
  std::lock_guard lock(mutex_);
  // Resume looks only at the pause flag, not at whether a record exists.
  if (!isPaused_.load(std::memory_order_relaxed)) return customErrors::ErrAudioRecordAlreadyStarted;
  isPaused_.store(false, std::memory_order_release);
  return {};
}

void AudioRecorder::Ping() {
  // A ping with no live record does nothing.
  if (const std::shared_ptr<MixRecord> record = live_.load(std::memory_order_acquire)) record->RenewWatchdog();
}

Error AudioRecorder::Stop() {
  std::lock_guard lock(mutex_);
  return StopLocked();
}

void AudioRecorder::StopByPing(const std::shared_ptr<MixRecord>& record) {
  std::lock_guard lock(mutex_);
  if (record_ == record) (void)StopLocked();
}

Error AudioRecorder::StopLocked() {
  // A closed Done means this stop has already run, so repeated Stop calls and the watchdog's stop
  // return this error.
  if (done_->IsClosed()) return customErrors::ErrAudioRecordAlreadyStopped;
  // The stopped state is published before Done closes: whoever wakes on Done sees it.
  const std::shared_ptr<MixRecord> record = std::exchange(record_, nullptr);
  live_.store(nullptr, std::memory_order_release);
  isRecording_.store(false, std::memory_order_release);
  isPaused_.store(false, std::memory_order_release);
  done_->Close();  // also the one made at construction, when no record ever ran
  // With no record, Done is still closed, and the caller is told the recording was already
  // stopped.
  if (!record) return customErrors::ErrAudioRecordAlreadyStopped;
  // The watchdog is cancelled before CloseFile, which joins the page writer while mutex_ is held.
  record->CancelWatchdog();

  const Error closed = record->CloseFile();
  // The end of a record that lost frames says how many: the lines meanwhile were spaced out.
  std::string lost;
  if (const std::uint64_t n = record->FramesLost(); n > 0) {
    // For example, 50 lost frames * 960 / 48000 = 1.00 s.
    const double seconds = static_cast<double>(n * kTimestampStep) / 48000;
    lost = fmt::format(", {} {} ({:.2f} s) lost", n, n == 1 ? "frame" : "frames", seconds);
    logger_.Warn(fmt::format("mix record stopped{}", lost), {{"task", record->taskID}});
  }
  // If the file fails to close, nothing is uploaded: the convert task is set to the error status
  // in the background, and the error is returned.
  if (Error err = closed) {
    trace::EventFailure("record", fmt::format("event {}: mix record stopped{}, closing its file failed: {}", eventID_,
                                              lost, err.Text()));
    if (!record->taskID.empty()) {
      background_.Post([quillet = quilletClient_, log = logger_, task = record->taskID, err] {
        if (Error e = quillet->RecordConvertTaskUpdateStatus(task, err.Text(), quillet::error))
          log.Error("failed to set error status of convert task", {{"err", e}});
      });
    }
    return err;
  }
  // With no task ID, the file is closed but never processed.
  if (record->taskID.empty()) return customErrors::ErrAudioRecordConvertTaskIDNotExist;
  trace::Event("record", fmt::format("event {}: mix record stopped, task {}{}", eventID_, record->taskID, lost));

  // The context copies the shared pointers and paths, so the background task does not depend on
  // the recorder staying alive.
  ProcessContext ctx{config_, quilletClient_, kmsClient_, eventServiceClient_, s3Repository_, logger_,
                     eventID_, record->s3BasePath, record->filePath, record->taskID};
  // The task's end time is set first, then processRecord runs; if processRecord fails, the failure
  // is logged, traced and written to the task's status.
  background_.Post([ctx = std::move(ctx)] {
    if (Error e = ctx.quillet->RecordConvertTaskSetRecordEndAt(ctx.taskID))
      ctx.logger.Error("failed to set record end of convert task", {{"err", e}});
    if (Error err = processRecord(ctx)) {
      trace::EventFailure("record", fmt::format("event {}: mix record of task {} not delivered: {}", ctx.eventID,
                                                ctx.taskID, err.Text()));
      ctx.logger.Error(err.Text());
      if (Error e = ctx.quillet->RecordConvertTaskUpdateStatus(ctx.taskID, err.Text(), quillet::error))
        ctx.logger.Error("failed to set error status of convert task", {{"err", e}});
    } else {
      trace::Event("record", fmt::format("event {}: mix record of task {} uploaded", ctx.eventID, ctx.taskID));
    }
  });
  // Returns as soon as the work is posted, before the upload has finished.
  return {};
}

}  // namespace audioRecorder
