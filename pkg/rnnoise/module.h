// Translated RNNoise module instances and the pool that spreads denoiser states over them.
// One instance is single-threaded, so each has its own lock; a state lives in the memory of
// the instance that made it and stays bound to it. With a few instances per process, the
// tick's parallel per-track work meets on a lock only when two tracks share an instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/pkg/customErrors/error.h"

struct rnn_shim_module;

namespace rnnoise {

inline constexpr std::size_t kFrameSize = 480;

// Work refused by a module that an earlier trap broke; its text names that trap.
extern const customErrors::Error ErrModuleRetired;  // "rnnoise module retired"

class Module {
 public:
  static customErrors::Result<std::shared_ptr<Module>> Create();
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // A new denoiser state with the built-in model; fails with "error create rnnoise, errno=%d".
  customErrors::Result<std::uint32_t> CreateState();
  void DestroyState(std::uint32_t state);
  // One 480-sample block at 16-bit scale; in and out may be the same buffer. Returns the
  // block's voice probability, the trap when this block trapped, or ErrModuleRetired when an
  // earlier one did.
  customErrors::Result<float> Process(std::uint32_t state, const float* in, float* out);

  // A trap leaves the instance's memory in an unknown state: it then refuses all work.
  bool Broken() const { return broken_flag_.load(std::memory_order_relaxed); }
  int LiveStates() const { return live_.load(std::memory_order_relaxed); }

  // The raw instance, for measuring the wrapper against the bare module call.
  rnn_shim_module* RawForBenchmark() { return m_; }

 private:
  explicit Module(rnn_shim_module* m) : m_(m) {}
  customErrors::Error trapped(int code);  // requires mu_

  // Owned by this.
  std::mutex mu_;
  rnn_shim_module* m_;          // guarded by mu_
  customErrors::Error broken_;  // guarded by mu_; the trap that broke the instance
  // Bookkeeping read without the lock.
  std::atomic<bool> broken_flag_{false};
  std::atomic<int> live_{0};
};

// A fixed number of slots, each holding a module created on first use; a new state goes to
// the module with the fewest live states. A broken module is replaced in its slot for new
// states while the states already bound to it keep it alive.
class ModulePool {
 public:
  struct Binding {
    std::shared_ptr<Module> module;
    std::uint32_t state = 0;
  };

  explicit ModulePool(std::size_t size);
  // The process-wide pool, one slot per hardware thread (at most kMaxDefaultSize).
  static ModulePool& Default();
  static constexpr std::size_t kMaxDefaultSize = 16;

  customErrors::Result<Binding> Acquire();
  std::size_t Size() const { return slots_.size(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Module>> slots_;  // guarded by mu_
};

}  // namespace rnnoise
