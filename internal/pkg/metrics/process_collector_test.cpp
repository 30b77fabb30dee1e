/*
 * Tests ProcessCollector against a procfs tree laid out in a temporary folder and against the
 * running process. FakeProc creates a root with a self folder and an empty fd folder; Write puts
 * text files under it, and Self and Root give the two paths the collector takes. Values flattens
 * the collected families into a name-to-value map and checks that each family has exactly one
 * series.
 */
#include "internal/pkg/metrics/process_collector.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "pkg/tools/temp_dir_testkit.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

class FakeProc {
 public:
  // The fd folder exists from the start, so open fds reads 0 when a test writes no entries, as the
  // second test expects.
  FakeProc() { fs::create_directories(root_ / "self" / "fd"); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::string Self() const { return (root_ / "self").string(); }
  std::string Root() const { return root_.Path().string(); }

 private:
  tools::testkit::ScopedTempDir root_{"metrics-proc"};
};

// The value of each family collected; a family comes with its one series or not at all.
std::map<std::string, double> Values(const ProcessCollector& c) {
  std::map<std::string, double> v;
  for (const auto& f : c.Collect()) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    if (f.metric.empty()) continue;
    const auto& m = f.metric[0];
    v[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return v;
}

TEST(ProcessCollector, ReadsStatLimitsFdsAndBootTime) {
  FakeProc p;
  const double tps = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // A command name with a space and a closing parenthesis must not shift the fields.
  p.Write("self/stat",
          "4242 (mix hall) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 9 0 "
          "5000 123456789 321 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
  // btime is on the second line, so the parser must pass over the cpu line.
  p.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
  p.Write("self/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            1024                 524288               files     \n");
  // Three entries in fd make the open count 3.
  for (int i = 0; i < 3; ++i) p.Write("self/fd/" + std::to_string(i), "");

  const auto v = Values(ProcessCollector(p.Self(), p.Root()));
  EXPECT_DOUBLE_EQ(v.at("process_cpu_seconds_total"), 400 / tps);
  EXPECT_DOUBLE_EQ(v.at("process_virtual_memory_bytes"), 123456789);
  EXPECT_DOUBLE_EQ(v.at("process_resident_memory_bytes"), 321 * page);
  EXPECT_DOUBLE_EQ(v.at("process_start_time_seconds"), 1700000000 + 5000 / tps);
  EXPECT_DOUBLE_EQ(v.at("process_max_fds"), 1024);
  EXPECT_DOUBLE_EQ(v.at("process_open_fds"), 3);
}

TEST(ProcessCollector, UnreadableSourcesLeaveOnlyTheirMetricsOut) {
  FakeProc p;
  // Too few fields after the name fail the stat parse, taking out cpu time, start time and both
  // memory metrics; no root stat is written, so btime is missing as well.
  p.Write("self/stat", "1 (short) S 1 2\n");  // truncated
  p.Write("self/limits", "Max open files            unlimited            unlimited            files\n");
  const auto v = Values(ProcessCollector(p.Self(), p.Root()));
  EXPECT_EQ(v.count("process_cpu_seconds_total"), 0u);
  EXPECT_EQ(v.count("process_start_time_seconds"), 0u);
  EXPECT_EQ(v.count("process_resident_memory_bytes"), 0u);
  // Open fds still comes from the empty fd folder and max fds from limits, so a failed stat leaves
  // these two in.
  EXPECT_EQ(v.at("process_open_fds"), 0);
  // "unlimited" reads as the largest uint64 value, compared here as a double.
  EXPECT_EQ(v.at("process_max_fds"), 18446744073709551615.0);
}

TEST(ProcessCollector, OwnProcessLooksSane) {
  // Reads the real /proc/self and /proc, where every source should be readable, so all six
  // families must appear.
  const auto v = Values(ProcessCollector());
  ASSERT_EQ(v.size(), 6u);
  EXPECT_GT(v.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(v.at("process_virtual_memory_bytes"), v.at("process_resident_memory_bytes"));
  EXPECT_GE(v.at("process_open_fds"), 3);
  EXPECT_GE(v.at("process_max_fds"), v.at("process_open_fds"));
  EXPECT_GT(v.at("process_start_time_seconds"), 1.5e9);
}

}  // namespace
}  // namespace metrics
