#include "pkg/tools/worker_pool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

#include <pthread.h>
#include <sched.h>

namespace tools {

namespace {

// Chunks per participant that auto grain aims at: enough for the tail of a batch of uneven
// items to even out, few enough that claiming stays cheap for trivial items.
constexpr std::size_t kChunksPerThread = 16;
constexpr std::size_t kMaxAutoGrain = 64;
// Polls of the completion count before the caller sleeps: the last chunks of short items end
// within microseconds.
constexpr int kSpins = 256;
// Workers a participant wakes when it finds chunks left: the crew doubles per wake-up round,
// while a batch the caller finishes alone costs one wake-up at most.
constexpr std::size_t kWakesPerJoin = 2;

std::uint32_t GenOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
std::uint32_t IdxOf(std::uint64_t word) { return static_cast<std::uint32_t>(word); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, FaultHandler onFault)
    : onFault_(std::move(onFault)), slots_(new Slot[kSlots]) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { WorkerLoop(); });
    pthread_setname_np(workers_.back().native_handle(), "mixhall-worker");
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool& WorkerPool::Default() {
  static WorkerPool* pool = new WorkerPool(UsableCores());
  return *pool;
}

WorkerPool& WorkerPool::Blocking() {
  static WorkerPool* pool = new WorkerPool(kBlockingThreads);
  return *pool;
}

WorkerPool& WorkerPool::Stops() {
  static WorkerPool* pool = new WorkerPool(kStopsThreads);
  return *pool;
}

WorkerPool::Slot* WorkerPool::AcquireSlot() {
  for (std::size_t w = 0; w < kSlotWords; ++w) {
    std::uint64_t bits = used_[w].load(std::memory_order_relaxed);
    while (~bits != 0) {
      std::uint64_t bit = ~bits & (bits + 1);  // lowest clear bit
      if (used_[w].compare_exchange_weak(bits, bits | bit, std::memory_order_acquire, std::memory_order_relaxed))
        return &slots_[w * 64 + static_cast<std::size_t>(std::countr_zero(bit))];
    }
  }
  return nullptr;
}

void WorkerPool::ReleaseSlot(Slot* s) {
  std::size_t i = static_cast<std::size_t>(s - slots_.get());
  used_[i / 64].fetch_and(~(std::uint64_t{1} << (i % 64)), std::memory_order_release);
}

void WorkerPool::WakeWorkers(std::size_t count) {
  std::size_t idle = idle_.load(std::memory_order_seq_cst);
  if (idle == 0 || count == 0) return;
  // Taking the lock orders this wake-up after a sleeper's last look at the batches.
  { std::lock_guard lock(mu_); }
  for (std::size_t i = 0; i < std::min(idle, count); ++i) wake_.notify_one();
}

void WorkerPool::Run(void* obj, RunFn run, std::size_t n, std::size_t grain) {
  if (grain == 0) grain = std::clamp<std::size_t>(n / ((workers_.size() + 1) * kChunksPerThread), 1, kMaxAutoGrain);
  constexpr std::size_t kMaxChunks = std::numeric_limits<std::uint32_t>::max() - 1;
  std::size_t chunks = (n + grain - 1) / grain;
  if (chunks > kMaxChunks) {
    grain = (n + kMaxChunks - 1) / kMaxChunks;
    chunks = (n + grain - 1) / grain;
  }
  Slot* s = chunks > 1 ? AcquireSlot() : nullptr;
  if (!s) {
    run(obj, 0, n);  // one chunk, or every slot busy: no sharing; exceptions pass through
    return;
  }

  const std::size_t index = static_cast<std::size_t>(s - slots_.get());
  const std::uint32_t total = static_cast<std::uint32_t>(chunks);
  s->completed.store(0, std::memory_order_relaxed);
  s->chunks.store(total, std::memory_order_relaxed);
  s->n.store(n, std::memory_order_relaxed);
  s->grain.store(grain, std::memory_order_relaxed);
  s->obj.store(obj, std::memory_order_relaxed);
  s->run.store(run, std::memory_order_relaxed);
  s->failed.store(false, std::memory_order_relaxed);
  s->error = nullptr;
  // A new generation at chunk 0 publishes the fields above to whoever claims from it.
  const std::uint32_t gen = GenOf(s->word.load(std::memory_order_relaxed)) + 1;
  s->word.store(std::uint64_t{gen} << 32, std::memory_order_release);
  published_[index / 64].fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_seq_cst);
  WakeWorkers(1);

