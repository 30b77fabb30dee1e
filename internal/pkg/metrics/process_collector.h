// The standard process metrics (CPU time, memory, file descriptors, start time), read from
// procfs at each scrape. A value that cannot be read is left out of that scrape.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/metrics/registry.h"

namespace metrics {

class ProcessCollector final : public Collector {
 public:
  // procDir is the process's own folder ("/proc/self"), procRoot the procfs root for btime.
  explicit ProcessCollector(std::string procDir = "/proc/self", std::string procRoot = "/proc");

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string procDir_;
  std::string procRoot_;
  long ticksPerSecond_;
  long pageSize_;
};

}  // namespace metrics
