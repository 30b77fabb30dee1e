// The standard process metrics (CPU time, memory, file descriptors, start time), read from
// procfs at each scrape; the client library has no collector of its own for them. A value
// that cannot be read is left out of that scrape, its family with it.
#pragma once

#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  // procDir is the process's own folder ("/proc/self"), procRoot the procfs root for btime.
  explicit ProcessCollector(std::string procDir = "/proc/self", std::string procRoot = "/proc");

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string procDir_;
  std::string procRoot_;
  long ticksPerSecond_;
  long pageSize_;
};

}  // namespace metrics
