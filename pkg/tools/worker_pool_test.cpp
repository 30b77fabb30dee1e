#include "pkg/tools/worker_pool.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/tools/cpu_quota.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

// Bounded, so a fault shows as a failure and not as a hung test.
bool WaitForLatch(std::latch& l) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!l.try_wait())
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

TEST(WorkerPool, ParallelForRunsEveryItemExactlyOnce) {
  WorkerPool pool(3);
  struct Case {
    std::size_t n, grain;
  };
  for (const Case& tc : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{10, 0}, Case{1000, 0}, Case{1000, 1},
                         Case{1000, 7}, Case{5, 100}, Case{100000, 0}}) {
    SCOPED_TRACE(testing::Message() << "n=" << tc.n << " grain=" << tc.grain);
    std::vector<std::atomic<int>> hits(tc.n);
    pool.ParallelFor(tc.n, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); }, tc.grain);
    int wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0);
  }
}

// Items must be spread over the workers, and the caller must take part.
TEST(WorkerPool, ParallelForUsesWorkersAndCaller) {
  constexpr std::size_t kWorkers = 3;
  WorkerPool pool(kWorkers);
  std::mutex mu;
  std::set<std::thread::id> seen;
  // Every participant blocks on the latch, so the batch only completes when all of them took
  // an item at once: workers and caller.
  std::latch all(kWorkers + 1);
  pool.ParallelFor(kWorkers + 1, [&](std::size_t) {
    {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    all.arrive_and_wait();
  }, 1);
  EXPECT_EQ(seen.size(), kWorkers + 1);
  EXPECT_TRUE(seen.count(std::this_thread::get_id()));
}

// Every participant busy in a nested call must still finish: the nested caller works alone if
// it has to.
TEST(WorkerPool, NestedParallelForDoesNotDeadlock) {
  WorkerPool pool(2);
  std::atomic<int> inner{0};
  pool.ParallelFor(16, [&](std::size_t) {
    pool.ParallelFor(16, [&](std::size_t) {
      pool.ParallelFor(4, [&](std::size_t) { inner.fetch_add(1); }, 1);
    }, 1);
  }, 1);
  EXPECT_EQ(inner.load(), 16 * 16 * 4);
}

TEST(WorkerPool, ConcurrentCallersGetTheirOwnResults) {
  WorkerPool pool(3);
  constexpr int kCallers = 6, kRounds = 200, kItems = 97;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      std::vector<int> out(kItems);
      for (int r = 0; r < kRounds; ++r) {
        pool.ParallelFor(kItems, [&](std::size_t i) { out[i] = c * 1000 + r + static_cast<int>(i); });
        for (int i = 0; i < kItems; ++i) bad += out[i] != c * 1000 + r + i;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(WorkerPool, ExceptionReachesTheCallerAfterClaimedItemsFinish) {
  WorkerPool pool(3);
  std::atomic<int> running{0}, maxAfter{0};
  std::atomic<bool> thrown{false};
  auto call = [&] {
    pool.ParallelFor(200, [&](std::size_t i) {
      ++running;
      if (i == 50) {
        thrown = true;
        --running;
        throw std::runtime_error("item 50");
      }
      std::this_thread::yield();
      --running;
    }, 1);
  };
  EXPECT_THROW(
      {
        try {
          call();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "item 50");
          maxAfter = running.load();
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(maxAfter.load(), 0) << "items were still running when ParallelFor returned";

  // The pool stays usable.
  std::atomic<int> n{0};
  pool.ParallelFor(100, [&](std::size_t) { ++n; });
  EXPECT_EQ(n.load(), 100);
}

TEST(WorkerPool, PostRunsTasksAndSurvivesFaults) {
  std::atomic<int> faults{0};
  std::promise<void> faulted;
  WorkerPool pool(2, [&](std::exception_ptr) {
    if (++faults == 1) faulted.set_value();
  });
  std::promise<void> ran;
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Post([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);

  // A task may itself fan out.
  std::promise<int> sum;
  pool.Post([&] {
    std::atomic<int> s{0};
    pool.ParallelFor(50, [&](std::size_t i) { s += static_cast<int>(i); });
    sum.set_value(s.load());
  });
  auto f = sum.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 49 * 50 / 2);
  // The throwing task may still be unwinding on the other worker.
  ASSERT_EQ(faulted.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(faults.load(), 1);
}

// A long posted task occupies one worker; batches still complete.
TEST(WorkerPool, BatchesProgressWhileWorkersRunPostedTasks) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  pool.Post([&, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  std::atomic<int> n{0};
  pool.ParallelFor(100, [&](std::size_t) { ++n; });
  EXPECT_EQ(n.load(), 100);
  release.set_value();
}

// The wait covers the queue, the running tasks and what they post before they end; a task
// still held makes it give up at its deadline.
TEST(WorkerPool, WaitPostedDoneCoversFollowUpsAndGivesUpAtItsDeadline) {
  WorkerPool pool(2);
  EXPECT_TRUE(pool.WaitPostedDone(std::chrono::steady_clock::now()));  // nothing posted
  std::promise<void> first, second;
  std::shared_future<void> gate1 = first.get_future().share(), gate2 = second.get_future().share();
  std::atomic<bool> followUpDone{false};
  pool.Post([&, gate1, gate2] {
    gate1.wait();
    pool.Post([&, gate2] {
      gate2.wait();
      followUpDone = true;
    });
  });
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  EXPECT_FALSE(pool.WaitPostedDone(soon()));  // the first task is queued or held
  first.set_value();
  EXPECT_FALSE(pool.WaitPostedDone(soon()));  // its follow-up is held
  second.set_value();
  EXPECT_TRUE(pool.WaitPostedDone(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(followUpDone.load());
}

// With its workers free, each lane runs on its own worker, the same one every time, never on the
// caller: the caller's part waits until every lane started, so none can be taken from its owner.
TEST(WorkerPoolLanes, EachLaneStaysOnItsWorker) {
  constexpr std::size_t kWorkers = 4;
  WorkerPool pool(kWorkers);
  for (std::size_t lanes : {std::size_t{1}, std::size_t{3}, kWorkers}) {
    for (std::size_t first : {std::size_t{0}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(testing::Message() << "lanes=" << lanes << " first=" << first);
      std::vector<std::thread::id> owner(lanes);
      for (int round = 0; round < 50; ++round) {
        std::vector<std::thread::id> ran(lanes);
        std::latch started(static_cast<std::ptrdiff_t>(lanes));
        bool callerRan = false;
        pool.RunLanes(
            lanes, first,
            [&](std::size_t l) {
              ran[l] = std::this_thread::get_id();
              started.count_down();
            },
            [&] {
              callerRan = true;
              ASSERT_TRUE(WaitForLatch(started)) << "a lane did not start on its worker";
            });
        EXPECT_TRUE(callerRan);
        for (std::size_t l = 0; l < lanes; ++l) {
          EXPECT_NE(ran[l], std::this_thread::get_id()) << "lane " << l << " ran on the caller";
          if (round == 0) owner[l] = ran[l];
          EXPECT_EQ(ran[l], owner[l]) << "lane " << l << " moved to another worker in round " << round;
        }
        if (round == 0) {
          EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), lanes);
        }
        // Let the workers fall asleep now and then: the next call must wake them.
        if (round % 10 == 9) std::this_thread::sleep_for(5ms);
      }
    }
  }
}

// Pinned, worker i runs only on the i-th core the process may use, so lane l (with first worker
// 0) always lands on that core.
TEST(WorkerPoolLanes, PinnedWorkersRunOnTheirOwnCore) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cores.push_back(c);
  const std::size_t workers = std::min<std::size_t>(cores.size() + 1, 4);  // one wraps when cores are few
  WorkerPool pool(workers, WorkerPool::Options{{}, false, true});
  std::vector<std::vector<int>> ranOn(workers);
  std::latch started(static_cast<std::ptrdiff_t>(workers));
  pool.RunLanes(
      workers, 0,
      [&](std::size_t l) {
        cpu_set_t set;
        CPU_ZERO(&set);
        (void)sched_getaffinity(0, sizeof set, &set);
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &set)) ranOn[l].push_back(c);
        started.count_down();
      },
      [&] { ASSERT_TRUE(WaitForLatch(started)); });
  for (std::size_t l = 0; l < workers; ++l)
    EXPECT_EQ(ranOn[l], std::vector<int>{cores[l % cores.size()]}) << "worker " << l;
}

// A lane whose worker is busy elsewhere runs on the caller.
TEST(WorkerPoolLanes, LaneOfABusyWorkerRunsOnTheCaller) {
  WorkerPool pool(2);
  std::promise<void> release, holding;
  std::shared_future<void> gate = release.get_future().share();
  // Both workers held by posted tasks: lanes 0 and 1 have nobody to run them.
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i)
    pool.Post([&, gate] {
      if (++held == 2) holding.set_value();
      gate.wait();
    });
  holding.get_future().wait();
  std::vector<std::thread::id> ran(2);
  const std::uint64_t stolen0 = pool.StolenLanes();
  pool.RunLanes(2, 0, [&](std::size_t l) { ran[l] = std::this_thread::get_id(); }, [] {});
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  EXPECT_EQ(ran[1], std::this_thread::get_id());
  EXPECT_EQ(pool.StolenLanes() - stolen0, 2u);
  release.set_value();
}

// Every lane runs exactly once, also with more lanes than workers or than a batch holds, and
// with many callers mixing lanes and ParallelFor.
TEST(WorkerPoolLanes, EveryLaneRunsOnceUnderConcurrentCallers) {
  WorkerPool pool(3);
  constexpr int kCallers = 6, kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      std::vector<int> hits(WorkerPool::kMaxLanes + 10);
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t lanes = static_cast<std::size_t>((r * 7 + c) % static_cast<int>(hits.size())) + 1;
        std::fill(hits.begin(), hits.end(), 0);
        int callerParts = 0;
        pool.RunLanes(
            lanes, static_cast<std::size_t>(c), [&](std::size_t l) { ++hits[l]; },
            [&] {
              ++callerParts;
              std::atomic<int> n{0};
              pool.ParallelFor(40, [&](std::size_t) { ++n; }, 1);
              bad += n.load() != 40;
            });
        bad += callerParts != 1;
        for (std::size_t l = 0; l < hits.size(); ++l) bad += hits[l] != (l < lanes ? 1 : 0);
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(WorkerPoolLanes, ExceptionsReachTheCallerAfterEveryLaneEnded) {
  WorkerPool pool(3);
  struct Case {
    const char* name;
    int throwingLane;  // -1: the caller's part throws
  };
  for (const Case& tc : {Case{"a lane throws", 1}, Case{"the caller's part throws", -1}}) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> running{0};
    int runningAtReturn = -1;
    // Nothing throws before every lane runs (a lane not yet started when one throws is skipped),
    // so each is still busy when the exception goes up.
    std::latch started(3);
    try {
      pool.RunLanes(
          3, 0,
          [&](std::size_t l) {
            ++running;
            started.count_down();
            EXPECT_TRUE(WaitForLatch(started));
            std::this_thread::sleep_for(2ms);
            --running;
            if (static_cast<int>(l) == tc.throwingLane) throw std::runtime_error("boom");
          },
          [&] {
            ASSERT_TRUE(WaitForLatch(started));
            if (tc.throwingLane < 0) throw std::runtime_error("boom");
          });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
      runningAtReturn = running.load();
    }
    EXPECT_EQ(runningAtReturn, 0) << "lanes were still running when RunLanes returned";
  }
  std::atomic<int> n{0};
  pool.RunLanes(3, 0, [&](std::size_t) { ++n; }, [] {});
  EXPECT_EQ(n.load(), 3);
}

// Sleep and wake-up under pressure: short batches of every kind and posted tasks from several
// threads, with pauses that let the workers fall asleep between them; nothing may hang.
TEST(WorkerPool, WorkersWokenForEveryKindOfWorkNeverMissAWakeUp) {
  WorkerPool pool(3);
  std::atomic<int> posted{0}, wanted{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int r = 0; r < 400; ++r) {
        switch ((r + c) % 3) {
          case 0: pool.ParallelFor(8, [](std::size_t) {}, 1); break;
          case 1: pool.RunLanes(2, static_cast<std::size_t>(r), [](std::size_t) {}, [] {}); break;
          default:
            ++wanted;
            pool.Post([&] { ++posted; });
            break;
        }
        if (r % 50 == 49) std::this_thread::sleep_for(1ms);
      }
    });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(pool.WaitPostedDone(std::chrono::steady_clock::now() + 30s)) << "a posted task was never run";
  EXPECT_EQ(posted.load(), wanted.load());
}

std::vector<int> CpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

std::vector<int> ThisThreadsCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CpusOf(set);
}

// Whether every worker thread of this process is blocked (state S in its stat).
bool WorkersBlocked() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "mixhall-worker") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  }
  return true;
}

