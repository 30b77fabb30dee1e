#include "pkg/udpconnectors/conn_manager.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/udpconnectors/errors.h"
#include "tools/pkg/trace/trace.h"

namespace udpconnectors {

struct UDPConnManager::State {
  struct Removal {
    std::string key;
    std::string innerID;
  };

  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, UDPConnectorPtr> links;  // guarded by mutex

  // One mutex per key with a creation in progress (entries expire with their last holder).
  std::mutex creationMutex;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> creations;  // guarded by creationMutex
  std::shared_ptr<std::mutex> CreationMutex(const std::string& key);

  std::mutex pendingMutex;
  std::vector<Removal> pending;  // guarded by pendingMutex
  std::atomic<bool> hasPending{false};

  // The state whose write lock this thread holds, so that a watcher fired from inside that
  // section only queues its removal.
  static thread_local const State* writing;

  void Queue(Removal removal) {
    std::lock_guard lock(pendingMutex);
    pending.push_back(std::move(removal));
    hasPending.store(true);
  }

  // Applies queued removals when the lock is free right now; never waits for it. Whoever holds
  // the lock when a removal is queued runs this after releasing it, so none is left behind.
  void TryDrain() {
    if (writing == this) return;
    while (hasPending.load()) {
      std::unique_lock lock(mutex, std::try_to_lock);
      if (!lock.owns_lock()) return;
      std::vector<Removal> work;
      {
        std::lock_guard pendingLock(pendingMutex);
        work.swap(pending);
        hasPending.store(false);
      }
      std::vector<UDPConnectorPtr> removed;  // released after the lock
      for (const auto& r : work) {
        auto it = links.find(r.key);
        if (it != links.end() && it->second->InnerID() == r.innerID) {
          removed.push_back(std::move(it->second));
          links.erase(it);
        }
      }
      lock.unlock();
    }
  }
};

thread_local const UDPConnManager::State* UDPConnManager::State::writing = nullptr;

// The write lock plus the marker that this thread holds it; afterwards drains what the
// section's own stops queued.
class UDPConnManager::WriteScope {
 public:
  explicit WriteScope(State& state) : state_(state), lock_(state.mutex), outer_(State::writing) {
    State::writing = &state_;
  }
  ~WriteScope() {
    State::writing = outer_;
    lock_.unlock();
    released_.clear();
    state_.TryDrain();
  }
  // Keeps a reference until the lock is released (a link's destruction may take a while).
  void Release(UDPConnectorPtr link) { released_.push_back(std::move(link)); }

 private:
  State& state_;
  std::vector<UDPConnectorPtr> released_;  // destroyed after the lock is released
  std::unique_lock<std::shared_mutex> lock_;
  const State* outer_;
};

UDPConnManager::UDPConnManager(logger::Sugared logger, int mtuNetworkByte, int minUDPPort, int maxUdpPort,
                               std::shared_ptr<portgetter::FreePortGetter> portGetter, std::string owner)
    : context_{mtuNetworkByte, minUDPPort, maxUdpPort, std::move(logger), std::move(portGetter)},
      owner_(std::move(owner)),
      state_(std::make_shared<State>()) {}

UDPConnManager::~UDPConnManager() { Stop(); }

void UDPConnManager::Watch(const std::string& key, const UDPConnectorPtr& link) {
  std::weak_ptr<State> weak = state_;
  link->Done()->OnClose([weak, key, id = link->InnerID(), owner = owner_] {
    trace::Event("link", fmt::format("event {}: link {} stopped", owner, key));
    auto state = weak.lock();
    if (!state) return;
    state->Queue({key, id});
    state->TryDrain();
  });
}

std::shared_ptr<std::mutex> UDPConnManager::State::CreationMutex(const std::string& key) {
  std::lock_guard lock(creationMutex);
  for (auto it = creations.begin(); it != creations.end();) it = it->second.expired() ? creations.erase(it) : ++it;
  auto& weak = creations[key];
  auto held = weak.lock();
  if (!held) weak = held = std::make_shared<std::mutex>();
  return held;
}

customErrors::Error UDPConnManager::AddWithReplace(const std::string& key, const Constructor& construct,
                                                  std::string_view kind) {
  // Creations of one key run one after another, so the stop-create-store steps of each stay
  // together; other keys and every reader go on meanwhile.
  const std::shared_ptr<std::mutex> creation = state_->CreationMutex(key);
  std::lock_guard creationLock(*creation);
  {
    WriteScope scope(*state_);
    if (auto it = state_->links.find(key); it != state_->links.end()) it->second->Stop();
  }
  // Built without the registry's lock: a WebRTC link waits up to seconds for ICE gathering,
  // and the tick's flush reads this registry every 20 ms.
  auto made = construct(context_);
  if (made.ok() && !made.value()) made = customErrors::Error::New("link constructor gave no link");
  if (!made.ok()) {
    trace::EventFailure("link", fmt::format("event {}: link {} ({}) failed: {}", owner_, key, kind, made.error().Text()));
    return made.error();
  }
  UDPConnectorPtr link = std::move(made.value());
  {
    WriteScope scope(*state_);
    auto& slot = state_->links[key];
    scope.Release(std::exchange(slot, link));
    // Before the watch, which may tell of the link's stop at once.
    trace::Event("link", fmt::format("event {}: link {} ({}) added", owner_, key, kind));
    Watch(key, link);
  }
  return {};
}

customErrors::Result<UDPConnectorPtr> UDPConnManager::GetUDPConnector(const std::string& key) const {
  UDPConnectorPtr link;
  {
    std::shared_lock lock(state_->mutex);
    auto it = state_->links.find(key);
    if (it != state_->links.end()) link = it->second;
  }
  state_->TryDrain();
  if (!link) return ErrConnectorNotExist;
  return link;
}

void UDPConnManager::Stop() {
  WriteScope scope(*state_);
  for (auto& [key, link] : state_->links) link->Stop();
}

}  // namespace udpconnectors
