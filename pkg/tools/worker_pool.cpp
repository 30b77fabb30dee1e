#include "pkg/tools/worker_pool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pkg/tools/cpu_quota.h"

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

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while word holds expected (the kernel compares and queues atomically).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

std::uint64_t LaneBits(std::size_t lanes) {
  return lanes >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lanes) - 1;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, FaultHandler onFault)
    : WorkerPool(threads, Options{std::move(onFault), false, false}) {}

WorkerPool::WorkerPool(std::size_t threads, Options options)
    : options_(std::move(options)), slots_(new Slot[kSlots]) {
  workerCount_ = std::max<std::size_t>(threads, 1);
  workerState_.reset(new Worker[workerCount_]);
  workers_.reserve(workerCount_);
  // A new thread inherits its maker's affinity and policy; a worker sets both to its own.
  const cpu_set_t process = ProcessAffinity();
  std::vector<int> cores;
  if (options_.pinToCores)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &process)) cores.push_back(c);
  for (std::size_t i = 0; i < workerCount_; ++i) {
    cpu_set_t mine = process;
    if (!cores.empty()) {
      CPU_ZERO(&mine);
      CPU_SET(cores[i % cores.size()], &mine);
    }
    workers_.emplace_back([this, i, mine] {
      (void)sched_setaffinity(0, sizeof mine, &mine);
      const sched_param param{};
      (void)pthread_setschedparam(pthread_self(), options_.batchPolicy ? SCHED_BATCH : SCHED_OTHER, &param);
      WorkerLoop(i);
    });
    pthread_setname_np(workers_.back().native_handle(), "mixhall-worker");
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true, std::memory_order_seq_cst);
    tasks_.clear();
    queued_.store(0, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < workerCount_; ++i) {
    workerState_[i].signal.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(workerState_[i].signal, 1);
  }
  for (auto& t : workers_) t.join();
}

cpu_set_t ProcessAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The main thread's id is the process's; the calling thread's set is the fallback.
  if (sched_getaffinity(::getpid(), sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return set;
  CPU_ZERO(&set);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned c = 0; c < cores && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  return set;
}

std::size_t UsableCores() {
  const cpu_set_t set = ProcessAffinity();
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

WorkerPool& WorkerPool::Default() {
  static WorkerPool* pool = [] {
    const std::size_t cores = UsableCores();
    const std::size_t workers = WorkersFor(cores, ReadCpuQuota());
    return new WorkerPool(workers, Options{{}, true, /*pinToCores=*/workers == cores});
  }();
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

void WorkerPool::Wake(std::size_t worker) {
  Worker& w = workerState_[worker];
  // Pairs with the worker's store of sleeping and its last look for work (WorkerLoop): either
  // that look sees what the caller published before this bump, or this load sees it asleep.
  w.signal.fetch_add(1, std::memory_order_seq_cst);
  if (w.sleeping.load(std::memory_order_seq_cst)) FutexWake(w.signal, 1);
}

void WorkerPool::WakeWorkers(std::size_t count) {
  const std::size_t start = nextWake_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < workerCount_ && count > 0; ++i) {
    const std::size_t w = (start + i) % workerCount_;
    Worker& worker = workerState_[w];
    // Claims the sleeper: a worker stays marked asleep until it has run again, so two calls
    // close together would otherwise both pick it, and the second one's work would wait with
    // other workers asleep. The claim is the load of the pairing in Wake.
    if (!worker.sleeping.load(std::memory_order_seq_cst) || !worker.sleeping.exchange(false, std::memory_order_seq_cst))
      continue;
    worker.signal.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(worker.signal, 1);
    --count;
  }
}

std::size_t WorkerPool::SleepingWorkers() const {
  std::size_t n = 0;
  for (std::size_t w = 0; w < workerCount_; ++w) n += workerState_[w].sleeping.load(std::memory_order_seq_cst);
  return n;
}

void WorkerPool::CountCompleted(Slot& s, std::uint32_t total) {
  // Pairs with WaitCompleted: the caller announces its sleep, then reads the count; the last
  // finisher adds to the count, then reads the announcement. One of the two sees the other.
  // After the last count the batch may end and the slot be reused; a stray wake-up of the next
  // user of the slot is harmless.
  if (s.completed.fetch_add(1, std::memory_order_seq_cst) + 1 == total &&
      s.callerSleeping.load(std::memory_order_seq_cst))
    FutexWake(s.completed, 1);
}

void WorkerPool::WaitCompleted(Slot& s, std::uint32_t total) {
  std::uint32_t done = s.completed.load(std::memory_order_acquire);
  for (int i = 0; i < kSpins && done != total; ++i) {
    CpuRelax();
    done = s.completed.load(std::memory_order_acquire);
  }
  while (done != total) {
    s.callerSleeping.store(true, std::memory_order_seq_cst);
    done = s.completed.load(std::memory_order_seq_cst);
    if (done != total) FutexWait(s.completed, done);
    s.callerSleeping.store(false, std::memory_order_relaxed);
    done = s.completed.load(std::memory_order_acquire);
  }
}

void WorkerPool::Run(void* obj, RunFn run, std::size_t n, std::size_t grain) {
  if (grain == 0) grain = std::clamp<std::size_t>(n / ((workerCount_ + 1) * kChunksPerThread), 1, kMaxAutoGrain);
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

  const std::uint32_t total = static_cast<std::uint32_t>(chunks);
  s->grain.store(grain, std::memory_order_relaxed);
  const std::uint32_t gen = PrepareBatch(*s, obj, run, n, total);
  // A new generation at chunk 0 publishes the fields to whoever claims from it.
  s->word.store(std::uint64_t{gen} << 32, std::memory_order_release);
  Publish(*s);
  WakeWorkers(1);

  RunChunks(*s, gen);
  // Every chunk is claimed now; workers need not look at this slot any more.
  if (std::exception_ptr error = EndBatch(s, gen, total)) std::rethrow_exception(error);
}

std::uint32_t WorkerPool::PrepareBatch(Slot& s, void* obj, RunFn run, std::size_t n, std::uint32_t total) {
  s.completed.store(0, std::memory_order_relaxed);
  s.chunks.store(total, std::memory_order_relaxed);
  s.n.store(n, std::memory_order_relaxed);
  s.obj.store(obj, std::memory_order_relaxed);
  s.run.store(run, std::memory_order_relaxed);
  s.failed.store(false, std::memory_order_relaxed);
  s.callerSleeping.store(false, std::memory_order_relaxed);
  s.error = nullptr;
  return GenOf(s.word.load(std::memory_order_relaxed)) + 1;
}

void WorkerPool::Publish(Slot& s) {
  const std::size_t index = static_cast<std::size_t>(&s - slots_.get());
  published_[index / 64].fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_seq_cst);
}

std::exception_ptr WorkerPool::EndBatch(Slot* s, std::uint32_t gen, std::uint32_t total) {
  const std::size_t index = static_cast<std::size_t>(s - slots_.get());
  published_[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)), std::memory_order_relaxed);
  WaitCompleted(*s, total);
  std::exception_ptr error = std::move(s->error);
  // Close the generation before the slot can be handed out again: a late claim fails.
  s->word.store((std::uint64_t{gen + 1} << 32) | std::numeric_limits<std::uint32_t>::max(),
                std::memory_order_relaxed);
  ReleaseSlot(s);
  return error;
}

