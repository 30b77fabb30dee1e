#include "internal/app/debug_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/pkg/trace/trace.h"

namespace app {

namespace {

using httpserver::Request;
using httpserver::Response;

static_assert(kMaxSymbolAddresses == 8192, "the index page tells the bound");
constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile of the process over ?seconds=N (default 30, "
    "at most 300), in the CPU profiler's own format (read it with google-pprof)<br>\n"
    "<a href=\"symbol\">symbol</a>: symbol names of program counters (POST hexadecimal addresses, at most 8192 "
    "distinct ones)<br>\n"
    "<a href=\"/debug/vars\">/debug/vars</a>: published variables (command line, memory)<br>\n"
    "<a href=\"/debug/requests\">/debug/requests</a>: served calls per method, in flight and recent<br>\n"
    "<a href=\"/debug/events\">/debug/events</a>: recent lifecycle events of hubs, links and records<br>\n"
    "<br>\nNot offered by this build: trace, heap, goroutine.<br>\n"
    "</body></html>\n";

// Resident and virtual memory of the process, from /proc.
nlohmann::ordered_json MemStats() {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"VmRSS", "VmHWM", "VmSize", "Threads"}) {
      const std::string k = std::string(key) + ":";
      if (line.rfind(k, 0) == 0) {
        std::istringstream rest(line.substr(k.size()));
        long long v = 0;
        rest >> v;
        m[key] = v;
      }
    }
  }
  return m;
}

// The profiler is process-wide: one profile at a time.
std::mutex profileMutex;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A file in the temporary folder that has no name, so nothing is left behind however the
// process ends (a signal's exit included). Where the folder's file system cannot make one, the
// name lives only from its creation to the unlink right after. -1 with errno on failure.
int NamelessTempFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/mixhall-cpu-XXXXXX";
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// ?seconds=N of CPU profile (30 when absent, not a number or not positive; above
// kMaxProfileSeconds refused), sampled at the profiler's 100 Hz and written as its own profile
// file, which is sent back whole. The profile ends early when its client goes.
void ServeProfile(const Request& req, Response& res) {
  long long seconds = 30;
  if (req.has_param("seconds")) {
    const std::string v = req.get_param_value("seconds");
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    const bool number = !v.empty() && *end == '\0';
    if (number && n > 0 && (errno == ERANGE || n > kMaxProfileSeconds)) {
      res.status = 400;
      res.set_content("profile duration exceeds the limit of " + std::to_string(kMaxProfileSeconds) + " seconds\n",
                      kPlainText);
      return;
    }
    if (number && errno == 0 && n > 0) seconds = n;
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  std::unique_lock lock(profileMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kPlainText);
    return;
  }
  const int fd = NamelessTempFile();
  if (fd < 0) {
    res.status = 500;
    res.set_content(std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n", kPlainText);
    return;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeAtEnd{fd};
  // The profiler opens its file by name; this one reaches the nameless file.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!ProfilerStart(path.c_str())) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: the profiler did not start\n", kPlainText);
    return;
  }
  {
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock wait(m);
    never.wait_for(wait, req.connection_closed, std::chrono::seconds(seconds), [] { return false; });
  }
  ProfilerStop();
  if (req.is_connection_closed()) return;  // nobody to send it to
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(ReadAll(fd), "application/octet-stream");
}

// The addresses of a symbol request, hexadecimal words split at blanks and '+' (the body of a
// POST, and the query's addr), each distinct one once, in the order they first came. More than
// kMaxSymbolAddresses distinct ones: false.
bool DistinctAddresses(std::string_view text, std::vector<std::pair<std::uintptr_t, std::string_view>>& out,
                       std::unordered_set<std::uintptr_t>& seen) {
  const auto separator = [](char c) { return c == '+' || std::isspace(static_cast<unsigned char>(c)); };
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && separator(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !separator(text[at])) ++at;
    const std::string_view word = text.substr(begin, at - begin);
    std::string_view digits = word;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    std::uintptr_t pc = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pc, 16);
    if (ec != std::errc() || end == digits.data() || pc == 0 || !seen.insert(pc).second) continue;
    if (seen.size() > kMaxSymbolAddresses) return false;
    out.emplace_back(pc, word);
  }
  return true;
}

