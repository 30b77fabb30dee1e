// A bounded queue from one producer thread (the mixing loop) to one consumer thread (a
// recorder's writer) that never makes the producer wait: a full queue refuses the item. Items
// go back to the producer once consumed, so a warm queue allocates nothing. The consumer
// sleeps on a futex-backed counter while the queue is empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/lockfree/spsc_queue.hpp>

namespace tools {

template <class T>
class HandOffQueue {
 public:
  explicit HandOffQueue(std::size_t capacity) : items_(capacity), spare_(capacity) {}
  ~HandOffQueue() {
    T* item = nullptr;
    while (items_.pop(item)) delete item;
    while (spare_.pop(item)) delete item;
  }
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  // Producer: an item to fill, recycled when one came back.
  T* Acquire() {
    T* item = nullptr;
    if (spare_.pop(item)) return item;
    return new T();
  }
  // Producer: false when the queue is full; the item is then still the caller's. With wake
  // false the consumer is not woken for it: a producer that hands over items in bursts wakes
  // it once per burst (Wake), not once per item.
  bool Push(T* item, bool wake = true) {
    if (!items_.push(item)) return false;
    if (wake) Wake();
    return true;
  }
  // Any thread: the consumer looks at the queue again.
  void Wake() {
    // Pairs with the load at the top of Consume's loop: pushes made before the bump are
    // visible with it, and the consumer reads the counter before it looks at the queue, so it
    // either finds the items or waits on a value that has already changed.
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
  }

  // Any thread: Consume writes what is queued and returns.
  void Close() {
    closed_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  }

  // Consumer: fn(item) for every item in order until Close, then for what was queued before
  // it; each item is handed back after fn (fn leaves it ready for reuse).
  template <class F>
  void Consume(F&& fn) {
    for (;;) {
      const std::uint32_t seen = signal_.load(std::memory_order_acquire);
      const bool closing = closed_.load(std::memory_order_acquire);
      T* item = nullptr;
      bool any = false;
      while (items_.pop(item)) {
        fn(*item);
        if (!spare_.push(item)) delete item;
        any = true;
      }
      if (closing) return;
      if (!any) signal_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  boost::lockfree::spsc_queue<T*> items_;  // producer to consumer
  boost::lockfree::spsc_queue<T*> spare_;  // consumer back to producer
  std::atomic<std::uint32_t> signal_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace tools
