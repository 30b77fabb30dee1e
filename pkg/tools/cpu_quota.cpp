#include "pkg/tools/cpu_quota.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// mountinfo writes a blank, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The process's cgroup in one hierarchy: v2 (the line "0::path"), or the v1 one that holds
// the cpu controller.
struct Membership {
  bool v2 = false;
  std::string path;
};

std::vector<Membership> Memberships(const fs::path& root) {
  std::ifstream in(root / "proc/self/cgroup");
  std::vector<Membership> v1, v2;
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v2.push_back({true, std::move(path)});
    } else {
      const auto names = Split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") != names.end()) v1.push_back({false, std::move(path)});
    }
  }
  // Where the cpu controller sits on a v1 hierarchy (a hybrid layout), the v2 one has none.
  v1.insert(v1.end(), v2.begin(), v2.end());
  return v1;
}

// The folder where the hierarchy is mounted, under root, and the process's cgroup relative to
// it. A mount shows a part of the hierarchy (its root field): the process's cgroup must lie in
// it.
struct Place {
  fs::path mount;
  fs::path cgroup;
};

std::optional<Place> Locate(const fs::path& root, const Membership& m) {
  std::ifstream in(root / "proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto fields = Split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 5 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    if (m.v2 ? type != "cgroup2" : type != "cgroup") continue;
    if (!m.v2) {
      const auto options = Split(dash[3], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    const std::string mountRoot = Unescape(fields[3]);
    std::string rel;
    if (mountRoot == "/") {
      rel = m.path;
    } else if (m.path == mountRoot) {
      rel = "";
    } else if (m.path.starts_with(mountRoot + "/")) {
      rel = m.path.substr(mountRoot.size());
    } else {
      continue;  // the process's cgroup is not in what this mount shows
    }
    const fs::path cgroup = fs::path(rel).relative_path();
    if (std::find(cgroup.begin(), cgroup.end(), "..") != cgroup.end()) continue;  // outside the mount's view
    return Place{root / fs::path(Unescape(fields[4])).relative_path(), cgroup};
  }
  return std::nullopt;
}

// The quota one cgroup folder sets itself.
std::optional<CpuQuota> LevelQuota(const fs::path& dir, bool v2) {
  CpuQuota q;
  if (v2) {
    const auto line = ReadLine(dir / "cpu.max");
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string quota, period;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    const auto qv = ParseInt(quota), pv = ParseInt(period);
    if (!qv || !pv) return std::nullopt;
    q = {*qv, *pv};
  } else {
    const auto quota = ReadLine(dir / "cpu.cfs_quota_us");
    const auto period = ReadLine(dir / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    const auto qv = ParseInt(*quota), pv = ParseInt(*period);
    if (!qv || !pv) return std::nullopt;
    q = {*qv, *pv};
  }
  if (q.quotaUs <= 0 || q.periodUs <= 0) return std::nullopt;  // -1: none
  return q;
}

}  // namespace

std::size_t CpuQuota::WholeCpus() const {
  return std::max<std::size_t>(1, static_cast<std::size_t>((quotaUs + periodUs - 1) / periodUs));
}

std::optional<CpuQuota> ReadCpuQuota(const std::filesystem::path& root) {
  for (const Membership& m : Memberships(root)) {
    const auto place = Locate(root, m);
    if (!place) continue;
    // Every level from the mount down limits the ones below it.
    fs::path dir = place->mount;
    std::optional<CpuQuota> smallest = LevelQuota(dir, m.v2);
    for (const fs::path& part : place->cgroup) {
      if (part.empty() || part == ".") continue;
      dir /= part;
      const auto q = LevelQuota(dir, m.v2);
      if (q && (!smallest || q->Cpus() < smallest->Cpus())) smallest = q;
    }
    return smallest;
  }
  return std::nullopt;
}

std::size_t WorkersFor(std::size_t affinityCores, const std::optional<CpuQuota>& quota) {
  const std::size_t cores = std::max<std::size_t>(affinityCores, 1);
  return quota ? std::min(cores, quota->WholeCpus()) : cores;
}

}  // namespace tools
