/*
 * Keeps a list of collectors with the family names each declares, and turns what they collect into
 * the Prometheus text exposition. Register validates every Desc and rejects a name already held,
 * or repeated in the same call, before adding anything, so a failed registration changes nothing.
 * Gather copies the collector list under the lock, collects outside it, drops empty families,
 * sorts families by name and series by labels, then replaces invalid UTF-8 in label values and
 * merges series that become equal. WriteText prints HELP, TYPE and each family's samples,
 * expanding histograms into buckets, +Inf, sum and count.
 */
#include "internal/pkg/metrics/registry.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/pkg/metrics/process_collector.h"
#include "pkg/tools/utf8.h"

namespace metrics {
namespace {

// Plain range checks, so only ASCII letters and digits pass, whatever the locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends the bytes from s[i] that form one valid UTF-8 sequence, or U+FFFD for one byte that
// does not; gives the index after what it took.
std::size_t AppendValidSequence(std::string& out, std::string_view s, std::size_t i) {
  // A length of 0 is taken as no valid sequence at i; only that one byte is replaced and scanning
  // resumes at the next byte, so valid text after a bad byte is kept.
  const std::size_t len = tools::Utf8SequenceLength(s, i);
  if (len == 0) {
    out += kReplacement;
    return i + 1;
  }
  out.append(s.data() + i, len);
  return i + len;
}

// Stops at the first sequence of length 0; an empty string counts as valid.
bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = tools::Utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Escapes for the text format; invalid UTF-8 becomes U+FFFD so that a scraper never rejects
// the whole exposition because of one label value taken from outside.
void AppendEscaped(std::string& out, std::string_view s, bool escapeQuote) {
  // Backslash and newline are always escaped, the quote only when escapeQuote is set, as help text
  // is not quoted; other bytes go through AppendValidSequence, which may take several at once and
  // returns the next index itself, hence the continue that skips ++i.
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escapeQuote) {
      out += "\\\"";
    } else {
      i = AppendValidSequence(out, s, i);
      continue;
    }
    ++i;
  }
}

// Orders by the label pairs as stored, name before value; when one list is a prefix of the other,
// the shorter sorts first.
bool LabelsLess(const Metric& a, const Metric& b) {
  const std::size_t n = std::min(a.labels.size(), b.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

bool SameLabels(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) return false;
  return true;
}

// Label values taken from outside may hold bytes that are not UTF-8; two values that differ
// only there print alike once replaced, and a scrape with one series twice is dropped whole.
// Such series are replaced here and merged by summing, as an aggregation over the unreadable
// part would. Expects the family's series sorted by labels; keeps them sorted.
void MergeSeriesAlikeOnceReplaced(MetricFamily& f) {
  // Example: two counters with values 2 and 3 whose labels differ only in one invalid byte print
  // as one series with value 5.
  bool replaced = false;
  for (Metric& m : f.metrics) {
    for (LabelPair& l : m.labels) {
      if (IsValidUtf8(l.value)) continue;
      std::string valid;
      for (std::size_t i = 0; i < l.value.size();) i = AppendValidSequence(valid, l.value, i);
      l.value = std::move(valid);
      replaced = true;
    }
  }
  // With nothing replaced, the order Gather set is kept and no copy is made.
  if (!replaced) return;
  // Replacement can change the order, so the series are sorted again; stable_sort keeps the
  // earlier order among series that now compare equal.
  std::stable_sort(f.metrics.begin(), f.metrics.end(), LabelsLess);
  std::vector<Metric> merged;
  merged.reserve(f.metrics.size());
  for (Metric& m : f.metrics) {
    // Equal labels are now adjacent, so each series either starts a new entry or is added into the
    // last one.
    if (merged.empty() || !SameLabels(merged.back(), m)) {
      merged.push_back(std::move(m));
      continue;
    }
    Metric& into = merged.back();
    // Value, sample count and sum are summed whatever the family type.
    into.value += m.value;
    into.sampleCount += m.sampleCount;
    into.sampleSum += m.sampleSum;
    // Series of one family share their bucket bounds.
    for (std::size_t b = 0; b < into.buckets.size() && b < m.buckets.size(); ++b)
      into.buckets[b].cumulativeCount += m.buckets[b].cumulativeCount;
  }
  f.metrics = std::move(merged);
}

// NaN and infinities get the text format's spellings; other values use fmt's {}, the shortest text
// that reads back to the same double, such as 1234 or 0.5.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// extraName carries a histogram's le label, written after the series' own labels; its value is
// written unescaped, as it comes from AppendValue or is "+Inf". With no labels and no extra, no
// braces are written.
void AppendLabels(std::string& out, const std::vector<LabelPair>& labels, std::string_view extraName,
                  std::string_view extraValue) {
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += '}';
}

// Writes name, suffix, labels and a trailing space; the caller appends the value and the newline.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extraName, std::string_view extraValue) {
  out += name;
  out += suffix;
  AppendLabels(out, m.labels, extraName, extraValue);
  out += ' ';
}

