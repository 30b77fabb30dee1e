// A clock that moves only when told to, for deterministic jitter-buffer timing in tests and
// benchmarks. Advancing is thread-safe.
#pragma once

#include <cstdint>
#include <memory>

namespace neteq {

class ManualClock {
 public:
  explicit ManualClock(int64_t start_ms = 1'000'000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void AdvanceMs(int64_t ms);
  int64_t NowMs() const;

  // The library clock behind it (a webrtc::Clock*), for the native layer only.
  void* native() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace neteq
