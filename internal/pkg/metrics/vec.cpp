/*
 * Implements the out-of-line parts of the label vectors: the label-value hash that keys each
 * vector's series map, the cardinality error text, and histogram bucket counting and snapshots.
 * HistogramVec normalizes its bounds once and passes that one shared list to every Histogram it
 * makes, so Observe, Snapshot and Bounds all read the same bounds.
 */
#include "internal/pkg/metrics/vec.h"

#include <algorithm>
#include <cmath>

namespace metrics {
namespace internal {
namespace {

// The well-known 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

}  // namespace

// FNV-1a over the values, each closed by a byte that cannot occur in UTF-8 text, so that
// ("ab", "c") and ("a", "bc") differ.
std::uint64_t HashLabelValues(std::span<const std::string_view> values) {
  std::uint64_t h = kFnvOffset;
  for (const auto& v : values) {
    for (const char c : v) {
      h ^= static_cast<unsigned char>(c);
      h *= kFnvPrime;
    }
    // With the terminator, an empty tuple and a tuple of one empty value also hash apart; tuples
    // that still collide are told apart by MetricVec comparing the stored values.
    h ^= 0xFF;
    h *= kFnvPrime;
  }
  return h;
}

customErrors::Error CardinalityError(std::size_t want, std::size_t got) {
  return customErrors::Error::New(
      fmt::format("inconsistent label cardinality: expected {} label values but got {}", want, got));
}

}  // namespace internal

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_->size() + 1]) {
  // Zeroes all size()+1 slots, the last one being the +Inf bucket.
  for (std::size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // NaN is above no bound, so it counts only in +Inf.
  const std::size_t i = std::isnan(v) ? b.size()
                                      : static_cast<std::size_t>(
                                            std::lower_bound(b.begin(), b.end(), v) - b.begin());
  // With bounds {1, 5, 10}: v = 5 gives index 1, and v = 11 gives index 3, the +Inf slot.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A NaN sample makes the sum NaN from then on.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::uint64_t Histogram::SampleCount() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i <= bounds_->size(); ++i) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

Histogram::Data Histogram::Snapshot() const {
  Data d;
  d.buckets.reserve(bounds_->size());
  std::uint64_t n = 0;
  // With per-slot counts {3, 2, 1, 1}, the running sum gives buckets 3, 5 and 6, and a count of 7.
  for (std::size_t i = 0; i < bounds_->size(); ++i) {
    n += counts_[i].load(std::memory_order_relaxed);
    d.buckets.push_back({(*bounds_)[i], n});
  }
  d.count = n + counts_[bounds_->size()].load(std::memory_order_relaxed);
  d.sum = sum_.load(std::memory_order_relaxed);
  return d;
}

namespace {

std::vector<double> NormalizeBounds(std::vector<double> bounds) {
  // Non-finite values go before the sort, because a NaN would break the ordering std::sort needs;
  // unique then drops the now adjacent duplicates, so {10, 1, 5, 5, inf, NaN} becomes {1, 5, 10}.
  std::erase_if(bounds, [](double b) { return !std::isfinite(b); });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

}  // namespace

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
                           std::vector<double> bounds)
    : MetricVec(std::move(name), std::move(help), std::move(labelNames), MetricType::Histogram),
      bounds_(std::make_shared<const std::vector<double>>(NormalizeBounds(std::move(bounds)))) {}

void HistogramVec::Fill(Metric& m, const Histogram& h) const {
  auto d = h.Snapshot();
  m.buckets = std::move(d.buckets);
  // The buckets hold only finite bounds; the +Inf bucket is carried as sampleCount.
  m.sampleCount = d.count;
  m.sampleSum = d.sum;
}

}  // namespace metrics
