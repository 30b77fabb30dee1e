// Counter, gauge and histogram vectors: one series per set of label values.
// Updating a series is lock-free (atomics). Finding an existing series takes a shared lock and
// allocates nothing; only its first use allocates. A series handle (shared_ptr) may be held
// and used from any thread; after its series is deleted it keeps working but is no longer
// exported, and a later lookup of the same labels starts a fresh series at 0.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/metrics/registry.h"

namespace metrics {

// Label name to value, as given to With and the deletions; the views need only last the call.
using Labels = std::map<std::string_view, std::string_view>;

class Counter {
 public:
  void Inc() { Add(1); }
  // A negative amount is ignored: a counter never goes down.
  void Add(double v) {
    if (v >= 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // bounds: strictly increasing, finite (as HistogramVec prepares them).
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  // Counts v in the first bucket whose upper bound is >= v.
  void Observe(double v);

  std::uint64_t SampleCount() const;
  double SampleSum() const { return sum_.load(std::memory_order_relaxed); }

  struct Data {
    std::vector<Bucket> buckets;  // cumulative, per finite upper bound; +Inf is count
    std::uint64_t count = 0;
    double sum = 0;
  };
  // Reads every counter once, so buckets and count agree (the sum may trail by an update).
  Data Snapshot() const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  // Non-cumulative, one per bound plus the +Inf bucket; the count is their sum, so the
  // +Inf bucket and _count of one snapshot always agree.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

namespace internal {
std::uint64_t HashLabelValues(std::span<const std::string_view> values);
customErrors::Error CardinalityError(std::size_t want, std::size_t got);
}  // namespace internal

template <class T>
class MetricVec : public Collector {
 public:
  MetricVec(std::string name, std::string help, std::vector<std::string> labelNames, MetricType type)
      : desc_{std::move(name), std::move(help), type, std::move(labelNames)},
        byName_(NameOrder(desc_.labelNames)) {}
  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The series of these label values (in label-name order), created at 0 on first use.
  // A wrong number of values is an error.
  customErrors::Result<std::shared_ptr<T>> GetMetricWithLabelValues(
      std::span<const std::string_view> values) {
    if (values.size() != desc_.labelNames.size()) {
      return internal::CardinalityError(desc_.labelNames.size(), values.size());
    }
    const std::uint64_t h = internal::HashLabelValues(values);
    {
      std::shared_lock lock(mu_);
      if (auto m = FindLocked(h, values)) return m;
    }
    std::unique_lock lock(mu_);
    if (auto m = FindLocked(h, values)) return m;
    Series s{std::vector<std::string>(values.begin(), values.end()), NewMetric()};
    auto m = s.metric;
    series_[h].push_back(std::move(s));
    return m;
  }

  // As GetMetricWithLabelValues; a wrong number of values (a programming error) yields a
  // detached series that is never exported, so the caller's update cannot fault.
  std::shared_ptr<T> WithLabelValues(std::span<const std::string_view> values) {
    auto r = GetMetricWithLabelValues(values);
    return r.ok() ? std::move(r).value() : NewMetric();
  }
  std::shared_ptr<T> WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // The series of these labels; they must name exactly the vector's labels.
  customErrors::Result<std::shared_ptr<T>> GetMetricWith(const Labels& labels) {
    std::vector<std::string_view> values;
    if (auto err = ValuesOf(labels, values)) return err;
    return GetMetricWithLabelValues(values);
  }
  std::shared_ptr<T> With(const Labels& labels) {
    auto r = GetMetricWith(labels);
    return r.ok() ? std::move(r).value() : NewMetric();
  }

  // Removes the series of exactly these label values; false when there is none.
  bool DeleteLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.labelNames.size()) return false;
    const std::uint64_t h = internal::HashLabelValues(values);
    std::unique_lock lock(mu_);
    auto it = series_.find(h);
    if (it == series_.end()) return false;
    auto& bucket = it->second;
    for (auto s = bucket.begin(); s != bucket.end(); ++s) {
      if (Equal(s->values, values)) {
        bucket.erase(s);
        if (bucket.empty()) series_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool DeleteLabelValues(std::initializer_list<std::string_view> values) {
    return DeleteLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // Removes the series of exactly these labels; false when the label names do not match the
  // vector's or there is no such series.
  bool Delete(const Labels& labels) {
    std::vector<std::string_view> values;
    if (ValuesOf(labels, values)) return false;
    return DeleteLabelValues(values);
  }

  // Removes every series whose labels include all the given pairs; returns how many.
  // A label name the vector does not have matches nothing.
  int DeletePartialMatch(const Labels& labels) {
    std::vector<std::pair<std::size_t, std::string_view>> want;
    for (const auto& [name, value] : labels) {
      const std::size_t i = IndexOf(name);
      if (i == desc_.labelNames.size()) return 0;
      want.emplace_back(i, value);
    }
    int removed = 0;
    std::unique_lock lock(mu_);
    for (auto it = series_.begin(); it != series_.end();) {
      removed += static_cast<int>(std::erase_if(it->second, [&](const Series& s) {
        for (const auto& [i, v] : want) {
          if (s.values[i] != v) return false;
        }
        return true;
      }));
      it = it->second.empty() ? series_.erase(it) : std::next(it);
    }
    return removed;
  }

  // Removes every series.
  void Reset() {
    std::unique_lock lock(mu_);
    series_.clear();
  }

  std::size_t Size() const {
    std::shared_lock lock(mu_);
    std::size_t n = 0;
    for (const auto& [h, b] : series_) n += b.size();
    return n;
  }

  std::vector<Desc> Describe() const override { return {desc_}; }

  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{desc_.name, desc_.help, desc_.type, {}};
    std::shared_lock lock(mu_);
    f.metrics.reserve(series_.size());
    for (const auto& [h, bucket] : series_) {
      for (const auto& s : bucket) {
        Metric m;
        m.labels.reserve(byName_.size());
        for (const std::size_t i : byName_) m.labels.push_back({desc_.labelNames[i], s.values[i]});
        Fill(m, *s.metric);
        f.metrics.push_back(std::move(m));
      }
    }
    out.push_back(std::move(f));
  }

 protected:
  virtual std::shared_ptr<T> NewMetric() const = 0;
  virtual void Fill(Metric& m, const T& series) const = 0;

 private:
  struct Series {
    std::vector<std::string> values;
    std::shared_ptr<T> metric;
  };

  // Label positions in name order, the order a snapshot lists them in.
  static std::vector<std::size_t> NameOrder(const std::vector<std::string>& names) {
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
  }

  static bool Equal(const std::vector<std::string>& have, std::span<const std::string_view> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (have[i] != values[i]) return false;
    }
    return true;
  }

  std::shared_ptr<T> FindLocked(std::uint64_t h, std::span<const std::string_view> values) const {
    auto it = series_.find(h);
    if (it == series_.end()) return nullptr;
    for (const auto& s : it->second) {
      if (Equal(s.values, values)) return s.metric;
    }
    return nullptr;
  }

  std::size_t IndexOf(std::string_view name) const {
    std::size_t i = 0;
    while (i < desc_.labelNames.size() && desc_.labelNames[i] != name) ++i;
    return i;
  }

  customErrors::Error ValuesOf(const Labels& labels, std::vector<std::string_view>& values) const {
    if (labels.size() != desc_.labelNames.size()) {
      return internal::CardinalityError(desc_.labelNames.size(), labels.size());
    }
    values.reserve(labels.size());
    for (const auto& name : desc_.labelNames) {
      auto it = labels.find(name);
      if (it == labels.end()) {
        return customErrors::Error::New(fmt::format("label name \"{}\" missing in label map", name));
      }
      values.push_back(it->second);
    }
    return {};
  }

  const Desc desc_;
  const std::vector<std::size_t> byName_;  // from desc_.labelNames, fixed
  mutable std::shared_mutex mu_;  // guards series_; the series' values are atomics
  // By hash of the label values; a collision shares one small vector.
  std::unordered_map<std::uint64_t, std::vector<Series>> series_;
};

class CounterVec final : public MetricVec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labelNames)
      : MetricVec(std::move(name), std::move(help), std::move(labelNames), MetricType::Counter) {}

 protected:
  std::shared_ptr<Counter> NewMetric() const override { return std::make_shared<Counter>(); }
  void Fill(Metric& m, const Counter& c) const override { m.value = c.Value(); }
};

class GaugeVec final : public MetricVec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames)
      : MetricVec(std::move(name), std::move(help), std::move(labelNames), MetricType::Gauge) {}

 protected:
  std::shared_ptr<Gauge> NewMetric() const override { return std::make_shared<Gauge>(); }
  void Fill(Metric& m, const Gauge& g) const override { m.value = g.Value(); }
};

class HistogramVec final : public MetricVec<Histogram> {
 public:
  // Bounds are sorted; duplicates, NaN and infinities are dropped (+Inf is always implicit).
  HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
               std::vector<double> bounds);

  const std::vector<double>& Bounds() const { return *bounds_; }

 protected:
  std::shared_ptr<Histogram> NewMetric() const override { return std::make_shared<Histogram>(bounds_); }
  void Fill(Metric& m, const Histogram& h) const override;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
};

}  // namespace metrics
