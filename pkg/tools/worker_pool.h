// Process-wide pool of worker threads for fan-out work: every hub's tick spreads its per-user
// work over it, and small background jobs go through Post. ParallelFor may be called from any
// thread at once, also from inside an item of another ParallelFor: the caller always works on
// its own batch, so a batch finishes even when every worker is busy. RunLanes gives each lane
// of work to one worker, the same from call to call, so that the state a lane touches (an
// encoder, a jitter buffer) stays in that worker's cache.
// Each worker sleeps on a word of its own, so a caller wakes exactly the workers it needs.
#pragma once

#include <sched.h>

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

// The cores this process may run on: its affinity, as taskset or a container's cpuset leave
// it. Read from the main thread, whose affinity this program never narrows, so a pinned thread
// asking gets the process's answer, not its own.
cpu_set_t ProcessAffinity();
// Their count, at least 1. More threads than that only take turns.
std::size_t UsableCores();

class WorkerPool {
 public:
  // Called on the worker thread with the exception a posted task threw.
  using FaultHandler = std::function<void(std::exception_ptr)>;
  // A worker's settings are its own, whatever the thread that made the pool (which may be a
  // pinned worker of another pool, under SCHED_BATCH): its policy is SCHED_OTHER unless
  // batchPolicy, its affinity the process's unless pinToCores.
  struct Options {
    FaultHandler onFault;  // without one a fault is written to stderr
    // Workers run under SCHED_BATCH: one that is woken never preempts the running thread of
    // its core (the hub loop that woke it, say) and waits for a free core instead.
    bool batchPolicy = false;
    // Worker i runs only on the i-th core of the process's affinity (wrapping): a lane's state
    // stays in one core's cache, and a woken worker is never parked behind a busy core while
    // its own is idle.
    bool pinToCores = false;
  };

  // At least one worker.
  explicit WorkerPool(std::size_t threads, FaultHandler onFault = {});
  WorkerPool(std::size_t threads, Options options);
  // Joins the workers; posted tasks that have not started are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // One worker per core this process may run on, under SCHED_BATCH, fewer when its cgroup's CPU
  // quota pays for fewer (rounded up; read once, when the pool is made). Each worker is pinned
  // to its core when the pool has one per core of the affinity; under a smaller quota they are
  // not: the affinity is then usually a whole shared host, and every instance would crowd the
  // same first cores. Never destroyed, so it may be used until the process ends.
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

  std::size_t Size() const { return workerCount_; }
  // Workers asleep for want of work now (for tests that need the pool at rest).
  std::size_t SleepingWorkers() const;

  // Runs fn(i) for every i in [0, n) on the workers and the calling thread and returns when all
  // are done. Items are claimed in chunks of grain (0: chosen from n and the pool size); pass 1
  // for items of uneven, heavy cost. No allocation per call. When an item throws, items not yet
  // started are skipped and the first exception is rethrown here once the running ones ended.
  template <class F>
  void ParallelFor(std::size_t n, F&& fn, std::size_t grain = 0);

  // Lanes of work with an owner each: lane(l) for every l in [0, lanes) runs on worker
  // (firstWorker + l) % Size(), woken for it, while the calling thread runs callerPart(). A lane
  // its worker has not started when callerPart returns (the worker is busy elsewhere) runs on
  // the caller instead, so a busy worker delays nobody. Give the caller a part as long as a lane,
  // so that workers woken from sleep have come by then.
  // Returns when all are done; the first exception of any part is rethrown then. At most
  // kMaxLanes lanes; no allocation per call.
  template <class L, class C>
  void RunLanes(std::size_t lanes, std::size_t firstWorker, L&& lane, C&& callerPart);
  static constexpr std::size_t kMaxLanes = 64;

  // Runs fn later on a worker; fire-and-forget. Batches go first. The queue is not bounded:
  // this is for occasional background work, not for per-packet traffic.
  void Post(std::function<void()> fn);
  // Waits until no posted task is queued or running, tasks that running ones post included,
  // or until deadline; true when that point was reached. Batches are not waited for.
  bool WaitPostedDone(std::chrono::steady_clock::time_point deadline);

  // Lanes that ran on their caller because their worker had not started them in time, since the
  // pool was made; a report for benchmarks.
  std::uint64_t StolenLanes() const { return stolenLanes_.load(std::memory_order_relaxed); }

 private:
  using RunFn = void (*)(void* obj, std::size_t begin, std::size_t end);
  using CallFn = void (*)(void* obj);
  static constexpr std::size_t kSlots = 256;  // batches sharing the workers at once
  static constexpr std::size_t kSlotWords = kSlots / 64;

