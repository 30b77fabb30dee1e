// Where an exception was thrown: every throw of the process passes through __cxa_throw, which
// this file takes over (the executable's definition comes before the C++ runtime's) to note the
// return addresses of the throwing thread before the runtime's own __cxa_throw unwinds them.
// A catch site then asks for the stack of the exception it holds; the note names the thrown
// object, so a stale note (a later throw, an exception rethrown from another thread) is
// never taken for it.
#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "logger/logger.h"
#include "logger/stack.h"

namespace {

// Trivially constructible, so the thread-local needs no guard and the hook never allocates
// (it also runs for std::bad_alloc).
struct ThrowNote {
  const void* object;
  const std::type_info* type;
  std::uint64_t number;  // of the throw on this thread, counted from 1
  int n;
  void* pcs[logger::stack::kMaxFrames];
};
thread_local ThrowNote lastThrow;
thread_local std::uint64_t throwsOnThisThread;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RuntimeThrow() {
  // Found once; a race finds the same function twice.
  static std::atomic<CxaThrow> found{nullptr};
  CxaThrow f = found.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (f == nullptr) {
      std::fputs("fatal: the C++ runtime's __cxa_throw is not found\n", stderr);
      std::abort();
    }
    found.store(f, std::memory_order_release);
  }
  return f;
}

// The runtime's function is looked up at start-up, not inside the first throw.
[[maybe_unused]] const bool kRuntimeThrowFound = RuntimeThrow() != nullptr;

}  // namespace

namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  ThrowNote& note = lastThrow;
  note.n = logger::stack::Capture(note.pcs, logger::stack::kMaxFrames);
  note.object = object;
  note.type = type;
  note.number = ++throwsOnThisThread;
  RuntimeThrow()(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace logger {

std::uint64_t ThrowMark() { return throwsOnThisThread; }

std::string ThrownStack(const std::exception& e, std::uint64_t mark) {
  const ThrowNote& note = lastThrow;
  // The caught reference may be a base of the thrown object: compare whole objects.
  if (note.number <= mark || note.object != dynamic_cast<const void*>(&e) || note.type == nullptr ||
      *note.type != typeid(e) || note.n <= 1)
    return {};
  // Copied first: naming the frames may throw (and so write a new note).
  void* pcs[stack::kMaxFrames];
  const int n = note.n - 1;  // the first frame is the hook above
  std::memcpy(pcs, note.pcs + 1, sizeof(void*) * static_cast<std::size_t>(n));
  return stack::Render(pcs, n, false);
}

}  // namespace logger
