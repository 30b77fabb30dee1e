#include "internal/pkg/mixhallManager/mixhallManager.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/pkg/customErrors/errors.h"

namespace mixhallManager {

namespace {

using customErrors::Error;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGSYS}) sigaddset(&set, s);
  return set;
}

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // no destructors: hubs, pools and servers may still be running
}

Error ErrShuttingDown() { return Error::New("mixhall is shutting down"); }

Error ErrLaunchStillInProgress() {
  return Error::New("another launch of the event still in progress: context deadline exceeded");
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGSYS: return "bad system call";
    default: return fmt::format("signal {}", sig);
  }
}

customErrors::Result<std::shared_ptr<MixHallManager>> MixHallManager::NewMixHallManager(
    logger::Sugared log, std::shared_ptr<const configs::Config> cfg, consul::ConsulPtr cnsul, Clients clients,
    Options options) {
  std::shared_ptr<MixHallManager> m(
      new MixHallManager(std::move(log), std::move(cfg), std::move(cnsul), std::move(clients), std::move(options)));
  m->removalThread_ = std::thread([raw = m.get()] { raw->RemovalLoop(); });
  if (m->options_.watchSignals) {
    // Lives until the process ends; the registry is never destroyed in a process that watches.
    std::thread([m] { m->WatchSignals(); }).detach();
  }
  return m;
}

MixHallManager::MixHallManager(logger::Sugared log, std::shared_ptr<const configs::Config> cfg,
                               consul::ConsulPtr cnsul, Clients clients, Options options)
    : config_(std::move(cfg)),
      logger_(std::move(log)),
      portGetter_(std::make_shared<portgetter::FreePortGetter>(config_->MinInternalUDPPort,
                                                               config_->MaxInternalUDPPort, 1)),
      clients_(std::move(clients)),
      consul_(std::move(cnsul)),
      options_(std::move(options)) {
  if (!options_.background) options_.background = &tools::WorkerPool::Blocking();
  options_.audioRecorder.background = options_.background;
  options_.speechRecorder.background = options_.background;
  if (!options_.exit) options_.exit = ExitNow;
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.newHub) {
    options_.newHub = [hubOptions = options_.hub](const std::string& eventID, const std::string& mixhallID,
                                                  logger::Sugared l, std::shared_ptr<const configs::Config> c,
                                                  mixhall::MixHall::Collaborators with) {
      return mixhall::MixHall::NewMixhall(eventID, mixhallID, std::move(l), std::move(c), std::move(with),
                                          hubOptions);
    };
  }
}

MixHallManager::~MixHallManager() {
  {
    std::lock_guard lock(removalMutex_);
    removalStop_ = true;
  }
  removalWake_.notify_all();
  if (removalThread_.joinable()) {
    if (removalThread_.get_id() == std::this_thread::get_id()) {
      removalThread_.detach();
    } else {
      removalThread_.join();
    }
  }
}

customErrors::Result<mixhall::MixHallPtr> MixHallManager::StartEvent(const std::string& eventID,
                                                                     const std::string& mixhallID,
                                                                     std::chrono::system_clock::time_point deadline) {
  for (;;) {
    bool inProgress = false;
    {
      std::unique_lock lock(mutex_);
      if (shuttingDown_) return ErrShuttingDown();
      if (mixHalls_.count(eventID)) return customErrors::ErrEventAlreadyExist;
      inProgress = !mixHallStartInProgress_.insert(eventID).second;
    }
    if (!inProgress) break;
    if (std::chrono::system_clock::now() >= deadline) return ErrLaunchStillInProgress();
    options_.sleep(kStartRetryPause);
  }
  // A build that throws (a thread that cannot be created) must not leave the flag behind:
  // every later launch of the event would wait for it for ever.
  InProgressFlag flag(*this, eventID);

  // Built without the lock: launches of other events and lookups go on meanwhile. Neither
  // recorder runs a task before a record starts, so a failed build just drops them.
  mixhall::MixHall::Collaborators with;
  with.portGetter = portGetter_;
  with.mediaController = clients_.mediaController;
  with.audioRecorder = audioRecorder::AudioRecorder::NewAudioRecorder(
      eventID, config_, logger_.Named(eventID), clients_.quillet, clients_.kms, clients_.eventService,
      clients_.s3Repository, options_.audioRecorder);
  with.speechRecorder = speechRecorder::Recorder::New(logger_, config_, eventID, clients_.s3Repository,
                                                      clients_.quillet, options_.speechRecorder);
  auto hub = options_.newHub(eventID, mixhallID, logger_.Named(eventID), config_, std::move(with));

  std::unique_lock lock(mutex_);
  flag.ClearLocked();
  if (!hub.ok()) return hub.error();
  if (shuttingDown_) {
    // The shutdown has stopped the hubs it saw; this one would run, unstopped, until the exit.
    lock.unlock();
    (*hub)->Stop();
    return ErrShuttingDown();
  }
  mixHalls_[eventID] = *hub;
  // The callback may run at once (a hub already stopped) under this lock, or later inside
  // the hub's Stop; it only queues, so it never waits for this registry's lock.
  (*hub)->Done()->OnClose([weak = weak_from_this(), eventID, raw = hub->get()] {
    if (auto self = weak.lock()) self->QueueRemoval(eventID, raw);
  });
  return hub;
}

