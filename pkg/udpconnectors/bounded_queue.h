// A bounded FIFO from any number of producer threads to one consumer thread, for what a WebRTC
// link receives: the WebRTC library's threads hand items over and never wait for the consumer;
// when it has fallen a whole capacity behind, new items are dropped and counted.
// Slots are made once and reused: an item is filled in place and swapped out to the consumer,
// so items whose members keep their storage (vectors, shared views) cost no allocation once
// warm. The consumer sleeps on a condition variable only while the queue is empty.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace udpconnectors {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Lets fill(T&) write the next item into its slot. False when the queue is full (the item is
  // counted as dropped) or closed (not counted).
  template <class Fill>
  bool Push(Fill&& fill) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (size_ == slots_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      fill(slots_[(head_ + size_) % slots_.size()]);
      ++size_;
      wake = consumerWaiting_;
    }
    // The consumer sets its flag and checks the size under mu_, so it cannot miss this item.
    if (wake) ready_.notify_one();
    return true;
  }

  // Waits for the next item and swaps it into out (out's old contents go back to the slot).
  // False once the queue is closed; the items still queued then are never taken.
  bool Pop(T& out) {
    std::unique_lock lock(mu_);
    while (size_ == 0 && !closed_) {
      consumerWaiting_ = true;
      ready_.wait(lock);
      consumerWaiting_ = false;
    }
    if (closed_) return false;
    std::swap(out, slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return true;
  }

  // Refuses later pushes and ends the consumer's wait.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Items refused because the queue was full. Read without the lock (the consumer looks at it
  // after every item): a count read just before an increment shows it on the next look.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const { return slots_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<T> slots_;                   // guarded by mu_ (its size is fixed)
  std::size_t head_ = 0;                   // guarded by mu_
  std::size_t size_ = 0;                   // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};  // written under mu_
  bool consumerWaiting_ = false;           // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace udpconnectors
