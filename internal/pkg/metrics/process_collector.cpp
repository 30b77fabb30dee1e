/*
 * Builds the six standard process metric families from procfs text each time Collect runs. Collect
 * reads the process's stat and limits files and the root stat file, and hands each text to a
 * parser that returns nullopt on anything it cannot read. It then turns the parsed fields into
 * values in kMetrics order, each held as an optional, and Add drops any family whose value is
 * empty, so one unreadable source removes only the metrics that depend on it. The constructor
 * fixes clock ticks per second and page size once, with fallbacks, and Collect only reads them.
 */
#include "internal/pkg/metrics/process_collector.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace metrics {
namespace {

// Name, help and type of one family; the table below holds one entry per Index value.
struct ProcessMetric {
  const char* name;
  const char* help;
  prometheus::MetricType type;
};

// Positions in kMetrics, which is also the order they are collected in.
enum Index : std::size_t { kCpu, kOpenFds, kMaxFds, kVirtual, kResident, kStart, kCount };

using prometheus::MetricType;
// Indexed by Index, so each entry must stay at the position of its enumerator; Collect walks the
// table in this order.
constexpr ProcessMetric kMetrics[kCount] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter},
    {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge},
};

// Raw stat fields as doubles: utime, stime and starttime in clock ticks, vsize in bytes, rss in
// pages; Collect does the unit conversions.
struct Stat {
  double utime = 0, stime = 0, starttime = 0, vsize = 0, rss = 0;
};

// The whole file text, or nullopt when it cannot be opened; an empty file gives an empty string,
// which each of the three parsers then rejects.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields after the command name, which is in parentheses and may itself hold spaces and ')'.
std::optional<Stat> ParseStat(const std::string& text) {
  // rfind, not find, because the name may hold ')'; in the test's "(mix hall) x)" the last ')' is
  // the one after x, so the tokens start at the state S.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> f;
  // Only the first 22 tokens are kept, which ends at rss: f[11] and f[12] are fields 14 and 15,
  // f[19] is field 22, and f[20] and f[21] are fields 23 and 24.
  for (std::string tok; in >> tok && f.size() < 22;) f.push_back(tok);
  // Fewer tokens, as in a truncated file, fail the whole parse, so every stat-based metric is left
  // out together.
  if (f.size() < 22) return std::nullopt;
  // f[0] is field 3 (state) of proc(5).
  try {
    Stat s;
    s.utime = std::stod(f[11]);
    s.stime = std::stod(f[12]);
    s.starttime = std::stod(f[19]);
    s.vsize = std::stod(f[20]);
    s.rss = std::stod(f[21]);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> ParseBootTime(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test; the number starts after the six characters of "btime
    // ".
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stod(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// The soft limit of "Max open files"; "unlimited" reads as the largest value.
std::optional<double> ParseMaxFds(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "Max open files" is 14 characters long, so substr(14) starts at the padding before the soft
    // limit column, and >> skips that padding.
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft;
    if (!(fields >> soft)) return std::nullopt;
    // Example: "unlimited" gives the double nearest 2^64 - 1, which the test compares with
    // 18446744073709551615.0.
    if (soft == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    try {
      return std::stod(soft);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Counts the entries of the fd folder; an error while opening it or stepping through it gives
// nullopt rather than a partial count.
std::optional<double> CountFds(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  double n = 0;
  // increment with an error_code reports a failed step through ec instead of throwing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

// The family with its one series; a value that could not be read leaves the family out, as
// the serializer would write an empty family's help and type.
void Add(std::vector<prometheus::MetricFamily>& out, const ProcessMetric& pm, std::optional<double> v) {
  if (!v) return;
  prometheus::ClientMetric m;
  // Only the field matching the family's type is set; the other keeps its default.
  if (pm.type == MetricType::Counter) {
    m.counter.value = *v;
  } else {
    m.gauge.value = *v;
  }
  out.push_back({pm.name, pm.help, pm.type, {m}});
}

}  // namespace

ProcessCollector::ProcessCollector(std::string procDir, std::string procRoot)
    : procDir_(std::move(procDir)),
      procRoot_(std::move(procRoot)),
      ticksPerSecond_(sysconf(_SC_CLK_TCK)),
      pageSize_(sysconf(_SC_PAGESIZE)) {
  // sysconf gives -1 when it cannot report a value; the fallbacks keep Collect from dividing by,
  // or multiplying with, a non-positive number.
  if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
  if (pageSize_ <= 0) pageSize_ = 4096;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::optional<Stat> stat;
  if (auto text = ReadFile(procDir_ + "/stat")) stat = ParseStat(*text);
  std::optional<double> btime;
  if (auto text = ReadFile(procRoot_ + "/stat")) btime = ParseBootTime(*text);
  std::optional<double> maxFds;
  if (auto text = ReadFile(procDir_ + "/limits")) maxFds = ParseMaxFds(*text);

  const double tps = static_cast<double>(ticksPerSecond_);
  std::optional<double> values[kCount];
  if (stat) {
    // Example from the test: utime 250 and stime 150 ticks give 400 / tps seconds.
    values[kCpu] = (stat->utime + stat->stime) / tps;
    values[kVirtual] = stat->vsize;
    // rss counts pages, so 321 pages give 321 * pageSize_ bytes.
    values[kResident] = stat->rss * static_cast<double>(pageSize_);
    // Boot time plus the process's start in ticks since boot; the test expects 1700000000 + 5000 /
    // tps.
    if (btime) values[kStart] = *btime + stat->starttime / tps;
  }
  // Open and max fds do not depend on stat, so they still appear when stat could not be parsed.
  values[kOpenFds] = CountFds(procDir_ + "/fd");
  values[kMaxFds] = maxFds;
  std::vector<prometheus::MetricFamily> out;
  for (std::size_t i = 0; i < kCount; ++i) Add(out, kMetrics[i], values[i]);
  return out;
}

}  // namespace metrics