void WorkerPool::RunLanesImpl(void* lanes, RunFn lane, std::size_t count, std::size_t firstWorker, void* caller,
                              CallFn callerPart) {
  Slot* s = count > 0 ? AcquireSlot() : nullptr;
  if (!s) {
    callerPart(caller);  // no lanes, or every slot busy: the caller does it all
    for (std::size_t l = 0; l < count; ++l) lane(lanes, l, l + 1);
    return;
  }
  const std::size_t shared = std::min(count, kMaxLanes);  // lanes beyond run on the caller
  const std::uint32_t total = static_cast<std::uint32_t>(shared);
  firstWorker %= workerCount_;
  s->firstWorker.store(firstWorker, std::memory_order_relaxed);
  const std::uint32_t gen = PrepareBatch(*s, lanes, lane, shared, total);
  // No chunk to claim in a lane batch.
  s->word.store((std::uint64_t{gen} << 32) | std::numeric_limits<std::uint32_t>::max(), std::memory_order_relaxed);
  // The mask goes last: a worker that claims a bit of it sees the fields above.
  s->laneMask.store(LaneBits(shared), std::memory_order_release);
  Publish(*s);
  for (std::size_t l = 0; l < std::min(shared, workerCount_); ++l) Wake((firstWorker + l) % workerCount_);

  try {
    callerPart(caller);
  } catch (...) {
    if (!s->failed.exchange(true)) s->error = std::current_exception();
  }
  // A lane its worker has not started by now (busy with another caller's work) runs here: the
  // caller's part is as long as a lane, or longer, so a worker that was asleep has come by now,
  // and waiting for a busy one would only make this batch late.
  for (std::uint64_t mask = s->laneMask.load(std::memory_order_acquire); mask != 0;
       mask = s->laneMask.load(std::memory_order_acquire)) {
    const std::uint64_t bit = mask & (~mask + 1);
    if (s->laneMask.fetch_and(~bit, std::memory_order_acq_rel) & bit) {
      stolenLanes_.fetch_add(1, std::memory_order_relaxed);
      RunLane(*s, static_cast<std::size_t>(std::countr_zero(bit)));
    }
  }
  if (std::exception_ptr error = EndBatch(s, gen, total)) std::rethrow_exception(error);
  for (std::size_t l = shared; l < count; ++l) lane(lanes, l, l + 1);
}