// Two tasks posted together while another worker is busy each get a worker of their own: a
// worker woken for the first one stays marked asleep until it runs, and must not be taken for
// the second one too, which would then wait with a worker asleep. The process and its workers
// share one core and the workers run under SCHED_BATCH (as the default pool's), so a woken
// worker runs only once the poster waits: both posts always come before it. The tasks meet
// each other, so the second one's wait shows. The rounds shift where the posts start looking
// for a sleeper.
TEST(WorkerPool, TasksPostedTogetherEachWakeAWorkerOfTheirOwn) {
  // This test runs on the main thread, whose affinity is the process's: the pool's workers
  // take it.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(ThisThreadsCpus().front(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { (void)sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  WorkerPool pool(3, WorkerPool::Options{{}, /*batchPolicy=*/true, /*pinToCores=*/false});
  // `sleeping` workers marked asleep, and every worker blocked in the kernel: a marked one is
  // then in its wait for work, not about to look once more.
  auto atRest = [&](std::size_t sleeping) {
    for (int i = 0; i < 200000; ++i) {
      if (pool.SleepingWorkers() == sleeping && WorkersBlocked()) return true;
      std::this_thread::yield();
    }
    return false;
  };
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(atRest(3));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busyRuns;
    pool.Post([&busyRuns, released] {
      busyRuns.set_value();
      released.wait();
    });
    busyRuns.get_future().wait();
    for (int k = 0; k < round % 3; ++k) {
      pool.Post([] {});
      ASSERT_TRUE(atRest(2));
    }
    ASSERT_TRUE(atRest(2));
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0, together = 0;
    for (int t = 0; t < 2; ++t)
      pool.Post([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // On a pool that lost the second wake-up this waits out its time.
        if (cv.wait_for(lock, 5s, [&] { return arrived == 2; })) ++together;
      });
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 6s, [&] { return arrived == 2; });
    }
    release.set_value();
    ASSERT_TRUE(pool.WaitPostedDone(std::chrono::steady_clock::now() + 30s));
    std::lock_guard lock(mu);
    EXPECT_EQ(together, 2) << "the second task waited for a worker while one slept";
    if (together != 2) break;
  }
}

