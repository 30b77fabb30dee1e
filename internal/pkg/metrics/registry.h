// A small metrics registry with the Prometheus text exposition format 0.0.4.
// Collectors are registered once at start-up; a scrape gathers a snapshot from every collector
// and renders it. Registration and gathering may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace metrics {

// The value of the Content-Type header of an exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Bucket {
  double upperBound = 0;
  std::uint64_t cumulativeCount = 0;
};

// One series of a family, as a snapshot.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counter and gauge
  // Histogram only; the implicit +Inf bucket is sampleCount and is not listed in buckets.
  std::uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Metric> metrics;
};

// What a collector promises to produce; checked at registration.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<std::string> labelNames;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector produces; fixed for its whole life.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends a snapshot of its families; a family may come without series.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fails on an invalid name or label name, or when a family of the same name is registered.
  customErrors::Error Register(std::shared_ptr<Collector> collector);
  // False when the collector was not registered.
  bool Unregister(const Collector* collector);

  // Families that have at least one series, sorted by name, series sorted by label values.
  std::vector<MetricFamily> Gather() const;
  // Gather rendered in the text format.
  std::string ExpositionText() const;

 private:
  mutable std::mutex mu_;  // guards collectors_ and names_
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The process-wide registry; it carries the process collector from the start.
Registry& DefaultRegistry();

// Appends families in the text format 0.0.4; families without series are left out.
void WriteText(std::string& out, const std::vector<MetricFamily>& families);

// Validation used at registration, exposed for the vectors' own checks.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace metrics
