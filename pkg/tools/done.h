// A done signal: closed exactly once, observable without blocking, waitable, and able to
// run callbacks when it closes. Shared by owners and watchers through DonePtr.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tools {

class Done {
 public:
  Done() = default;
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;

  // Closes the signal; true only for the call that closed it. Callbacks run on this thread,
  // after the signal is visible as closed, with no lock of this object held.
  bool Close();
  // Lock-free: readers poll it per packet. A true result also makes visible everything the
  // closer wrote before Close.
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  void Wait() const;
  // False when the timeout passed before the signal closed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // False when the deadline passed before the signal closed: one timed wait on the monotonic
  // clock, so a loop that sleeps to a grid of deadlines does not drift.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Runs fn once when the signal closes; at once on this thread when already closed.
  void OnClose(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Written only under mu_ (so waiters cannot miss the change); read without it by IsClosed.
  std::atomic<bool> closed_{false};
  std::vector<std::function<void()>> callbacks_;  // guarded by mu_
};

using DonePtr = std::shared_ptr<Done>;
inline DonePtr MakeDone() { return std::make_shared<Done>(); }

}  // namespace tools
