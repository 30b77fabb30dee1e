// Looks at the series of a family as a scrape sees them, without creating any.
#pragma once

#include <optional>
#include <string>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>

namespace metrics::testkit {

// True when the series' labels include every pair of `labels`.
inline bool HasLabels(const prometheus::ClientMetric& m, const prometheus::Labels& labels) {
  std::size_t matched = 0;
  for (const auto& l : m.label) {
    auto it = labels.find(l.name);
    if (it != labels.end() && it->second == l.value) ++matched;
  }
  return matched == labels.size();
}

// The first series whose labels include every pair of `labels`; nullopt when there is none.
inline std::optional<prometheus::ClientMetric> FindSeries(const prometheus::Collectable& family,
                                                          const prometheus::Labels& labels) {
  for (const auto& f : family.Collect())
    for (const auto& m : f.metric)
      if (HasLabels(m, labels)) return m;
  return std::nullopt;
}

// The number of series whose labels include every pair of `labels`.
inline std::size_t CountSeries(const prometheus::Collectable& family, const prometheus::Labels& labels) {
  std::size_t n = 0;
  for (const auto& f : family.Collect())
    for (const auto& m : f.metric) n += HasLabels(m, labels);
  return n;
}

}  // namespace metrics::testkit
