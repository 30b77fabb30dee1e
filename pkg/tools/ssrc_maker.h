// Per-hub SSRC counter: several links of one hub draw from it at once and never share a value.
#pragma once

#include <atomic>
#include <cstdint>

namespace tools {

class SSRCMaker {
 public:
  // 1, 2, 3, ...; wraps to 0 after 2^32 - 1.
  std::uint32_t GetSSRC() { return ssrc_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint32_t> ssrc_{0};
};

}  // namespace tools