// The fallback after the switch is reached only for a value outside the three enumerators.
std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}


// Refuses le on histograms because WriteText adds its own le label to each bucket; duplicates are
// found by comparing each name with every name before it.
customErrors::Error ValidateDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) {
    return customErrors::Error::New(fmt::format("\"{}\" is not a valid metric name", d.name));
  }
  for (std::size_t i = 0; i < d.labelNames.size(); ++i) {
    const auto& l = d.labelNames[i];
    if (!IsValidLabelName(l) || (d.type == MetricType::Histogram && l == "le")) {
      return customErrors::Error::New(
          fmt::format("\"{}\" is not a valid label name for metric \"{}\"", l, d.name));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (d.labelNames[j] == l) {
        return customErrors::Error::New(
            fmt::format("duplicate label name \"{}\" for metric \"{}\"", l, d.name));
      }
    }
  }
  return {};
}

}  // namespace

// Example: "a1:b" passes, while "1a" fails at index 0, since digits are allowed only after the
// first character; colons are allowed, unlike in label names.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Names starting with two underscores are refused, and the loop allows no colon.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

// Describe is called before mu_ is taken, so the lock is not held while collector code runs; added
// catches a name that one collector declares twice.
customErrors::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return customErrors::Error::New("nil collector");
  const auto descs = collector->Describe();
  std::lock_guard lock(mu_);
  std::vector<std::string> added;
  for (const auto& d : descs) {
    if (auto err = ValidateDesc(d)) return err;
    const bool taken = std::find(names_.begin(), names_.end(), d.name) != names_.end() ||
                       std::find(added.begin(), added.end(), d.name) != added.end();
    if (taken) return customErrors::Error::New("duplicate metrics collector registration attempted");
    added.push_back(d.name);
  }
  names_.insert(names_.end(), added.begin(), added.end());
  collectors_.push_back(std::move(collector));
  return {};
}

// Matched by pointer identity; names are removed using a second Describe call, so it has to return
// the names given at registration for them to be freed.
bool Registry::Unregister(const Collector* collector) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c.get() == collector; });
  if (it == collectors_.end()) return false;
  for (const auto& d : (*it)->Describe()) {
    names_.erase(std::remove(names_.begin(), names_.end(), d.name), names_.end());
  }
  collectors_.erase(it);
  return true;
}

// The lock guards only the copy of the list; collectors run without it, and the shared_ptr copies
// keep each one alive even if it is unregistered meanwhile.
std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> families;
  for (const auto& c : collectors) c->Collect(families);
  // Families from different collectors are ordered by name here; two families with the same name
  // are not merged.
  std::erase_if(families, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : families) {
    // Sorting first gives MergeSeriesAlikeOnceReplaced the sorted input it expects.
    std::sort(f.metrics.begin(), f.metrics.end(), LabelsLess);
    MergeSeriesAlikeOnceReplaced(f);
  }
  return families;
}

std::string Registry::ExpositionText() const {
  std::string out;
  WriteText(out, Gather());
  return out;
}

// Skips empty families itself, so the output holds no bare HELP and TYPE lines even for lists that
// did not come from Gather.
void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& f : families) {
    if (f.metrics.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const auto& m : f.metrics) {
      if (f.type != MetricType::Histogram) {
        AppendSample(out, f.name, "", m, {}, {});
        AppendValue(out, m.value);
        out += '\n';
        continue;
      }
      // le is reused across buckets to hold each bound's text.
      std::string le;
      for (const auto& b : m.buckets) {
        le.clear();
        AppendValue(le, b.upperBound);
        AppendSample(out, f.name, "_bucket", m, "le", le);
        fmt::format_to(std::back_inserter(out), "{}\n", b.cumulativeCount);
      }
      // The +Inf bucket counts every sample, so it is written from sampleCount; the buckets before
      // it use each bound's cumulativeCount.
      AppendSample(out, f.name, "_bucket", m, "le", "+Inf");
      fmt::format_to(std::back_inserter(out), "{}\n", m.sampleCount);
      AppendSample(out, f.name, "_sum", m, {}, {});
      AppendValue(out, m.sampleSum);
      out += '\n';
      AppendSample(out, f.name, "_count", m, {}, {});
      fmt::format_to(std::back_inserter(out), "{}\n", m.sampleCount);
    }
  }
}

Registry& DefaultRegistry() {
  // Built once by a function-local static initialiser; the process collector is registered first,
  // and any error from that registration is ignored.
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed: setters may run during static destruction
    (void)r->Register(std::make_shared<ProcessCollector>());
    return r;
  }();
  return *registry;
}

}  // namespace metrics
