// The queue between a hub's ticker and its mixing loop. Ticks carry no data, so the queue
// is a bounded count: ticks are never dropped; a full queue makes the ticker wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mixhall {

class TickQueue {
 public:
  explicit TickQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds one tick, waiting while the queue is full; false once the queue is closed.
  bool Put() {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || pending_ < capacity_; });
    if (closed_) return false;
    ++pending_;
    notEmpty_.notify_one();
    return true;
  }

  // Takes one tick, waiting for it; false once the queue is closed.
  bool Take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || pending_ > 0; });
    if (closed_) return false;
    --pending_;
    notFull_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::size_t pending_ = 0;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

}  // namespace mixhall
