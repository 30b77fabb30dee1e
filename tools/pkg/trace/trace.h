// What the debug server shows under /debug/requests and /debug/events: the served calls per
// method (those in flight, the recent ones and, apart, the recent failures) and the recent
// lifecycle events of hubs, links and records. Everything is kept in bounded rings, texts
// clipped. Any thread may record and render at once: recording takes one short critical
// section per step (moves and swaps only, no allocation and no call-out under it), so no lock
// is ever held across a served call; rendering copies under the same short sections.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace trace {

inline constexpr std::size_t kRecentCalls = 10;     // per method, succeeded
inline constexpr std::size_t kRecentFailures = 10;  // per method, failed, kept apart
inline constexpr std::size_t kRecentEvents = 100;   // per family
inline constexpr std::size_t kRecentEventFailures = 50;
inline constexpr std::size_t kMaxText = 1024;  // bytes of a request or an event kept

// The head of text, cut at a character boundary, with the full length when cut.
std::string Clip(std::string_view text, std::size_t max = kMaxText);

class Requests {
 public:
  struct Entry {
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::time_point startedSteady;
    std::chrono::steady_clock::duration took{};
    std::string status;   // "OK", or the code's name, a colon and the message, clipped
    std::string request;  // as written to the log, clipped
    bool failed = false;
  };

 private:
  struct Family;

 public:
  // One call in flight, from Start to Finish (or to its destruction, which finishes it as
  // abandoned). Movable, not copyable.
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept;
    Call& operator=(Call&& other) noexcept;
    ~Call();
    void Finish(bool failed, std::string status);

   private:
    friend class Requests;
    Family* family_ = nullptr;
    std::list<Entry> self_;  // one element; lives in the family's in-flight list meanwhile
    std::list<Entry>::iterator at_;
  };

  Requests();
  ~Requests();
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // method is the call's full path; requestText the request as logged (credentials already
  // left out by the caller).
  Call Start(std::string_view method, std::string_view requestText);

  // Every method with its in-flight calls (oldest first), then its recent calls and its
  // recent failures (newest first).
  std::string Page() const;

  // The process's own, shown by the debug server.
  static Requests& Default();

 private:
  Family& FamilyOf(std::string_view method);

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;  // guarded by mutex_; never shrinks
};

class Events {
 public:
  Events();
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // One event of family ("hub", "link", "record"); failures are also kept apart.
  void Add(std::string_view family, std::string_view text, bool failed = false);

  // Every family with its recent failures and recent events, newest first.
  std::string Page() const;

  static Events& Default();

 private:
  struct Family;
  Family& FamilyOf(std::string_view family);

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;  // guarded by mutex_; never shrinks
};

// Shorthands for the process's own event log.
inline void Event(std::string_view family, std::string_view text) { Events::Default().Add(family, text); }
inline void EventFailure(std::string_view family, std::string_view text) {
  Events::Default().Add(family, text, true);
}

}  // namespace trace
