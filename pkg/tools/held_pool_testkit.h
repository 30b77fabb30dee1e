// Test support: a pool of one worker that is held until Open. Tasks posted meanwhile wait in
// order behind the held one, so a test can look at what a background task would change (a
// record's files before their clean-up) and then let it run.
#pragma once

#include <atomic>
#include <future>

#include "pkg/tools/worker_pool.h"

namespace tools::testkit {

class HeldPool {
 public:
  HeldPool() {
    pool_.Post([f = open_.get_future().share()] { f.wait(); });
  }
  // Opens, then the pool finishes the task running (posted tasks not started are dropped).
  ~HeldPool() { Open(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  void Open() {
    if (!opened_.exchange(true)) open_.set_value();
  }
  WorkerPool& Pool() { return pool_; }

 private:
  std::promise<void> open_;
  std::atomic<bool> opened_{false};
  WorkerPool pool_{1};
};

}  // namespace tools::testkit
