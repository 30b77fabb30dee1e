// Process-wide pool of worker threads for fan-out work: every hub's tick spreads its per-user
// work over it with ParallelFor, and small background jobs go through Post. ParallelFor may
// be called from any thread at once, also from inside an item of another ParallelFor: the
// caller always works on its own batch, so a batch finishes even when every worker is busy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tools {

// The cores this process may run on (its affinity, as taskset or a container's cpuset leave
// it), at least 1. More threads than that only take turns.
std::size_t UsableCores();

class WorkerPool {
 public:
  // Called on the worker thread with the exception a posted task threw.
  using FaultHandler = std::function<void(std::exception_ptr)>;

  // At least one worker; without a handler a fault is written to stderr.
  explicit WorkerPool(std::size_t threads, FaultHandler onFault = {});
  // Joins the workers; posted tasks that have not started are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // One worker per core this process may run on; never destroyed, so it may be used until the
  // process ends.
  static WorkerPool& Default();
  // A second process-wide pool for background work that blocks for long (uploads, calls to
  // other services, removal of files), so it never holds the workers the ticks fan out on.
  // Never destroyed.
  static WorkerPool& Blocking();
  static constexpr std::size_t kBlockingThreads = 16;
  // A third one for the stops of recordings that the thread noticing them cannot run itself (a
  // keep-alive watchdog's, the stop after a fatal write error, a speech record's that ends with
  // its mix record). Stops are short: they must never queue behind uploads. Never destroyed.
  static WorkerPool& Stops();
  static constexpr std::size_t kStopsThreads = 4;

  std::size_t Size() const { return workers_.size(); }

  // Runs fn(i) for every i in [0, n) on the workers and the calling thread and returns when all
  // are done. Items are claimed in chunks of grain (0: chosen from n and the pool size); pass 1
  // for items of uneven, heavy cost. No allocation per call. When an item throws, items not yet
  // started are skipped and the first exception is rethrown here once the running ones ended.
  template <class F>
  void ParallelFor(std::size_t n, F&& fn, std::size_t grain = 0);

  // Runs fn later on a worker; fire-and-forget. Batches go first. The queue is not bounded:
  // this is for occasional background work, not for per-packet traffic.
  void Post(std::function<void()> fn);
  // Waits until no posted task is queued or running, tasks that running ones post included,
  // or until deadline; true when that point was reached. Batches are not waited for.
  bool WaitPostedDone(std::chrono::steady_clock::time_point deadline);

 private:
  using RunFn = void (*)(void* obj, std::size_t begin, std::size_t end);
  static constexpr std::size_t kSlots = 256;  // batches sharing the workers at once
  static constexpr std::size_t kSlotWords = kSlots / 64;

  // Pool-owned state of one running ParallelFor. Slots are reused, never freed, so a worker
  // that looks at a slot after its batch ended touches valid memory; the generation in word
  // makes its claim fail instead.
  struct alignas(64) Slot {
    // generation << 32 | next unclaimed chunk
    std::atomic<std::uint64_t> word{0};
    std::atomic<std::uint32_t> completed{0};  // chunks finished (or skipped after a fault)
    std::atomic<std::uint32_t> chunks{0};
    std::atomic<std::size_t> n{0};
    std::atomic<std::size_t> grain{1};
    std::atomic<void*> obj{nullptr};
    std::atomic<RunFn> run{nullptr};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // written once, by whoever set failed first
  };

  void Run(void* obj, RunFn run, std::size_t n, std::size_t grain);
  // Claims and runs chunks of the slot's batch of generation gen until none is left; true
  // when it claimed at least one.
  static bool RunChunks(Slot& s, std::uint32_t gen);
  Slot* AcquireSlot();
  void ReleaseSlot(Slot* s);
  // Joins a published batch that still has unclaimed chunks; false when there is none.
  bool HelpOneBatch();
  bool AnyOpenBatch() const;
  void WakeWorkers(std::size_t count);
  void WorkerLoop();
  void Fault(std::exception_ptr e) const;

  FaultHandler onFault_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> used_[kSlotWords] = {};       // slot taken by a caller
  std::atomic<std::uint64_t> published_[kSlotWords] = {};  // slot may have unclaimed chunks
  std::atomic<std::size_t> idle_{0};  // workers about to sleep or asleep on wake_
  std::vector<std::thread> workers_;

  std::mutex mu_;
  std::condition_variable wake_;  // work arrived or stop; sleepers hold mu_ to check first
  std::deque<std::function<void()>> tasks_;  // mu_
  std::size_t runningTasks_ = 0;  // mu_: posted tasks taken by a worker and not yet finished
  std::condition_variable postedDone_;  // tasks_ empty and runningTasks_ 0; waiters hold mu_
  bool stop_ = false;             // mu_
};

template <class F>
void WorkerPool::ParallelFor(std::size_t n, F&& fn, std::size_t grain) {
  if (n == 0) return;
  using Fn = std::remove_reference_t<F>;
  RunFn run = [](void* obj, std::size_t begin, std::size_t end) {
    Fn& f = *static_cast<Fn*>(obj);
    for (std::size_t i = begin; i < end; ++i) f(i);
  };
  Run(const_cast<void*>(static_cast<const void*>(&fn)), run, n, grain);
}

}  // namespace tools