MixHallManager::InProgressFlag::~InProgressFlag() {
  if (!set_) return;
  std::unique_lock lock(owner_.mutex_);
  ClearLocked();
}

void MixHallManager::InProgressFlag::ClearLocked() {
  if (set_) owner_.mixHallStartInProgress_.erase(eventID_);
  set_ = false;
}

customErrors::Result<mixhall::MixHallPtr> MixHallManager::GetEvent(const std::string& eventID) const {
  std::shared_lock lock(mutex_);
  auto it = mixHalls_.find(eventID);
  if (it == mixHalls_.end()) return customErrors::ErrEventNotExist;
  return it->second;
}

void MixHallManager::QueueRemoval(const std::string& eventID, const mixhall::MixHall* hub) {
  {
    std::lock_guard lock(removalMutex_);
    removals_.emplace_back(eventID, hub);
  }
  removalWake_.notify_one();
}

void MixHallManager::RemovalLoop() {
  std::unique_lock lk(removalMutex_);
  for (;;) {
    removalWake_.wait(lk, [this] { return removalStop_ || !removals_.empty(); });
    if (removalStop_) return;
    auto [eventID, hub] = std::move(removals_.front());
    removals_.pop_front();
    lk.unlock();
    mixhall::MixHallPtr dropped;  // released after the lock: the hub's teardown joins threads
    {
      std::unique_lock lock(mutex_);
      auto it = mixHalls_.find(eventID);
      // Only the entry of that very hub; while it is present no newer hub can be stored.
      if (it != mixHalls_.end() && it->second.get() == hub) {
        dropped = std::move(it->second);
        mixHalls_.erase(it);
      }
    }
    dropped.reset();
    lk.lock();
  }
}

void MixHallManager::WatchSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    // The four fault signals count only as another process's (si_code <= 0: kill, sigqueue,
    // tgkill); one the kernel raised is dropped (a fault of this process itself never arrives
    // here). TERM and INT count whoever sent them: a terminal's Ctrl-C comes from the kernel.
    if (sig != SIGTERM && sig != SIGINT && info.si_code > 0) continue;
    Shutdown(SignalName(sig));
    return;
  }
}

void MixHallManager::Deregister(std::chrono::steady_clock::time_point deadline) {
  const std::string& self = config_->ServiceNodeID;
  const consul::QueryOptions query{.Deadline = deadline};
  const consul::WriteOptions write{.Deadline = deadline};
  // Only this instance's own entries are wanted, so the catalog answer alone: the health
  // query per instance of the group would spend the bound on the other instances, and one
  // the health query does not know would fail the deregistration.
  auto instances = consul_->GetCatalogInstances(config_->ConsulServiceGroup, "", &query);
  if (!instances.ok()) {
    logger_.Warnf("error get service {} instances, err={}", self, instances.error().Text());
    return;
  }
  // Each request gets what the ones before it left of the bound.
  for (const consul::Service& s : *instances) {
    if (s.ID != self) continue;
    if (Error err = consul_->DeregisterService(s.Node, self, &write)) {
      logger_.Warnf("error deregister service {}, err={}", self, err.Text());
      continue;
    }
    logger_.Infof("deregister service {} complete", self);
    return;
  }
}

void MixHallManager::Shutdown(std::string_view signalName) {
  {
    // From the signal on: a hub built later would run, unstopped, until the exit.
    std::unique_lock lock(mutex_);
    shuttingDown_ = true;
  }
  logger_.Infof("mixhall graceful down, sig = {}", signalName);
  if (consul_) {
    // Not waited for: its request may hang as long as the agent does. Once abandoned it
    // sends nothing more, so no registration of its own follows the deregistration.
    logger_.Info("stop re-registering with consul");
    consul_->StopReregistering();
    Deregister(std::chrono::steady_clock::now() + options_.consulWait);
  }
  {
    // Removals woken by these stops wait for the write lock until every hub is stopped.
    std::shared_lock lock(mutex_);
    for (auto& [id, hub] : mixHalls_) hub->Stop();
  }
  // The stops have handed every ended record to the background (validation, encryption,
  // upload, records-service updates); exiting now would lose them. Uploads no longer pause
  // between their attempts, so a store that is down does not hold the exit for the whole wait.
  if (clients_.s3Repository) clients_.s3Repository->InterruptPauses();
  const auto deadline = std::chrono::steady_clock::now() + options_.backgroundWait;
  if (options_.background->WaitPostedDone(deadline)) {
    logger_.Info("records' background work finished");
  } else {
    logger_.Warnf("records' background work not finished after {} ms; exiting without it",
                  options_.backgroundWait.count());
  }
  options_.exit(0);
}

}  // namespace mixhallManager
