// The hub's speech recorder: while a speech record runs, the mixing tick queues one frame per
// selected speaker every 20 ms (PCM, an Opus frame or a silence marker) and a reader thread of
// the record hands them to the speech writer. After the stop the record's task uploads the
// files and reports them.
//
// Threads: control calls (Start, StopWithError, Pause, Resume) come from any thread and are
// serialised by one lock, which the stop holds through its drain of up to 4 s. The tick's
// calls (IsRecording, IsPaused, UpdateRecordTime, the three writes) never take that lock:
// they read atomics written under it, so a stopping record never holds up a tick. The queue
// between the tick and the reader has one producer (the mixing loop) and one consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "internal/pkg/metrics/series.h"
#include "internal/pkg/repositories/s3_repository.h"
#include "internal/pkg/speechRecorder/frame.h"
#include "logger/logger.h"
#include "pkg/tools/worker_pool.h"

namespace speechRecorder {

inline constexpr std::size_t kFramesQueueCapacity = 10000;  // about 200 s of one speaker

struct RecorderOptions {
  // The finishing tasks; WorkerPool::Blocking() when null. The stop after a fatal WebM error
  // runs on WorkerPool::Stops().
  tools::WorkerPool* background = nullptr;
  std::chrono::nanoseconds drainWait = std::chrono::seconds(4);
  std::function<std::chrono::system_clock::time_point()> now = {};  // the record folder's time
  // Test hooks, to force orders: stopDraining runs in a stop, under the recorder's lock, just
  // before the stop waits for the reader; readerThrough runs on a record's reader once its
  // queue is through, before the reader ends.
  std::function<void()> stopDraining = {};
  std::function<void()> readerThrough = {};
};

class Record;  // one speech record: its queue, reader, writers and task

// The silence marker a tick last queued for one of its users: the record it went to and the
// speaker it named. Kept by the caller, one per user, cleared (record 0) by it.
struct SilenceMark {
  std::uint64_t record = 0;
  SpeakerPtr speaker;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  using Options = RecorderOptions;

  // No record runs. s3 may be null (object storage off: every Start is refused).
  static std::shared_ptr<Recorder> New(const logger::Sugared& log, std::shared_ptr<const configs::Config> cfg,
                                       std::string eventID, std::shared_ptr<repositories::S3Repository> s3,
                                       std::shared_ptr<grpcclients::Quillet> quillet, Options options = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  customErrors::Error Start(const std::string& s3BasePath, const std::string& recordConvertTaskID);
  // Start, giving the new record's number (1, 2, ... per recorder) for StopRecordNumber.
  customErrors::Result<std::uint64_t> StartNumbered(const std::string& s3BasePath,
                                                    const std::string& recordConvertTaskID);
  customErrors::Error Stop() { return StopWithError({}); }
  // Ends the running record; its task ends with err, or with the writers' closing error.
  customErrors::Error StopWithError(const customErrors::Error& err);
  // StopWithError of that record only: a later record of this recorder is left running.
  customErrors::Error StopRecordNumber(std::uint64_t number, const customErrors::Error& err);
  customErrors::Error Pause();
  customErrors::Error Resume();

  // Lock-free: each reads a flag written under the control lock.
  bool IsRecording() const { return isRecording_.load(std::memory_order_acquire); }
  bool IsPaused() const { return isPaused_.load(std::memory_order_acquire); }

  // The tick's, once per unpaused tick before its frames: the record clock + 20 ms.
  void UpdateRecordTime();
  // Each stamps a frame with the record clock and queues it without waiting; without a record
  // the frame is dropped, with a full queue too (logged). The reader takes them at EndOfTick
  // (or at the stop).
  void WriteSpeakerPCM(const SpeakerPtr& speaker, std::span<const float> samples);
  void WriteSpeakerOpus(const SpeakerPtr& speaker, std::span<const std::uint8_t> frame);
  void WriteSpeakerSilence(const SpeakerPtr& speaker);
  // WriteSpeakerSilence, unless mark shows a marker for this speaker already went to the
  // running record: the writer's segment of that user id is closed then and stays closed until
  // audio of the id comes, so a repeat would change nothing in the record's files. The caller
  // clears mark whenever a frame of audio of the speaker's user id may have been queued since.
  void WriteSpeakerSilenceOnce(const SpeakerPtr& speaker, SilenceMark& mark);
  // The tick's, after its frames: wakes the reader once for all of them, so a tick with many
  // frames costs one wake-up, and the reader works between the ticks.
  void EndOfTick();

  std::chrono::nanoseconds RecordTime() const { return std::chrono::nanoseconds(recordTime_.load()); }

 private:
  Recorder(const logger::Sugared& log, std::shared_ptr<const configs::Config> cfg, std::string eventID,
           std::shared_ptr<repositories::S3Repository> s3, std::shared_ptr<grpcclients::Quillet> quillet,
           Options options);
  // The stop of one record only: the fatal error of a record long gone ends nothing.
  customErrors::Error StopRecord(const std::shared_ptr<Record>& record, const customErrors::Error& err);
  customErrors::Error StopLocked(const customErrors::Error& err);  // mu_ held, a record runs
  // The record the tick's frames go to, or null; loaded holds it when it is not the tick's.
  Record* TickRecord(std::shared_ptr<Record>& loaded);
  // Fills a frame and queues it; false when the queue was full (the frame is dropped).
  template <class Fill>
  bool Queue(Record& record, const SpeakerPtr& speaker, Fill&& fill);

  const logger::Sugared log_;
  const std::shared_ptr<const configs::Config> cfg_;
  const std::string eventID_;
  const std::shared_ptr<repositories::S3Repository> s3_;
  const std::shared_ptr<grpcclients::Quillet> quillet_;
  const Options options_;
  tools::WorkerPool& background_;

  std::mutex mu_;                   // the control lock
  std::shared_ptr<Record> record_;  // guarded by mu_: the running record
  std::uint64_t recordNumber_ = 0;  // guarded by mu_: of the running or the last record
  metrics::Series<prometheus::Gauge> online_;  // updated and released under mu_
  // Written under mu_, read by the tick without it. live_ is set after the record is ready and
  // cleared before its stop begins, so the tick only queues to a record whose reader runs.
  std::atomic<bool> isRecording_{false};
  std::atomic<bool> isPaused_{false};
  std::atomic<std::shared_ptr<Record>> live_;
  // The running record as the mixing loop holds it from UpdateRecordTime to EndOfTick, so the
  // tick's many writes load live_ once; the loop's alone.
  std::shared_ptr<Record> tickRecord_;
  // The record clock in ns: reset by Start before live_ is published (release), advanced by
  // the tick only after it saw the record (acquire), and read by the tick.
  std::atomic<std::int64_t> recordTime_{0};
};

}  // namespace speechRecorder