  // Pool-owned state of one running ParallelFor or RunLanes. Slots are reused, never freed, so a
  // worker that looks at a slot after its batch ended touches valid memory; the generation in
  // word makes a chunk claim fail then, and an empty lane mask a lane claim.
  struct alignas(64) Slot {
    // generation << 32 | next unclaimed chunk; a lane batch keeps its chunk index past the end
    std::atomic<std::uint64_t> word{0};
    std::atomic<std::uint32_t> completed{0};  // chunks or lanes finished (or skipped after a fault)
    std::atomic<std::uint32_t> chunks{0};     // chunks, or lanes, of the batch
    std::atomic<std::size_t> n{0};
    std::atomic<std::size_t> grain{1};
    std::atomic<void*> obj{nullptr};
    std::atomic<RunFn> run{nullptr};
    std::atomic<bool> failed{false};
    // Lane batches: bit l set while lane l is unclaimed; set last, after the fields above, so a
    // claimed bit shows them. Zero for chunk batches.
    std::atomic<std::uint64_t> laneMask{0};
    std::atomic<std::size_t> firstWorker{0};
    // The caller sleeps on completed; finishers wake it only when it said so here.
    std::atomic<bool> callerSleeping{false};
    std::exception_ptr error;  // written once, by whoever set failed first
  };

  // A worker's own word to sleep on: anyone who wants it to look for work bumps signal and, when
  // sleeping is set, wakes it.
  struct alignas(64) Worker {
    std::atomic<std::uint32_t> signal{0};
    std::atomic<bool> sleeping{false};
  };

  void Run(void* obj, RunFn run, std::size_t n, std::size_t grain);
  void RunLanesImpl(void* lanes, RunFn lane, std::size_t count, std::size_t firstWorker, void* caller,
                    CallFn callerPart);
  // Claims and runs chunks of the slot's batch of generation gen until none is left; true
  // when it claimed at least one.
  static bool RunChunks(Slot& s, std::uint32_t gen);
  // Runs a claimed lane and counts it.
  static void RunLane(Slot& s, std::size_t lane);
  Slot* AcquireSlot();
  void ReleaseSlot(Slot* s);
  // Sets the fields every batch has; gives the batch's generation, not yet published.
  static std::uint32_t PrepareBatch(Slot& s, void* obj, RunFn run, std::size_t n, std::uint32_t total);
  void Publish(Slot& s);
  // Once every part is claimed: waits for the running ones, closes the generation and gives the
  // slot back; the first exception of the batch.
  std::exception_ptr EndBatch(Slot* s, std::uint32_t gen, std::uint32_t total);
  static void WaitCompleted(Slot& s, std::uint32_t total);
  static void CountCompleted(Slot& s, std::uint32_t total);
  // Runs this worker's unclaimed lanes of every published lane batch; true when it ran one.
  bool RunOwnLanes(std::size_t self);
  // Joins a published batch that still has unclaimed chunks; false when there is none.
  bool HelpOneBatch();
  bool RunOnePostedTask();
  bool AnyWorkFor(std::size_t self) const;
  void Wake(std::size_t worker);
  // Wakes up to count sleeping workers.
  void WakeWorkers(std::size_t count);
  void WorkerLoop(std::size_t self);
  void Fault(std::exception_ptr e) const;

  Options options_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> used_[kSlotWords] = {};       // slot taken by a caller
  std::atomic<std::uint64_t> published_[kSlotWords] = {};  // slot may have unclaimed chunks or lanes
  std::size_t workerCount_ = 0;
  std::unique_ptr<Worker[]> workerState_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> nextWake_{0};  // where WakeWorkers starts looking, so wakes spread
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> stolenLanes_{0};

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // mu_
  // Queued tasks; written under mu_, read without it by workers deciding whether to sleep.
  std::atomic<std::size_t> queued_{0};
  std::size_t runningTasks_ = 0;  // mu_: posted tasks taken by a worker and not yet finished
  std::condition_variable postedDone_;  // tasks_ empty and runningTasks_ 0; waiters hold mu_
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

template <class L, class C>
void WorkerPool::RunLanes(std::size_t lanes, std::size_t firstWorker, L&& lane, C&& callerPart) {
  using LaneFn = std::remove_reference_t<L>;
  using CallerFn = std::remove_reference_t<C>;
  RunFn runLane = [](void* obj, std::size_t l, std::size_t) { (*static_cast<LaneFn*>(obj))(l); };
  CallFn runCaller = [](void* obj) { (*static_cast<CallerFn*>(obj))(); };
  RunLanesImpl(const_cast<void*>(static_cast<const void*>(&lane)), runLane, lanes, firstWorker,
               const_cast<void*>(static_cast<const void*>(&callerPart)), runCaller);
}

}  // namespace tools
