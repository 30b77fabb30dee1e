// What a media link refuses of its input, counted by kind and told in its log: the first
// refusal at once, then at most one line per interval with the counts since the line before,
// and at the link's end what no line told yet. Whatever arrives, the log gets a few lines per
// interval and link, never one per datagram.
// Threads: one thread counts and tells (the link's reader, or whoever follows it once it has
// ended); the counts may be read from any thread. Counting takes no lock, allocates nothing and
// makes no system call; only the lines do.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/customErrors/error.h"
#include "logger/logger.h"
#include "pkg/udpconnectors/log_limiter.h"

namespace udpconnectors {

enum class Refusal : std::uint8_t {
  kForeign,        // a datagram from another address than the SFU's
  kNotRTP,         // not one whole RTP packet
  kNotChunk,       // not a well-formed mixed-message chunk
  kUnknownSSRC,    // an SSRC no writer is registered for
  kVoiceActivity,  // a voice-activity message that could not be handled
  kWriter,         // a track packet the writer refused
};
inline constexpr std::size_t kRefusalKinds = 6;

// The kind as the lines name it.
std::string_view RefusalName(Refusal kind);

class RefusalTeller {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // unit: one piece of what the link receives, as the lines name it ("datagram", "message").
  RefusalTeller(logger::Sugared log, std::string_view unit, std::chrono::nanoseconds every = kInterval,
                LogLimiter::Clock clock = CoarseSteadyNow);
  RefusalTeller(const RefusalTeller&) = delete;
  RefusalTeller& operator=(const RefusalTeller&) = delete;

  // Counts one refusal. When a line is due it tells this one, detail() (a text: what was
  // refused and why) called only then, with the counts since the line before.
  template <std::invocable Detail>
  void Refuse(Refusal kind, Detail&& detail) {
    auto& count = counts_[static_cast<std::size_t>(kind)];
    // The only writer: a plain increment, no locked read-modify-write.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (lines_.Allow() && log_.Enabled(logger::Level::Warn)) Tell(std::forward<Detail>(detail)());
  }
  void Refuse(Refusal kind, const customErrors::Error& why) {
    Refuse(kind, [&why]() -> const std::string& { return why.Text(); });
  }

  // Tells what was counted since the last line, if anything; the link's end calls it.
  void TellRest();

  // Any thread: running totals, a moment late at worst. They are for reports and tests, which
  // need no order with anything else, so relaxed loads of the single writer's stores do.
  std::uint64_t Count(Refusal kind) const { return counts_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed); }
  std::uint64_t Total() const;

 private:
  using Counts = std::array<std::uint64_t, kRefusalKinds>;

  void Tell(std::string_view detail);
  Counts Snapshot() const;
  // "not rtp 3, unknown ssrc 2" for what grew from told to now; the sum in n.
  std::string Grown(const Counts& now, std::uint64_t& n) const;

  const logger::Sugared log_;
  const std::string unit_;
  const std::chrono::nanoseconds every_;
  const LogLimiter::Clock clock_;
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> counts_{};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  // The counting thread's.
  LogLimiter lines_;
  Counts told_{};  // the counts as the last line gave them
  std::optional<std::chrono::steady_clock::time_point> toldAt_;
};

}  // namespace udpconnectors
