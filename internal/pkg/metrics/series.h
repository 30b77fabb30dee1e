// A series of one of the library's families as its owner keeps it. The library's Family::Add
// locks the family and builds a label map, and Family::Remove destroys the series under every
// reference to it; so an owner takes its series once, at its first update, updates it from
// then on through a pointer (no lookup, no lock for counters and gauges, no allocation), and
// removes it only through Release. Holders of one label set share its series; the last one to
// let go removes it, so an owner that stops never pulls a series from under another owner of
// the same labels (a hub of the event launched again while the old one still stops).
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/labels.h>

namespace metrics {

// The label set with every value made valid UTF-8 (each invalid byte as U+FFFD): a scraper
// drops a whole exposition with one bad value, and values come from outside (error texts,
// configuration). Values alike once replaced name one series.
prometheus::Labels LabelsOf(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

// Updates may run on any threads at once. Release must not race this holder's own updates:
// its owner orders them (the owner's stop after its last update). After Release the next
// update takes the series again.
template <class T>
class Series {
 public:
  // Histograms add their bucket upper bounds, which must outlive the holder.
  Series(prometheus::Family<T>& family, prometheus::Labels labels,
         const prometheus::Histogram::BucketBoundaries* bounds = nullptr)
      : family_(&family), labels_(std::move(labels)), bounds_(bounds) {}
  ~Series() { Release(); }
  // Moves are for set-up, before any update runs.
  Series(Series&& other) noexcept
      : family_(other.family_),
        labels_(std::move(other.labels_)),
        bounds_(other.bounds_),
        metric_(other.metric_.exchange(nullptr, std::memory_order_relaxed)) {}
  Series& operator=(Series&& other) noexcept;
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  T& Get() {
    // Pairs with the release store in Take: a holder that sees the pointer sees the series
    // the family built for it.
    if (T* m = metric_.load(std::memory_order_acquire)) return *m;
    return Take();
  }
  // Lets go of the series; the family keeps it while another holder of its labels has it.
  void Release();

 private:
  T& Take();

  prometheus::Family<T>* family_;
  prometheus::Labels labels_;
  const prometheus::Histogram::BucketBoundaries* bounds_;
  std::atomic<T*> metric_{nullptr};
};

template <class T>
Series<T>& Series<T>::operator=(Series&& other) noexcept {
  if (this != &other) {
    Release();
    family_ = other.family_;
    labels_ = std::move(other.labels_);
    bounds_ = other.bounds_;
    metric_.store(other.metric_.exchange(nullptr, std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

extern template class Series<prometheus::Counter>;
extern template class Series<prometheus::Gauge>;
extern template class Series<prometheus::Histogram>;

}  // namespace metrics
