#include "pkg/udpconnectors/refusals.h"

#include <fmt/format.h>

namespace udpconnectors {

std::string_view RefusalName(Refusal kind) {
  switch (kind) {
    case Refusal::kForeign: return "from another address";
    case Refusal::kNotRTP: return "not rtp";
    case Refusal::kNotChunk: return "not a chunk";
    case Refusal::kUnknownSSRC: return "unknown ssrc";
    case Refusal::kVoiceActivity: return "voice activity";
    case Refusal::kWriter: return "refused by the writer";
  }
  return "?";
}

RefusalTeller::RefusalTeller(logger::Sugared log, std::string_view unit, std::chrono::nanoseconds every,
                             LogLimiter::Clock clock)
    : log_(std::move(log)), unit_(unit), every_(every), clock_(clock), lines_(every, std::move(clock)) {}

std::uint64_t RefusalTeller::Total() const {
  std::uint64_t n = 0;
  for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
  return n;
}

RefusalTeller::Counts RefusalTeller::Snapshot() const {
  Counts out{};
  for (std::size_t i = 0; i < kRefusalKinds; ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

std::string RefusalTeller::Grown(const Counts& now, std::uint64_t& n) const {
  std::string out;
  n = 0;
  for (std::size_t i = 0; i < kRefusalKinds; ++i) {
    const std::uint64_t grown = now[i] - told_[i];
    if (grown == 0) continue;
    n += grown;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", RefusalName(static_cast<Refusal>(i)), grown);
  }
  return out;
}

void RefusalTeller::Tell(std::string_view detail) {
  const auto at = clock_();
  const Counts now = Snapshot();
  std::uint64_t total = 0;
  for (std::uint64_t c : now) total += c;
  if (!toldAt_) {
    log_.Warnf("refused {}: {} (the first; the next are counted and told at most every {}s)", unit_, detail,
               std::chrono::duration_cast<std::chrono::seconds>(every_).count());
  } else {
    std::uint64_t n = 0;
    const std::string kinds = Grown(now, n);
    log_.Warnf("refused {}: {} ({} refused in the last {:.1f}s: {}; {} in all)", unit_, detail, n,
               std::chrono::duration<double>(at - *toldAt_).count(), kinds, total);
  }
  told_ = now;
  toldAt_ = at;
}

void RefusalTeller::TellRest() {
  const Counts now = Snapshot();
  std::uint64_t n = 0;
  const std::string kinds = Grown(now, n);
  if (n == 0 || !log_.Enabled(logger::Level::Warn)) return;
  const auto at = clock_();
  std::uint64_t total = 0;
  for (std::uint64_t c : now) total += c;
  log_.Warnf("refused {} more {}{} in the last {:.1f}s: {}; {} in all", n, unit_, n == 1 ? "" : "s",
             std::chrono::duration<double>(at - toldAt_.value_or(at)).count(), kinds, total);
  told_ = now;
  toldAt_ = at;
}

}  // namespace udpconnectors
