// A pool of reusable buffers, so that per-frame work (encoding) does not allocate. Get and Put
// may be called from any thread. Like any free list that must not grow without bound, it may
// drop a buffer that was put: a Get after a Put is not promised the same buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace mem {

template <class T>
struct ObjectsPoolParams {
  // Largest capacity Put keeps; 0 or less keeps all.
  int MaxSize = 0;
  // Makes a buffer when the pool is empty; a value-initialised T when not given.
  std::function<T()> Constructor = nullptr;
  // Turns a returned buffer into the one to store; the identity when not given.
  std::function<T(T)> Reseter = nullptr;
  // Most buffers kept idle; Put drops the rest. 0 picks the default.
  std::size_t MaxIdle = 0;
};

template <class T>
class ObjectsPool {
 public:
  static constexpr std::size_t kDefaultMaxIdle = 1024;

  explicit ObjectsPool(ObjectsPoolParams<T> p)
      : maxSize_(p.MaxSize),
        constructor_(std::move(p.Constructor)),
        reseter_(std::move(p.Reseter)),
        maxIdle_(p.MaxIdle ? p.MaxIdle : kDefaultMaxIdle) {
    pool_.reserve(maxIdle_);  // Put never allocates
  }
  ObjectsPool(const ObjectsPool&) = delete;
  ObjectsPool& operator=(const ObjectsPool&) = delete;

  // A pooled buffer, else a new one from the constructor.
  T Get() {
    {
      std::lock_guard lock(mu_);
      if (!pool_.empty()) {
        T v = std::move(pool_.back());
        pool_.pop_back();
        return v;
      }
    }
    return constructor_ ? constructor_() : T{};
  }

  // Keeps v for a later Get unless its capacity exceeds the maximum or the pool is full.
  void Put(T v) {
    if (maxSize_ > 0 && v.capacity() > static_cast<std::size_t>(maxSize_)) return;
    if (reseter_) v = reseter_(std::move(v));
    std::lock_guard lock(mu_);
    if (pool_.size() < maxIdle_) pool_.push_back(std::move(v));
  }

  // Buffers now idle in the pool.
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return pool_.size();
  }

 private:
  const int maxSize_;
  const std::function<T()> constructor_;
  const std::function<T(T)> reseter_;
  const std::size_t maxIdle_;

  mutable std::mutex mu_;
  std::vector<T> pool_;  // guarded by mu_
};

using Bytes = std::vector<std::uint8_t>;

// Byte buffers of size bytes (length and capacity), stored as they come back; Put keeps those
// whose capacity is at most maxSize (0: all).
ObjectsPoolParams<Bytes> ByteBufferParams(std::size_t size, int maxSize = 0);

template <class T>
ObjectsPool<T> NewObjectsPool(ObjectsPoolParams<T> p) {
  return ObjectsPool<T>(std::move(p));
}

}  // namespace mem
