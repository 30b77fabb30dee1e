#include "logger/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace logger::stack {

namespace {

// A stack is some tens of addresses and the program logs errors from some hundreds of places,
// so this holds every address in use; a name is rarely over a few hundred bytes, which keeps
// the cache under a few MiB at its fullest.
constexpr std::size_t kMaxCached = 4096;

struct Frame {
  std::string function;  // demangled; "??" when no symbol covers the address
  std::string where;     // "file:line", or the address itself without line information
};
// The frames of one address: the inlined calls first, the function that holds the code last.
using Frames = std::shared_ptr<const std::vector<Frame>>;

std::string Demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

// One libbacktrace state for the whole process: it reads the debug information of the binary
// and its libraries once and keeps it. libbacktrace can never free a state, which is why
// there must not be one per thread. Its calls are serialised here, so the state is made for
// single-threaded use; they happen only for addresses not yet cached.
class Symbolizer {
 public:
  static Symbolizer& Get() {
    static Symbolizer* const instance = new Symbolizer;  // never destroyed: threads may log during exit
    return *instance;
  }

  Frames Lookup(std::uintptr_t pc) {
    {
      std::shared_lock lock(cacheMutex_);
      if (auto it = cache_.find(pc); it != cache_.end()) return it->second;
    }
    Frames made = Resolve(pc);
    std::unique_lock lock(cacheMutex_);
    if (cache_.size() >= kMaxCached) cache_.clear();  // renders in progress keep their own references
    return cache_.emplace(pc, std::move(made)).first->second;
  }

  std::size_t Cached() const {
    std::shared_lock lock(cacheMutex_);
    return cache_.size();
  }

 private:
  Symbolizer() : state_(backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr)) {}

  // Failures (no debug information, an unreadable file) only leave the names unknown.
  static void IgnoreError(void*, const char*, int) {}

  static int OnLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& frames = *static_cast<std::vector<Frame>*>(data);
    if (function == nullptr && file == nullptr) return 0;
    frames.push_back({function ? Demangle(function) : std::string(),
                      file ? fmt::format("{}:{}", file, line) : std::string()});
    return 0;
  }

  static void OnSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    if (name != nullptr) *static_cast<std::string*>(data) = Demangle(name);
  }

  Frames Resolve(std::uintptr_t pc) {
    auto frames = std::make_shared<std::vector<Frame>>();
    // A return address points after its call, which may already be the next line or function.
    const std::uintptr_t inCall = pc - 1;
    std::string symbol;
    {
      std::lock_guard lock(stateMutex_);
      if (state_ != nullptr) {
        backtrace_pcinfo(state_, inCall, OnLine, IgnoreError, frames.get());
        backtrace_syminfo(state_, inCall, OnSymbol, IgnoreError, &symbol);
      }
    }
    if (frames->empty()) frames->push_back({});
    // The symbol table names the function that holds the code in full (namespaces, parameters);
    // the debug information's name is often the bare one, and the only one for inlined calls.
    Frame& outer = frames->back();
    if (!symbol.empty()) outer.function = std::move(symbol);
    // Libraries without a symbol table still export their public functions; without line
    // information the object and offset let a reader find the code later.
    Dl_info info{};
    const bool inObject = ::dladdr(reinterpret_cast<void*>(inCall), &info) != 0;
    if (outer.function.empty() && inObject && info.dli_sname != nullptr) outer.function = Demangle(info.dli_sname);
    for (Frame& f : *frames) {
      if (f.function.empty()) f.function = "??";
      if (!f.where.empty()) continue;
      f.where = inObject && info.dli_fname != nullptr
                    ? fmt::format("{}+{:#x}", info.dli_fname, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase))
                    : fmt::format("{}", reinterpret_cast<const void*>(pc));
    }
    return frames;
  }

  std::mutex stateMutex_;
  backtrace_state* const state_;  // guarded by stateMutex_

  mutable std::shared_mutex cacheMutex_;
  std::unordered_map<std::uintptr_t, Frames> cache_;  // guarded by cacheMutex_
};

// The logger's own frames at the top of a line's stack: a marker before the function's
// parameter list (templates start with their return type).
bool IsLoggerFrame(std::string_view function) {
  static constexpr std::string_view kMarkers[] = {"logger::Sugared::", "logger::Core::",
                                                  "logger::(anonymous namespace)::", "logger::stack::",
                                                  "logger::StackTrace"};
  const std::size_t params = function.find('(');
  for (auto m : kMarkers) {
    const std::size_t at = function.find(m);
    if (at != std::string_view::npos && (params == std::string_view::npos || at <= params)) return true;
  }
  return false;
}

}  // namespace

namespace {
struct Walk {
  void** pcs;
  int max;
  int seen;  // frames walked, this function's own first
  int n;
};

_Unwind_Reason_Code Step(_Unwind_Context* context, void* arg) {
  auto& walk = *static_cast<Walk*>(arg);
  if (walk.seen++ == 0) return _URC_NO_REASON;  // Capture's own frame
  if (walk.n >= walk.max) return _URC_END_OF_STACK;
  const std::uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  walk.pcs[walk.n++] = reinterpret_cast<void*>(pc);
  return _URC_NO_REASON;
}
}  // namespace

// The unwinder itself, not glibc's backtrace(): sanitizers wrap that one, which would add
// their own frame on top.
[[gnu::noinline]] int Capture(void** pcs, int max) {
  Walk walk{pcs, max, 0, 0};
  _Unwind_Backtrace(Step, &walk);
  return walk.n;
}

std::string Render(void* const* pcs, int n, bool skipLogger) {
  std::string out;
  bool skipping = skipLogger;
  for (int i = 0; i < n; ++i) {
    const Frames frames = Symbolizer::Get().Lookup(reinterpret_cast<std::uintptr_t>(pcs[i]));
    for (const Frame& f : *frames) {
      if (skipping && IsLoggerFrame(f.function)) continue;
      skipping = false;
      if (!out.empty()) out.push_back('\n');
      out += f.function;
      out += "\n\t";
      out += f.where;
    }
  }
  return out;
}

std::string Current(bool skipLogger) {
  void* pcs[kMaxFrames];
  const int n = Capture(pcs, kMaxFrames);
  return Render(pcs, n, skipLogger);
}

void WarmUp() { (void)Current(false); }

std::size_t CachedAddresses() { return Symbolizer::Get().Cached(); }

}  // namespace logger::stack
