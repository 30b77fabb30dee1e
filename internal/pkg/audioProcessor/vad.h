// Voice-activity decision of one user: turns the denoiser's per-block voice probabilities into
// a yes/no with a hysteresis counted in calls, read as silence once no probability came for
// 2 s. Lock-free: every field is atomic on its own; one writer at a time in practice (the
// user's main-track tick task, the microphone switch), readers on any thread. A reader may see
// the previous decision together with the new probability.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace audioProcessor {

class VAD {
 public:
  // Nanoseconds of the wall clock since the Unix epoch.
  using NowFn = std::function<std::int64_t()>;
  static std::int64_t SystemNow();

  static constexpr double kFreshnessMs = 2000.0;

  // attemptsTrue / attemptsFalse: consecutive disagreeing calls that switch the decision to
  // voice / no voice (their low 32 bits are what counts); threshold: a probability at or
  // above it is voiced.
  VAD(std::int64_t attemptsTrue, std::int64_t attemptsFalse, float threshold, NowFn now = SystemNow)
      : attemptCountSetIsVoiceTrue_(attemptsTrue),
        attemptCountSetIsVoiceFalse_(attemptsFalse),
        vadThreshold_(threshold),
        now_(std::move(now)) {}
  VAD(const VAD&) = delete;
  VAD& operator=(const VAD&) = delete;

  // Takes one probability: 10 ms of denoised audio, or 20 ms of a gated frame given as 0.
  void AnalyzeVoice(float probability);
  // The decision and, when voiced, the last probability as power; (false, 0) when the last
  // analysis is more than 2 s away from now. Changes nothing.
  std::pair<bool, double> GetVAD() const;
  // Forgets the decision at once (the microphone went off).
  void SetVadFalse();

 private:
  // Settings, fixed at construction.
  const std::int64_t attemptCountSetIsVoiceTrue_;
  const std::int64_t attemptCountSetIsVoiceFalse_;
  const float vadThreshold_;
  const NowFn now_;
  // State, each field atomic by itself.
  std::atomic<double> voiceValue_{0};
  std::atomic<bool> isVoice_{false};
  std::atomic<std::int32_t> countIsVoiceChanged_{0};
  std::atomic<std::int64_t> lastAnalyzeTime_{0};
};

}  // namespace audioProcessor
