#include "tools/pkg/trace/trace.h"

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"

namespace trace {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// A fixed number of slots, filled in turn. Push swaps the new item in, so the one it replaces
// comes back to the caller and is destroyed outside the caller's lock.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}

  void Push(T& item) {
    std::swap(slots_[next_], item);
    next_ = (next_ + 1) % slots_.size();
    if (size_ < slots_.size()) ++size_;
  }

  std::vector<T> NewestFirst() const {
    std::vector<T> out;
    out.reserve(size_);
    for (std::size_t i = 1; i <= size_; ++i) out.push_back(slots_[(next_ + slots_.size() - i) % slots_.size()]);
    return out;
  }

 private:
  std::vector<T> slots_;
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

double Milliseconds(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Families by name, each created at its first use and kept (their names are the fixed
// method paths and event kinds of this program).
template <class Family, class Map, class Mutex>
Family& FindOrAdd(Map& families, Mutex& mutex, std::string_view name) {
  {
    std::shared_lock lock(mutex);
    if (auto it = families.find(name); it != families.end()) return *it->second;
  }
  std::unique_lock lock(mutex);
  auto it = families.find(name);
  if (it == families.end()) it = families.emplace(std::string(name), std::make_unique<Family>()).first;
  return *it->second;
}

template <class Family, class Map, class Mutex>
std::vector<std::pair<std::string, Family*>> Listed(const Map& families, Mutex& mutex) {
  std::vector<std::pair<std::string, Family*>> out;
  std::shared_lock lock(mutex);
  for (const auto& [name, family] : families) out.emplace_back(name, family.get());
  return out;
}

}  // namespace

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

// ---- served calls ----

struct Requests::Family {
  std::mutex mutex;
  std::list<Entry> inFlight;              // guarded by mutex, oldest first
  Ring<Entry> recent{kRecentCalls};       // guarded by mutex
  Ring<Entry> failures{kRecentFailures};  // guarded by mutex
  std::uint64_t served = 0, failed = 0;   // guarded by mutex
};

Requests::Requests() = default;
Requests::~Requests() = default;

Requests& Requests::Default() {
  static Requests* const requests = new Requests;  // never destroyed: calls may end during exit
  return *requests;
}

Requests::Family& Requests::FamilyOf(std::string_view method) {
  return FindOrAdd<Family>(families_, mutex_, method);
}

Requests::Call Requests::Start(std::string_view method, std::string_view requestText) {
  Call call;
  Family& family = FamilyOf(method);
  Entry& e = call.self_.emplace_back();
  e.started = system_clock::now();
  e.startedSteady = steady_clock::now();
  e.request = Clip(requestText);
  call.at_ = call.self_.begin();
  {
    std::lock_guard lock(family.mutex);
    family.inFlight.splice(family.inFlight.end(), call.self_, call.at_);
  }
  call.family_ = &family;
  return call;
}

Requests::Call::Call(Call&& other) noexcept
    : family_(std::exchange(other.family_, nullptr)), self_(std::move(other.self_)), at_(other.at_) {}

Requests::Call& Requests::Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    if (family_) Finish(true, "abandoned");
    family_ = std::exchange(other.family_, nullptr);
    self_ = std::move(other.self_);
    at_ = other.at_;
  }
  return *this;
}

Requests::Call::~Call() {
  if (family_) Finish(true, "abandoned");
}

void Requests::Call::Finish(bool failed, std::string status) {
  if (!family_) return;
  Family& family = *std::exchange(family_, nullptr);
  // The start time is only read, by renders too, so it needs no lock.
  const auto took = steady_clock::now() - at_->startedSteady;
  // A failure's message may carry a caller's text whole (an address it could not parse).
  if (status.size() > kMaxText) status = Clip(status);
  {
    std::lock_guard lock(family.mutex);
    self_.splice(self_.end(), family.inFlight, at_);
    Entry& e = self_.front();
    e.took = took;
    e.status = std::move(status);
    e.failed = failed;
    ++family.served;
    if (failed) ++family.failed;
    (failed ? family.failures : family.recent).Push(e);
  }
  self_.clear();  // the entry the ring gave back
}