// "num_symbols: 1", then "<address as sent> <name>" for each distinct address that names an
// exported symbol. A look-up walks a library's symbol table, and a request of a megabyte can
// name tens of thousands of addresses: each distinct one is looked up once, their count and the
// answer's size are bounded (413 beyond), and the look-up stops when its client goes.
void ServeSymbols(const SymbolNamer& nameOf, const Request& req, Response& res) {
  // What the earlier requests took (their bodies of up to a megabyte, freed after their answers)
  // would otherwise stay with the allocator: glibc keeps freed memory in the middle of a heap.
  struct Trim {
    ~Trim() { ::malloc_trim(0); }
  } trimAtEnd;
  std::vector<std::pair<std::uintptr_t, std::string_view>> addresses;
  std::unordered_set<std::uintptr_t> seen;
  const std::string query = req.get_param_value("addr");
  if (!DistinctAddresses(req.body, addresses, seen) || !DistinctAddresses(query, addresses, seen)) {
    res.status = 413;
    res.set_content(
        "too many addresses: at most " + std::to_string(kMaxSymbolAddresses) + " distinct ones per request\n",
        kPlainText);
    return;
  }
  std::string out = "num_symbols: 1\n";
  for (const auto& [pc, word] : addresses) {
    if (req.is_connection_closed()) return;  // nobody to send it to
    const char* name = nameOf(pc);
    if (name == nullptr) continue;
    out.append(word).append(" ").append(name).append("\n");
    if (out.size() > kMaxSymbolAnswerBytes) {
      res.status = 413;
      res.set_content("symbol answer exceeds the limit of " + std::to_string(kMaxSymbolAnswerBytes) + " bytes\n",
                      kPlainText);
      return;
    }
  }
  res.set_content(std::move(out), kPlainText);
}

}  // namespace

std::unique_ptr<httpserver::Server> NewDebugServer(std::vector<std::string> args, httpserver::Limits limits,
                                                  SymbolNamer nameOf) {
  if (!nameOf) {
    nameOf = [](std::uintptr_t pc) -> const char* {
      Dl_info info{};
      return ::dladdr(reinterpret_cast<void*>(pc), &info) != 0 ? info.dli_sname : nullptr;
    };
  }
  auto server = std::make_unique<httpserver::Server>(limits);
  httpserver::Server& s = *server;
  // Everything but the profile and the symbol look-up answers from memory, on the loop.
  constexpr auto kFromMemory = httpserver::Runs::kOnLoop;
  s.Get(
      "/debug/pprof/", [](const Request&, Response& res) { res.set_content(kIndex, "text/html; charset=utf-8"); },
      kFromMemory);
  s.Get("/debug/pprof/cmdline", [args](const Request&, Response& res) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out.push_back('\0');
      out += args[i];
    }
    res.set_content(out, "text/plain; charset=utf-8");
  }, kFromMemory);
  auto symbol = [nameOf = std::move(nameOf)](const Request& req, Response& res) { ServeSymbols(nameOf, req, res); };
  s.Get("/debug/pprof/symbol", symbol);
  s.Post("/debug/pprof/symbol", symbol);
  s.Get("/debug/pprof/profile", [](const Request& req, Response& res) { ServeProfile(req, res); });
  // An execution trace (every thread's scheduling, blocking and system calls on one timeline)
  // has no C++ counterpart.
  s.Get("/debug/pprof/trace", [](const Request&, Response& res) {
    res.status = 501;
    res.set_content("not offered by this build; see /debug/pprof/\n", "text/plain; charset=utf-8");
  }, kFromMemory);
  s.Get("/debug/requests", [](const Request&, Response& res) {
    res.set_content(trace::Requests::Default().Page(), "text/plain; charset=utf-8");
  }, kFromMemory);
  s.Get("/debug/events", [](const Request&, Response& res) {
    res.set_content(trace::Events::Default().Page(), "text/plain; charset=utf-8");
  }, kFromMemory);
  s.Get("/debug/vars", [args](const Request&, Response& res) {
    nlohmann::ordered_json v{{"cmdline", args}, {"memstats", MemStats()}};
    res.set_content(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                    "application/json; charset=utf-8");
  }, kFromMemory);
  return server;
}

customErrors::Error ServeDebug(const std::string& host, int port, std::vector<std::string> args,
                               httpserver::Limits limits) {
  auto s = NewDebugServer(std::move(args), limits);
  auto bound = s->Bind(host, port);
  if (!bound.ok()) return bound.error();
  if (customErrors::Error err = s->Serve()) return err;
  return customErrors::Error::New("debug server stopped");
}

}  // namespace app
