// The CPU bandwidth a process may use under its cgroup (an orchestrator's CPU limit): a quota
// of CPU time per period, which the kernel enforces by stopping the whole cgroup for the rest
// of a period once the quota is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tools {

struct CpuQuota {
  std::int64_t quotaUs = 0;
  std::int64_t periodUs = 0;
  double Cpus() const { return static_cast<double>(quotaUs) / static_cast<double>(periodUs); }
  // The CPUs it pays for, rounded up: a quota of 2.5 CPUs keeps 3 busy part of the time.
  std::size_t WholeCpus() const;
};

// The smallest quota on the path from this process's cgroup (/proc/self/cgroup) up to the root
// of its hierarchy, as mounted (/proc/self/mountinfo): cgroup v2's cpu.max, or v1's
// cpu.cfs_quota_us over cpu.cfs_period_us where the cpu controller is on a v1 hierarchy. None
// when no level sets one ("max", -1) or the files cannot be read. root stands for "/": where
// those paths are looked up.
std::optional<CpuQuota> ReadCpuQuota(const std::filesystem::path& root = "/");

// Workers that fill what the process may use: one per core of its affinity, fewer when a
// quota pays for fewer; at least 1.
std::size_t WorkersFor(std::size_t affinityCores, const std::optional<CpuQuota>& quota);

}  // namespace tools
