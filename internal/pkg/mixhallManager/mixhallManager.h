// The registry of the hubs of this process, at most one per event id, and the process's
// reaction to termination signals (deregistration from Consul, stop of every hub, a bounded
// wait for the stopped records' uploads, exit). It holds what every hub shares: one UDP port
// allocator, the peer-service clients and the object-store repository, and gives each new hub
// its mix and speech recorders.
// Threads: any number of callers; one removal thread that drops stopped hubs; one signal
// watcher when enabled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "logger/logger.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/portgetter/port_getter.h"

#include "internal/pkg/grpcclients/event_service.h"
#include "internal/pkg/grpcclients/kms.h"
#include "internal/pkg/grpcclients/media_controller.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "internal/pkg/repositories/s3_repository.h"
#include "pkg/tools/worker_pool.h"

namespace mixhallManager {

// The peer-service clients shared by every hub and its recorders.
struct Clients {
  std::shared_ptr<grpcclients::Quillet> quillet;
  std::shared_ptr<grpcclients::MediaControllerGrpcClient> mediaController;
  std::shared_ptr<grpcclients::Kms> kms;  // absent without KMS_ADDRESSES
  std::shared_ptr<grpcclients::EventService> eventService;
  std::shared_ptr<repositories::S3Repository> s3Repository;  // absent with the object store off
};

struct Options {
  // Start the watcher of the termination signals; the entry point must have blocked them
  // first (BlockShutdownSignals). Off, Shutdown is only run when called.
  bool watchSignals = false;
  // Ends the process; standard output and error are flushed and nothing else runs.
  std::function<void(int status)> exit;
  // The pause before a launch looks again at a launch of its event still in progress.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Builds a hub; MixHall::NewMixhall by default.
  std::function<customErrors::Result<mixhall::MixHallPtr>(
      const std::string& eventID, const std::string& mixhallID, logger::Sugared log,
      std::shared_ptr<const configs::Config> cfg, mixhall::MixHall::Collaborators with)>
      newHub;
  mixhall::MixHallOptions hub;
  // The recorders' background work (uploads, records-service updates, removal of files);
  // WorkerPool::Blocking() when null. The shutdown waits for it.
  tools::WorkerPool* background = nullptr;
  // How long the shutdown waits for that work before it exits all the same.
  std::chrono::milliseconds backgroundWait{60000};
  // The bound of the shutdown's whole Consul work (catalog query and deregistration), so an
  // agent that stops answering cannot hold back the stop of the hubs.
  std::chrono::milliseconds consulWait{3000};
  audioRecorder::AudioRecorderOptions audioRecorder;    // its background is the one above
  speechRecorder::RecorderOptions speechRecorder;       // its background is the one above
};

class MixHallManager : public std::enable_shared_from_this<MixHallManager> {
 public:
  static constexpr std::chrono::milliseconds kStartRetryPause{100};

  static customErrors::Result<std::shared_ptr<MixHallManager>> NewMixHallManager(
      logger::Sugared log, std::shared_ptr<const configs::Config> cfg, consul::ConsulPtr cnsul, Clients clients,
      Options options = {});
  // Ends the removal thread; hubs still registered are left as they are.
  ~MixHallManager();
  MixHallManager(const MixHallManager&) = delete;
  MixHallManager& operator=(const MixHallManager&) = delete;

  // Builds and registers the event's hub. "event already exist" while a hub of the event is
  // registered, stopped or not; a launch of the same event still in progress is waited for
  // in pauses of 100 ms, until the deadline (the served call's). A hub that cannot be built,
  // by an error or an exception, gives it and leaves nothing behind.
  customErrors::Result<mixhall::MixHallPtr> StartEvent(
      const std::string& eventID, const std::string& mixhallID,
      std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());
  // The registered hub, also one that has stopped but is not removed yet; "event not exist".
  customErrors::Result<mixhall::MixHallPtr> GetEvent(const std::string& eventID) const;

  // What the first termination signal does: refuses launches from then on, abandons the
  // Consul re-registration in progress, deregisters this instance from Consul (bounded by
  // consulWait), stops every hub, waits (bounded) for the background work of the records
  // those stops ended, so that their uploads and task updates are not lost, and ends the
  // process with status 0. signalName as in the log line.
  void Shutdown(std::string_view signalName);

 private:
  MixHallManager(logger::Sugared log, std::shared_ptr<const configs::Config> cfg, consul::ConsulPtr cnsul,
                 Clients clients, Options options);
  void Deregister(std::chrono::steady_clock::time_point deadline);
  void WatchSignals();
  // Removal of a stopped hub, on the removal thread: never inside the hub's Stop, which may
  // run under this registry's lock (shutdown) or hold the last reference elsewhere.
  void QueueRemoval(const std::string& eventID, const mixhall::MixHall* hub);
  void RemovalLoop();

  // The in-progress flag of one launch, set by its owner; cleared under mutex_ by ClearLocked
  // (the caller holds the lock) or, on any other way out, by the destructor.
  class InProgressFlag {
   public:
    InProgressFlag(MixHallManager& owner, const std::string& eventID) : owner_(owner), eventID_(eventID) {}
    ~InProgressFlag();
    InProgressFlag(const InProgressFlag&) = delete;
    InProgressFlag& operator=(const InProgressFlag&) = delete;
    void ClearLocked();

   private:
    MixHallManager& owner_;
    const std::string& eventID_;
    bool set_ = true;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, mixhall::MixHallPtr> mixHalls_;  // guarded by mutex_
  std::unordered_set<std::string> mixHallStartInProgress_;         // guarded by mutex_
  bool shuttingDown_ = false;                                      // guarded by mutex_

  std::shared_ptr<const configs::Config> config_;
  logger::Sugared logger_;
  std::shared_ptr<portgetter::FreePortGetter> portGetter_;
  Clients clients_;
  consul::ConsulPtr consul_;  // only the shutdown uses it
  Options options_;

  std::mutex removalMutex_;
  std::condition_variable removalWake_;
  std::deque<std::pair<std::string, const mixhall::MixHall*>> removals_;  // guarded by removalMutex_
  bool removalStop_ = false;                                              // guarded by removalMutex_
  std::thread removalThread_;
};

using MixHallManagerPtr = std::shared_ptr<MixHallManager>;

// Blocks SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL and SIGSYS in the calling thread. The entry
// point calls it before any other thread exists, so every thread inherits the mask and the
// signals wait, pending, for the watcher. A fault of the process itself is not affected: the
// kernel delivers a blocked fault signal with its default action.
void BlockShutdownSignals();
// "terminated", "interrupt", "segmentation fault", "bus error", "illegal instruction",
// "bad system call"; "signal N" otherwise.
std::string SignalName(int sig);

}  // namespace mixhallManager