TEST(WorkerPool, DefaultIsSizedToTheCoresAndTheQuotaItMayUse) {
  EXPECT_EQ(WorkerPool::Default().Size(), WorkersFor(UsableCores(), ReadCpuQuota()));
  EXPECT_EQ(&WorkerPool::Default(), &WorkerPool::Default());
  const std::vector<int> all = ThisThreadsCpus();
  EXPECT_EQ(UsableCores(), all.size());
  EXPECT_EQ(CpusOf(ProcessAffinity()), all);
  // A thread pinned to one core still counts the process's.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all[0], &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCores(), all.size());
    EXPECT_EQ(CpusOf(ProcessAffinity()), all);
  }).join();
  // A process pinned to fewer cores than the machine has (taskset, a cpuset) counts only those.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all[0], &one);
    ::_exit(sched_setaffinity(0, sizeof one, &one) == 0 && UsableCores() == 1 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A thread inherits its maker's affinity and policy. A pool first used on a pinned worker under
// SCHED_BATCH (a hub stopped on the default pool whose record's stop posts to Stops()) must
// not pass them on: its workers have the settings their pool asked for.
TEST(WorkerPool, WorkersKeepTheirPoolsSettingsWhateverThreadMadeThePool) {
  const std::vector<int> all = ThisThreadsCpus();
  struct Made {
    const char* name;
    WorkerPool* pool;
    bool batch;
    bool pinned;
  };
  std::vector<Made> made;
  std::unique_ptr<WorkerPool> plain, batch, pinned;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all.back(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const sched_param param{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_BATCH, &param), 0);
    plain = std::make_unique<WorkerPool>(3);
    batch = std::make_unique<WorkerPool>(2, WorkerPool::Options{{}, true, false});
    pinned = std::make_unique<WorkerPool>(2, WorkerPool::Options{{}, false, true});
    made = {{"a fresh unpinned pool", plain.get(), false, false},
            {"an unpinned pool under SCHED_BATCH", batch.get(), true, false},
            {"a pinned pool", pinned.get(), false, true},
            // The process-wide ones, made here unless a test before made them.
            {"Stops()", &WorkerPool::Stops(), false, false},
            {"Blocking()", &WorkerPool::Blocking(), false, false}};
  }).join();
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    const std::size_t n = m.pool->Size();
    std::vector<std::vector<int>> cpus(n);
    std::vector<int> policy(n, -1);
    std::latch started(static_cast<std::ptrdiff_t>(n));
    m.pool->RunLanes(
        n, 0,
        [&](std::size_t l) {
          cpus[l] = ThisThreadsCpus();
          policy[l] = sched_getscheduler(0);
          started.count_down();
        },
        [&] { ASSERT_TRUE(WaitForLatch(started)); });
    for (std::size_t l = 0; l < n; ++l) {
      SCOPED_TRACE(l);
      EXPECT_EQ(policy[l], m.batch ? SCHED_BATCH : SCHED_OTHER);
      EXPECT_EQ(cpus[l], m.pinned ? std::vector<int>{all[l % all.size()]} : all);
    }
  }
}

}  // namespace
}  // namespace tools
