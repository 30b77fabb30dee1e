/*
 * Each probability passed to AnalyzeVoice stamps the time and is compared with the threshold.
 * Consecutive calls that disagree with the current decision are counted, and the decision flips
 * once the count reaches the setting for that direction. A call that agrees with the current
 * decision resets the count. GetVAD reports the decision only while the last analysis is fresh,
 * and SetVadFalse clears both the decision and the count.
 */
#include "internal/pkg/audioProcessor/vad.h"

#include <chrono>
#include <cmath>

namespace audioProcessor {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

std::int64_t VAD::SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void VAD::AnalyzeVoice(float probability) {
  lastAnalyzeTime_.store(now_(), kRelaxed);
  voiceValue_.store(probability, kRelaxed);
  const bool voiced = probability >= vadThreshold_;  // NaN compares false: unvoiced

  // Agreeing calls reset the count, so only an unbroken run of disagreeing calls can flip the
  // decision.
  if (voiced != isVoice_.load(kRelaxed)) {
    countIsVoiceChanged_.fetch_add(1, kRelaxed);
  } else {
    countIsVoiceChanged_.store(0, kRelaxed);
  }
  // The narrowing cast keeps the low 32 bits. A setting of 0 or less is always met, so the
  // decision follows each call at once.
  const auto needTrue = static_cast<std::int32_t>(attemptCountSetIsVoiceTrue_);
  const auto needFalse = static_cast<std::int32_t>(attemptCountSetIsVoiceFalse_);
  // With needTrue 3, starting from no voice, probabilities 0.9, 0.9, 0.9 give counts 1, 2, 3, and
  // the third call switches voice on.
  if (voiced && countIsVoiceChanged_.load(kRelaxed) >= needTrue) {
    countIsVoiceChanged_.store(0, kRelaxed);
    isVoice_.store(true, kRelaxed);
  }
  if (!voiced && countIsVoiceChanged_.load(kRelaxed) >= needFalse) {
    countIsVoiceChanged_.store(0, kRelaxed);
    isVoice_.store(false, kRelaxed);
  }
}

std::pair<bool, double> VAD::GetVAD() const {
  const double sinceMs = double(now_() - lastAnalyzeTime_.load(kRelaxed)) / 1e6;
  // The absolute value makes a clock that has jumped back more than 2 s read as stale too.
  if (std::abs(sinceMs) > kFreshnessMs) return {false, 0.0};
  if (!isVoice_.load(kRelaxed)) return {false, 0.0};
  return {true, voiceValue_.load(kRelaxed)};
}

void VAD::SetVadFalse() {
  countIsVoiceChanged_.store(0, kRelaxed);
  isVoice_.store(false, kRelaxed);
}

}  // namespace audioProcessor