  RunChunks(*s, gen);
  // Every chunk is claimed now; workers need not look at this slot any more.
  published_[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)), std::memory_order_relaxed);

  std::uint32_t done = s->completed.load(std::memory_order_acquire);
  for (int i = 0; i < kSpins && done != total; ++i) {
    CpuRelax();
    done = s->completed.load(std::memory_order_acquire);
  }
  while (done != total) {
    s->completed.wait(done, std::memory_order_acquire);
    done = s->completed.load(std::memory_order_acquire);
  }

  std::exception_ptr error = std::move(s->error);
  // Close the generation before the slot can be handed out again: a late claim fails.
  s->word.store((std::uint64_t{gen + 1} << 32) | std::numeric_limits<std::uint32_t>::max(),
                std::memory_order_relaxed);
  ReleaseSlot(s);
  if (error) std::rethrow_exception(error);
}

bool WorkerPool::RunChunks(Slot& s, std::uint32_t gen) {
  bool claimed = false;
  for (;;) {
    std::uint64_t w = s.word.load(std::memory_order_acquire);
    std::uint32_t total;
    for (;;) {
      if (GenOf(w) != gen) return claimed;
      total = s.chunks.load(std::memory_order_relaxed);
      if (IdxOf(w) >= total) return claimed;
      if (s.word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    claimed = true;
    // The claimed chunk keeps the batch, and so these fields, alive until it is counted.
    if (!s.failed.load(std::memory_order_relaxed)) {
      std::size_t grain = s.grain.load(std::memory_order_relaxed);
      std::size_t n = s.n.load(std::memory_order_relaxed);
      std::size_t begin = std::size_t{IdxOf(w)} * grain;
      try {
        s.run.load(std::memory_order_relaxed)(s.obj.load(std::memory_order_relaxed), begin,
                                              std::min(begin + grain, n));
      } catch (...) {
        if (!s.failed.exchange(true)) s.error = std::current_exception();
      }
    }
    // After the last count the batch may end and the slot be reused; a stray wake-up of the
    // next user of the slot is harmless.
    if (s.completed.fetch_add(1, std::memory_order_acq_rel) + 1 == total) s.completed.notify_one();
  }
}

bool WorkerPool::HelpOneBatch() {
  for (std::size_t w = 0; w < kSlotWords; ++w) {
    std::uint64_t bits = published_[w].load(std::memory_order_seq_cst);
    while (bits) {
      std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      Slot& s = slots_[i];
      std::uint64_t word = s.word.load(std::memory_order_acquire);
      std::uint32_t chunks = s.chunks.load(std::memory_order_relaxed);
      if (IdxOf(word) >= chunks) continue;
      // Call for help before claiming, so that no claimed chunk waits on a wake-up.
      if (chunks - IdxOf(word) > 1) WakeWorkers(kWakesPerJoin);
      if (RunChunks(s, GenOf(word))) return true;
    }
  }
  return false;
}

bool WorkerPool::AnyOpenBatch() const {
  for (std::size_t w = 0; w < kSlotWords; ++w) {
    std::uint64_t bits = published_[w].load(std::memory_order_seq_cst);
    while (bits) {
      const Slot& s = slots_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
      bits &= bits - 1;
      if (IdxOf(s.word.load(std::memory_order_acquire)) < s.chunks.load(std::memory_order_relaxed)) return true;
    }
  }
  return false;
}

void WorkerPool::WorkerLoop() {
  for (;;) {
    if (HelpOneBatch()) continue;
    std::unique_lock lock(mu_);
    if (stop_) return;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++runningTasks_;
      lock.unlock();
      try {
        task();
        task = nullptr;  // what it holds goes before the task counts as done (it may post)
      } catch (...) {
        Fault(std::current_exception());
      }
      task = nullptr;
      lock.lock();
      // A task posts its follow-ups before it ends, so they are queued by now.
      if (--runningTasks_ == 0 && tasks_.empty()) postedDone_.notify_all();
      continue;
    }
    // Announce the sleep, then look once more: a caller that published before this look is
    // seen here, one that publishes after it sees idle_ and wakes us through mu_.
    idle_.fetch_add(1, std::memory_order_seq_cst);
    if (!AnyOpenBatch()) wake_.wait(lock);
    idle_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    tasks_.push_back(std::move(fn));
  }
  if (idle_.load(std::memory_order_seq_cst) > 0) wake_.notify_one();
}

bool WorkerPool::WaitPostedDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return postedDone_.wait_until(lock, deadline, [this] { return tasks_.empty() && runningTasks_ == 0; });
}

void WorkerPool::Fault(std::exception_ptr e) const {
  if (onFault_) {
    onFault_(e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "worker pool: task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "worker pool: task failed\n");
  }
}

}  // namespace tools