std::string Requests::Page() const {
  fmt::memory_buffer out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "/debug/requests: the served calls of each method: in flight (oldest first), the last {} "
                 "succeeded and the last {} failed (newest first)\n",
                 kRecentCalls, kRecentFailures);
  for (const auto& [method, family] : Listed<Family>(families_, mutex_)) {
    std::vector<Entry> inFlight, recent, failures;
    std::uint64_t served, failed;
    {
      std::lock_guard lock(family->mutex);
      inFlight.assign(family->inFlight.begin(), family->inFlight.end());
      recent = family->recent.NewestFirst();
      failures = family->failures.NewestFirst();
      served = family->served;
      failed = family->failed;
    }
    const auto now = steady_clock::now();  // after the copy: no call in it started later
    fmt::format_to(put, "\n{}: {} served, {} failed, {} in flight\n", method, served, failed, inFlight.size());
    if (!inFlight.empty()) fmt::format_to(put, "  in flight:\n");
    for (const Entry& e : inFlight)
      fmt::format_to(put, "    {}  {:.3f} ms so far  request='{}'\n", logger::FormatTimestamp(e.started),
                     Milliseconds(now - e.startedSteady), e.request);
    for (const auto& [heading, list] : {std::pair{"succeeded", &recent}, std::pair{"failed", &failures}}) {
      if (!list->empty()) fmt::format_to(put, "  {}:\n", heading);
      for (const Entry& e : *list)
        fmt::format_to(put, "    {}  {:.3f} ms  {}  request='{}'\n", logger::FormatTimestamp(e.started),
                       Milliseconds(e.took), e.status, e.request);
    }
  }
  return fmt::to_string(out);
}

// ---- lifecycle events ----

namespace {
struct EventEntry {
  system_clock::time_point at;
  std::string text;
  bool failed = false;
};
}  // namespace

struct Events::Family {
  std::mutex mutex;
  Ring<EventEntry> recent{kRecentEvents};           // guarded by mutex
  Ring<EventEntry> failures{kRecentEventFailures};  // guarded by mutex
  std::uint64_t events = 0, failed = 0;             // guarded by mutex
};

Events::Events() = default;
Events::~Events() = default;

Events& Events::Default() {
  static Events* const events = new Events;  // never destroyed: hubs may stop during exit
  return *events;
}

Events::Family& Events::FamilyOf(std::string_view family) { return FindOrAdd<Family>(families_, mutex_, family); }

void Events::Add(std::string_view family, std::string_view text, bool failed) {
  Family& f = FamilyOf(family);
  EventEntry e{system_clock::now(), Clip(text), failed};
  EventEntry copy;
  if (failed) copy = e;
  {
    std::lock_guard lock(f.mutex);
    ++f.events;
    f.recent.Push(e);
    if (failed) {
      ++f.failed;
      f.failures.Push(copy);
    }
  }
  // e and copy now hold the entries the rings gave back, freed here.
}

std::string Events::Page() const {
  fmt::memory_buffer out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "/debug/events: the lifecycle events of hubs, links and records: the last {} failures and the "
                 "last {} events of each kind (newest first)\n",
                 kRecentEventFailures, kRecentEvents);
  for (const auto& [name, family] : Listed<Family>(families_, mutex_)) {
    std::vector<EventEntry> recent, failures;
    std::uint64_t events, failed;
    {
      std::lock_guard lock(family->mutex);
      recent = family->recent.NewestFirst();
      failures = family->failures.NewestFirst();
      events = family->events;
      failed = family->failed;
    }
    fmt::format_to(put, "\n{}: {} events, {} failed\n", name, events, failed);
    for (const auto& [heading, list] : {std::pair{"failed", &failures}, std::pair{"recent", &recent}}) {
      if (!list->empty()) fmt::format_to(put, "  {}:\n", heading);
      for (const EventEntry& e : *list)
        fmt::format_to(put, "    {}  {}{}\n", logger::FormatTimestamp(e.at), e.failed ? "failed: " : "", e.text);
    }
  }
  return fmt::to_string(out);
}

}  // namespace trace
