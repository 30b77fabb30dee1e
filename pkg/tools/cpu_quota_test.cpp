/*
 * Checks ReadCpuQuota against fake cgroup and mountinfo files written under a temporary root, and
 * WorkersFor against a table of core counts and quotas. Each entry of kCases lists the files to
 * create, relative to the root, and the CPUs expected, so the whole path through proc/self/cgroup,
 * proc/self/mountinfo and the quota file of each level runs on disk without reading the host's own
 * cgroup.
 */
#include "pkg/tools/cpu_quota.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pkg/tools/temp_dir_testkit.h"

namespace tools {
namespace {

// One cgroup2 mount whose root field is "/" at sys/fs/cgroup, so a v2 cgroup path maps straight
// below that folder.
constexpr const char* kV2Mount = "31 22 0:28 / /sys/fs/cgroup rw,nosuid,relatime shared:9 - cgroup2 cgroup2 rw\n";
// A hybrid layout: Locate skips the tmpfs line by its type and the cpuset line for lacking the cpu
// option, and takes the cpu,cpuacct mount for a v1 membership; a v2 membership would take the
// unified one.
constexpr const char* kV1Mounts =
    "31 22 0:28 / /sys/fs/cgroup ro,relatime - tmpfs tmpfs ro,mode=755\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "35 31 0:32 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path under the root: content
  double cpus;                               // 0: no quota
};

// Traces: nested v2 takes the smallest quota on the path (3 against 8); "/../other" keeps its ".."
// once made relative, so Locate rejects it and nothing is read; in the hybrid case Memberships
// puts the cpu,cpuacct entry first, so 1.5 wins over the unified 1.0; with mount root /docker/abc
// the path /docker/abc/worker becomes worker under the mount point; \040 unescapes to a blank; -1
// at the leaf leaves the parent's 0.5.
const Case kCases[] = {
    {"v2, no quota anywhere",
     {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
     0},
    {"v2, a fractional quota in a nested cgroup",
     {{"proc/self/cgroup", "0::/kubepods/pod-1/ctr\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/kubepods/pod-1/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/kubepods/pod-1/ctr/cpu.max", "250000 100000\n"}},
     2.5},
    {"v2, the pod's quota limits its container's larger one",
     {{"proc/self/cgroup", "0::/kubepods/pod-1/ctr\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/kubepods/pod-1/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/kubepods/pod-1/ctr/cpu.max", "800000 100000\n"}},
     3},
    {"v2, a quota at the leaf only, the levels above without the file",
     {{"proc/self/cgroup", "0::/a/b\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/a/b/cpu.max", "50000 50000"}},
     1},
    {"v2, a container's own namespace: its cgroup is the mount's root",
     {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
     4},
    {"v2, the cgroup lies outside what the mount shows",
     {{"proc/self/cgroup", "0::/../other\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"},
      {"other/cpu.max", "100000 100000\n"}},
     0},
    {"v1 (hybrid layout): cpu,cpuacct with a quota; the unified hierarchy holds no cpu controller",
     {{"proc/self/cgroup", "4:cpu,cpuacct:/svc/mixhall\n3:cpuset:/\n0::/svc/mixhall\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/cpu,cpuacct/svc/mixhall/cpu.cfs_quota_us", "150000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/svc/mixhall/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/svc/mixhall/cpu.max", "100000 100000\n"}},
     1.5},
    {"v1, no quota (-1)",
     {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1, a container that sees its own part of the hierarchy mounted (mount root /docker/abc)",
     {{"proc/self/cgroup", "5:cpuacct,cpu:/docker/abc/worker\n"},
      {"proc/self/mountinfo", "40 31 0:32 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
      {"sys/fs/cgroup/cpu/worker/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu/worker/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1, a parent's quota limits the leaf; a mount point with a blank",
     {{"proc/self/cgroup", "2:cpu:/a/b\n"},
      {"proc/self/mountinfo", R"(35 31 0:32 / /cg\040cpu rw - cgroup cgroup rw,cpu)"
                              "\n"},
      {"cg cpu/a/cpu.cfs_quota_us", "50000\n"},
      {"cg cpu/a/cpu.cfs_period_us", "100000\n"},
      {"cg cpu/a/b/cpu.cfs_quota_us", "-1\n"},
      {"cg cpu/a/b/cpu.cfs_period_us", "100000\n"}},
     0.5},
    {"v1, the period missing",
     {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"}},
     0},
    {"no cgroup file", {{"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
    {"no mountinfo", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
    {"no cpu.max", {{"proc/self/cgroup", "0::/a\n"}, {"proc/self/mountinfo", kV2Mount}}, 0},
    {"a garbled cpu.max",
     {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "lots 100000\n"}},
     0},
};

TEST(CpuQuota, ReadFromCgroupFilesOfBothVersions) {
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const testkit::ScopedTempDir root("cpu-quota");
    for (const auto& [path, content] : tc.files) {
      // ofstream creates no folders, so each file's parents are made first; the temporary stream
      // is closed at the end of the statement, before ReadCpuQuota reads.
      std::filesystem::create_directories((root / path).parent_path());
      std::ofstream(root / path) << content;
    }
    const auto quota = ReadCpuQuota(root.Path());
    if (tc.cpus == 0) {
      // The streamed quota is only evaluated when the expectation fails, that is when a quota was
      // found where none should be.
      EXPECT_FALSE(quota) << quota->quotaUs << " / " << quota->periodUs;
    } else {
      ASSERT_TRUE(quota);
      EXPECT_DOUBLE_EQ(quota->Cpus(), tc.cpus);
    }
  }
}

TEST(CpuQuota, WorkersAreTheAffinityOrTheQuotaRoundedUpWhicheverIsLess) {
  const struct {
    std::size_t cores;
    std::optional<CpuQuota> quota;
    std::size_t workers;
  } cases[] = {
      {8, std::nullopt, 8},
      {8, CpuQuota{250000, 100000}, 3},   // 2.5 CPUs keep 3 busy part of the time
      {8, CpuQuota{300000, 100000}, 3},   // exactly 3
      {8, CpuQuota{300001, 100000}, 4},
      {4, CpuQuota{1600000, 100000}, 4},  // a quota above the affinity
      {8, CpuQuota{10000, 100000}, 1},    // a tenth of a CPU still gets a worker
      {0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, quota " << (c.quota ? c.quota->Cpus() : 0));
    // WholeCpus rounds up by integer division: (300001 + 99999) / 100000 is 4 and (10000 + 99999)
    // / 100000 is 1; zero cores are raised to 1 before the min.
    EXPECT_EQ(WorkersFor(c.cores, c.quota), c.workers);
  }
}

}  // namespace
}  // namespace tools
