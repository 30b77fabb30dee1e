/*
 * Builds Done on a mutex-guarded flag and callback list plus a condition variable; every wait
 * re-checks closed_ as its predicate, so a Close before the wait or a spurious wakeup is handled.
 */
#include "pkg/tools/done.h"

namespace tools {

bool Done::Close() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    closed_.store(true, std::memory_order_release);
    // Callbacks leave the list under the lock and run after it is released; one calling OnClose
    // would otherwise deadlock on mu_.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
  return true;
}

void Done::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_.load(std::memory_order_relaxed); });
}

bool Done::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_.load(std::memory_order_relaxed); });
}

bool Done::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_.load(std::memory_order_relaxed); });
}

void Done::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_.load(std::memory_order_relaxed)) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace tools
