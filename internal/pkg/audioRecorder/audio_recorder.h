// The hub's mix recorder: while a record runs, the mixing tick hands it the Opus all-mix every
// 20 ms and a writer thread of the record appends each frame as one Ogg page. A record starts
// and stops on request, with its hub, or by itself when no keep-alive comes in time. After the
// stop a background task checks the file, encrypts it when record encryption is on, uploads
// it, registers it with the records service's convert task and removes the local files.
//
// Threads: Start, Stop, Pause and Resume are serialised by one lock (Start holds it through
// the convert task's creation). The tick's calls (IsRecording, IsPaused, ProcessOpusData) and
// Ping take no lock: they read atomics written under it, and the frames reach the page writer
// through a queue with the mixing loop as its only producer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/grpcclients/event_service.h"
#include "internal/pkg/grpcclients/kms.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "internal/pkg/repositories/s3_repository.h"
#include "logger/logger.h"
#include "pkg/tools/done.h"
#include "pkg/tools/timers.h"
#include "pkg/tools/worker_pool.h"
#include "tools/pkg/crypto/crypto.h"

namespace audioRecorder {

struct StartParams {
  std::string S3BasePath;
  std::vector<std::string> UserIDsReceiveRecord;
  bool IsOnCloud = false;
  std::string Organization;
};

struct StartResult {
  std::string ConvertTaskID;
  tools::DonePtr Done;  // closed when this record stops
};

struct AudioRecorderOptions {
  // Processing tasks; WorkerPool::Blocking() when null. The watchdog's stops run on
  // WorkerPool::Stops().
  tools::WorkerPool* background = nullptr;
  tools::Timers* timers = nullptr;          // the keep-alive watchdogs; Timers::Default() when null
  std::function<std::chrono::system_clock::time_point()> now = {};  // the record's start time
  // Spaces out the lines about lost frames; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock = {};
  // Tests: runs on a record's page writer thread after each frame it took, written or not.
  std::function<void()> afterFrame = {};
};

class MixRecord;  // one record: its file, page writer thread, RTP template and watchdog

class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
 public:
  using Options = AudioRecorderOptions;

  // No record runs. kms may be null (no key-management addresses), s3 too (storage off:
  // every Start is refused).
  static std::shared_ptr<AudioRecorder> NewAudioRecorder(std::string eventID,
                                                         std::shared_ptr<const configs::Config> config,
                                                         logger::Sugared log,
                                                         std::shared_ptr<grpcclients::Quillet> quillet,
                                                         std::shared_ptr<grpcclients::Kms> kms,
                                                         std::shared_ptr<grpcclients::EventService> events,
                                                         std::shared_ptr<repositories::S3Repository> s3,
                                                         Options options = {});
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  customErrors::Result<StartResult> Start(const StartParams& params);
  // The tick's: queues one 20 ms Opus frame of the all-mix for the page writer (the frame is
  // copied). Without a record nothing happens. Frames that did not reach the file (a failed page
  // write, a full queue) come back as an error on a later call: the first at once, then at most
  // one every 10 s with the count lost meanwhile; the record's stop tells the total.
  customErrors::Error ProcessOpusData(std::span<const std::uint8_t> frame);
  customErrors::Error Pause();
  customErrors::Error Resume();
  // Closes the record's file and starts its processing in the background.
  customErrors::Error Stop();
  // Renews the running record's watchdog; nothing without a record.
  void Ping();

  bool IsRecording() const { return isRecording_.load(std::memory_order_acquire); }
  bool IsPaused() const { return isPaused_.load(std::memory_order_acquire); }

 private:
  AudioRecorder(std::string eventID, std::shared_ptr<const configs::Config> config, logger::Sugared log,
                std::shared_ptr<grpcclients::Quillet> quillet, std::shared_ptr<grpcclients::Kms> kms,
                std::shared_ptr<grpcclients::EventService> events, std::shared_ptr<repositories::S3Repository> s3,
                Options options);
  // The watchdog's stop: only of its own record.
  void StopByPing(const std::shared_ptr<MixRecord>& record);
  customErrors::Error StopLocked();

  const std::string eventID_;
  const std::shared_ptr<const configs::Config> config_;
  const logger::Sugared logger_;
  const std::shared_ptr<grpcclients::Quillet> quilletClient_;
  const std::shared_ptr<grpcclients::Kms> kmsClient_;
  const std::shared_ptr<grpcclients::EventService> eventServiceClient_;
  const std::shared_ptr<repositories::S3Repository> s3Repository_;
  const Options options_;
  tools::WorkerPool& background_;
  tools::Timers& timers_;

  std::mutex mutex_;                   // the control lock
  std::shared_ptr<MixRecord> record_;  // guarded by mutex_
  tools::DonePtr done_ = tools::MakeDone();  // guarded by mutex_; closed at every stop
  // Written under mutex_, read without it by the tick and Ping. live_ holds the record from
  // the moment its writer runs until its stop begins.
  std::atomic<bool> isRecording_{false};
  std::atomic<bool> isPaused_{false};
  std::atomic<std::shared_ptr<MixRecord>> live_;
};

// What the processing of a stopped record works on: copies, and the shared clients.
struct ProcessContext {
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<grpcclients::Quillet> quillet;
  std::shared_ptr<grpcclients::Kms> kms;
  std::shared_ptr<grpcclients::EventService> events;
  std::shared_ptr<repositories::S3Repository> s3;
  logger::Sugared logger;
  std::string eventID;
  std::string basePath;
  std::filesystem::path filePath;
  std::string taskID;
};

// Validation, encryption, upload and registration of one record file; the local files are
// removed after success.
customErrors::Error processRecord(const ProcessContext& ctx);
// The whole file encrypted with AES-256-OFB under a fresh random key and vector.
customErrors::Result<crypto::Keychain> encryptFile(const std::filesystem::path& input,
                                                   const std::filesystem::path& output);
// The record key and vector wrapped (AES-CBC) with the event's organisation's master key.
customErrors::Result<crypto::Keychain> encryptRecordKey(grpcclients::Kms* kms, grpcclients::EventService* events,
                                                        const std::string& eventID, const crypto::Keychain& record);
customErrors::Error deleteLocalFiles(const std::filesystem::path& folder);

}  // namespace audioRecorder
