#include "logger/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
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
  std::string where;     // "file:line"; without line information "object+offset", or the address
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

// Names from the debug information: the linkage name, demangled, which carries namespaces and
// parameters; the empty text when the entry has none.
std::string LinkageName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (const char* name = dwarf_formstring(dwarf_attr_integrate(die, at, &attr))) return Demangle(name);
  }
  return {};
}

std::string PlainName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
  return name ? name : "";
}

// One libdw session for the whole process: the loaded objects are listed once, and the debug
// information of an object is read only where an address needs it (one compilation unit's
// line table and scopes at a time) and then kept, once for the process, never per thread.
// Its calls are serialised here; they happen only for addresses not yet cached.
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
  Symbolizer() {
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr) return;
    dwfl_report_begin(dwfl);
    const bool listed = dwfl_linux_proc_report(dwfl, ::getpid()) == 0;
    if (dwfl_report_end(dwfl, nullptr, nullptr) != 0 || !listed) {
      dwfl_end(dwfl);  // names then come from the dynamic symbols alone
      return;
    }
    dwfl_ = dwfl;
  }

  Frames Resolve(std::uintptr_t pc) {
    auto frames = std::make_shared<std::vector<Frame>>();
    // A return address points after its call, which may already be the next line or function.
    const std::uintptr_t inCall = pc - 1;
    {
      std::lock_guard lock(dwflMutex_);
      if (dwfl_ != nullptr) Describe(inCall, *frames);
    }
    if (frames->empty()) frames->push_back({});
    // Objects without debug information or symbol table still export their public functions;
    // without line information the object and offset let a reader find the code later.
    Frame& outer = frames->back();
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

  // The frames of the code at addr, as the debug information tells them: each inlined call at
  // its line, the line it was called from being its caller's, and last the function itself.
  void Describe(Dwarf_Addr addr, std::vector<Frame>& out) {
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, addr);
    if (module == nullptr) return;
    std::string where;
    if (Dwfl_Line* line = dwfl_module_getsrc(module, addr)) {
      int lineNo = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr))
        where = fmt::format("{}:{}", file, lineNo);
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, addr, &bias);
    Dwarf_Die* scopes = nullptr;
    int n = unit != nullptr ? dwarf_getscopes(unit, addr - bias, &scopes) : 0;
    if (n > 0) {
      // The innermost scope with all that encloses it, nested inlined calls included (the
      // scopes by address alone can miss some).
      Dwarf_Die innermost = scopes[0];
      std::free(scopes);
      scopes = nullptr;
      n = dwarf_getscopes_die(&innermost, &scopes);
    }
    Dwarf_Files* files = nullptr;
    std::size_t fileCount = 0;
    if (unit != nullptr && dwarf_getsrcfiles(unit, &files, &fileCount) != 0) files = nullptr;
    bool function = false;
    for (int i = 0; i < n && !function; ++i) {
      Dwarf_Die* scope = &scopes[i];
      switch (dwarf_tag(scope)) {
        case DW_TAG_inlined_subroutine: {
          std::string name = LinkageName(scope);
          out.push_back({name.empty() ? PlainName(scope) : std::move(name), std::move(where)});
          where.clear();
          Dwarf_Attribute attr;
          Dwarf_Word file = 0, line = 0;
          const char* path = nullptr;
          if (files != nullptr && dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attr), &file) == 0 &&
              dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attr), &line) == 0 &&
              (path = dwarf_filesrc(files, file, nullptr, nullptr)) != nullptr)
            where = fmt::format("{}:{}", path, line);
          break;
        }
        case DW_TAG_subprogram: {
          std::string name = LinkageName(scope);
          // Without a linkage name (functions of anonymous namespaces) the symbol table has
          // the qualified one.
          if (name.empty()) name = SymbolName(module, addr);
          out.push_back({name.empty() ? PlainName(scope) : std::move(name), std::move(where)});
          function = true;
          break;
        }
        default:
          break;
      }
    }
    std::free(scopes);
    if (!function) out.push_back({SymbolName(module, addr), std::move(where)});
  }

  static std::string SymbolName(Dwfl_Module* module, Dwarf_Addr addr) {
    const char* name = dwfl_module_addrname(module, addr);
    if (name == nullptr) return {};
    const std::string_view plain = std::string_view(name).substr(0, std::string_view(name).find('@'));  // no version
    return Demangle(std::string(plain).c_str());
  }

  std::mutex dwflMutex_;
  Dwfl* dwfl_ = nullptr;  // guarded by dwflMutex_; none when the process's objects could not be listed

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
