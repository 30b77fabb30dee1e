#include "internal/pkg/metrics/series.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/tools/utf8.h"

namespace metrics {
namespace {

// Holders per held series. One lock for every family: taking a series that is about to be
// removed, and its removal, must not interleave (the family would hand out the series that
// the removal then destroys). Never destroyed, as owners may let go during static destruction.
struct Holds {
  std::mutex mu;
  std::unordered_map<const void*, int> count;  // guarded by mu
};

Holds& TheHolds() {
  static Holds* h = new Holds();
  return *h;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = tools::Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

}  // namespace

prometheus::Labels LabelsOf(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  prometheus::Labels out;
  for (const auto& [name, value] : labels) out.emplace(std::string(name), ValidUtf8(value));
  return out;
}

template <class T>
T& Series<T>::Take() {
  Holds& h = TheHolds();
  std::lock_guard lock(h.mu);
  // Another first update of this holder may have taken it meanwhile.
  if (T* m = metric_.load(std::memory_order_relaxed)) return *m;
  T* m = nullptr;
  if constexpr (std::is_same_v<T, prometheus::Histogram>) {
    m = &family_->Add(labels_, *bounds_);
  } else {
    m = &family_->Add(labels_);
  }
  ++h.count[m];
  metric_.store(m, std::memory_order_release);
  return *m;
}

template <class T>
void Series<T>::Release() {
  T* m = metric_.exchange(nullptr, std::memory_order_acq_rel);
  if (m == nullptr) return;
  Holds& h = TheHolds();
  std::lock_guard lock(h.mu);
  auto it = h.count.find(m);
  if (it == h.count.end() || --it->second > 0) return;
  h.count.erase(it);
  family_->Remove(m);
}

template class Series<prometheus::Counter>;
template class Series<prometheus::Gauge>;
template class Series<prometheus::Histogram>;

}  // namespace metrics
