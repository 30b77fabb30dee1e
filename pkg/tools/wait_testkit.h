// Test support: waiting for work that other threads (a pool, a socket reader, a hub's loop)
// do at their own pace, without betting on how long it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tools::testkit {

// Generous on purpose: a loaded machine under a sanitizer can take seconds, and a wait whose
// condition holds ends at once.
inline constexpr std::chrono::seconds kPatience{30};

// Polls cond until it holds or timeout passed; gives its last answer.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A forced window's bounds: long enough for a thread that could get through to have got
// through. On an idle machine the yields end it; on a loaded one each yield may hand the core
// to another process for a whole time slice, and the time ends it (a window that a correct
// Stop must wait out would otherwise cost minutes).
inline constexpr int kWindowYields = 20000;
inline constexpr std::chrono::milliseconds kWindowTime{100};

// Yields until flag is set, at most maxYields times and for at most kWindowTime; whether it
// was set.
inline bool YieldsUntilSet(const std::atomic<bool>& flag, int maxYields = kWindowYields) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowTime;
  for (int i = 0; i < maxYields && std::chrono::steady_clock::now() < deadline; ++i) {
    if (flag.load()) return true;
    std::this_thread::yield();
  }
  return flag.load();
}

}  // namespace tools::testkit
