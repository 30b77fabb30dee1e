#pragma once
// Counts heap allocations made through the global operator new, for tests and benchmarks that
// prove a path allocates nothing. Linking the `alloc_counter` target replaces operator new and
// delete for the whole binary (malloc-backed), so only test and benchmark binaries link it.
#include <cstdint>

namespace mem {

// Allocations by every thread since the process started.
std::uint64_t AllocationsSoFar();

// Allocations by the calling thread since it started.
std::uint64_t ThreadAllocationsSoFar();

// Allocations fn makes on the calling thread.
template <class Fn>
std::uint64_t CountThreadAllocations(Fn&& fn) {
  const std::uint64_t before = ThreadAllocationsSoFar();
  fn();
  return ThreadAllocationsSoFar() - before;
}

}  // namespace mem