void WorkerPool::RunLane(Slot& s, std::size_t l) {
  // The claimed lane keeps the batch, and so these fields, alive until it is counted.
  const std::uint32_t total = s.chunks.load(std::memory_order_relaxed);
  if (!s.failed.load(std::memory_order_relaxed)) {
    try {
      s.run.load(std::memory_order_relaxed)(s.obj.load(std::memory_order_relaxed), l, l + 1);
    } catch (...) {
      if (!s.failed.exchange(true)) s.error = std::current_exception();
    }
  }
  CountCompleted(s, total);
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
    CountCompleted(s, total);
  }
}

bool WorkerPool::RunOwnLanes(std::size_t self) {
  bool ran = false;
  for (std::size_t w = 0; w < kSlotWords; ++w) {
    std::uint64_t bits = published_[w].load(std::memory_order_seq_cst);
    while (bits) {
      Slot& s = slots_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
      bits &= bits - 1;
      const std::uint64_t mask = s.laneMask.load(std::memory_order_acquire);
      if (mask == 0) continue;
      // A stale first (the slot reused meanwhile) only makes this worker take another's lane.
      const std::size_t first = s.firstWorker.load(std::memory_order_relaxed);
      for (std::size_t l = (self + workerCount_ - first % workerCount_) % workerCount_; l < kMaxLanes;
           l += workerCount_) {
        const std::uint64_t bit = std::uint64_t{1} << l;
        if (!(mask & bit)) continue;
        if (s.laneMask.fetch_and(~bit, std::memory_order_acq_rel) & bit) {
          RunLane(s, l);
          ran = true;
        }
      }
    }
  }
  return ran;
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
      if (IdxOf(word) >= chunks) continue;  // lane batches never have a chunk to claim
      // Call for help before claiming, so that no claimed chunk waits on a wake-up.
      if (chunks - IdxOf(word) > 1) WakeWorkers(kWakesPerJoin);
      if (RunChunks(s, GenOf(word))) return true;
    }
  }
  return false;
}

bool WorkerPool::RunOnePostedTask() {
  if (queued_.load(std::memory_order_seq_cst) == 0) return false;
  std::unique_lock lock(mu_);
  if (tasks_.empty()) return false;
  std::function<void()> task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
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
  return true;
}

bool WorkerPool::AnyWorkFor(std::size_t self) const {
  if (queued_.load(std::memory_order_seq_cst) > 0 || stop_.load(std::memory_order_seq_cst)) return true;
  for (std::size_t w = 0; w < kSlotWords; ++w) {
    std::uint64_t bits = published_[w].load(std::memory_order_seq_cst);
    while (bits) {
      const Slot& s = slots_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
      bits &= bits - 1;
      if (IdxOf(s.word.load(std::memory_order_acquire)) < s.chunks.load(std::memory_order_relaxed)) return true;
      const std::uint64_t mask = s.laneMask.load(std::memory_order_acquire);
      if (mask == 0) continue;
      const std::size_t first = s.firstWorker.load(std::memory_order_relaxed);
      for (std::size_t l = (self + workerCount_ - first % workerCount_) % workerCount_; l < kMaxLanes;
           l += workerCount_)
        if (mask & (std::uint64_t{1} << l)) return true;
    }
  }
  return false;
}

void WorkerPool::WorkerLoop(std::size_t self) {
  Worker& me = workerState_[self];
  for (;;) {
    const std::uint32_t seen = me.signal.load(std::memory_order_seq_cst);
    if (RunOwnLanes(self) || HelpOneBatch() || RunOnePostedTask()) continue;
    if (stop_.load(std::memory_order_acquire)) return;
    // Announce the sleep, then look once more: work published before this look is seen here;
    // a publisher that comes after it sees the announcement (Wake) and bumps signal, so the
    // kernel's compare with seen fails or its wake-up finds this thread queued.
    me.sleeping.store(true, std::memory_order_seq_cst);
    if (!AnyWorkFor(self)) FutexWait(me.signal, seen);
    me.sleeping.store(false, std::memory_order_relaxed);
  }
}

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_.load(std::memory_order_relaxed)) return;
    tasks_.push_back(std::move(fn));
    queued_.fetch_add(1, std::memory_order_seq_cst);
  }
  // The count goes up before WakeWorkers reads who sleeps; a worker announces its sleep before
  // it reads the count (AnyWorkFor): one of the two sees the other.
  WakeWorkers(1);
}

bool WorkerPool::WaitPostedDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return postedDone_.wait_until(lock, deadline, [this] { return tasks_.empty() && runningTasks_ == 0; });
}

void WorkerPool::Fault(std::exception_ptr e) const {
  if (options_.onFault) {
    options_.onFault(e);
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
