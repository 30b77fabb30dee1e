// Sample-rate conversion with speexdsp's float resampler. Filter memory carries over from one
// block to the next, so consecutive blocks convert as one continuous stream. Each conversion and
// Close hold the object's lock; one task feeds a resampler at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "internal/pkg/customErrors/error.h"

struct SpeexResamplerState_;

namespace audioProcessor::resampler {

// "was destroyed!": a conversion after Close (also used by the encoders built on a resampler).
extern const customErrors::Error ErrDestroyed;
// The library reported more output than the room it was given.
extern const customErrors::Error ErrIncorrectBufferSize;

class Resampler {
 public:
  // What a sink of converted samples returns, and what the sink form returns for it.
  template <class Sink>
  using SinkReturn = std::invoke_result_t<Sink&, std::span<const float>>;
  template <class Sink>
  using SinkResult = std::conditional_t<std::is_void_v<SinkReturn<Sink>>, customErrors::Error, SinkReturn<Sink>>;

  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Converts one block and returns the samples at the output rate. The view points into this
  // resampler's own buffer and stays valid only until its next conversion, which another task
  // may start at any time: callers that share the resampler use the sink form.
  customErrors::Result<std::span<const float>> ChangeRateFloat32(std::span<const float> in);

  // Same conversion, but hands the output to sink while the lock is still held, so a sink that
  // copies or codes the samples is safe even against a concurrent conversion. Returns what the
  // sink returns (an Error or a Result; nothing counts as no error), or the conversion's error
  // without running the sink.
  template <class Sink>
  SinkResult<Sink> ChangeRateFloat32(std::span<const float> in, Sink&& sink) {
    std::lock_guard lock(destroyMutex_);
    auto out = ConvertLocked(in);
    if (!out.ok()) return out.error();
    if constexpr (std::is_void_v<SinkReturn<Sink>>) {
      sink(*out);
      return {};
    } else {
      return sink(*out);
    }
  }

  // Destroys the native state once; later calls do nothing. Always succeeds.
  customErrors::Error Close();

 private:
  friend customErrors::Result<std::unique_ptr<Resampler>> NewResampler(int, int, double, double);
  Resampler(double inSampleRate, double outSampleRate, SpeexResamplerState_* state);

  customErrors::Result<std::span<const float>> ConvertLocked(std::span<const float> in);

  // Fixed at creation: n input samples may yield up to n * outputFactor_ samples.
  const std::size_t outputFactor_;

  std::mutex destroyMutex_;
  // Guarded by destroyMutex_.
  SpeexResamplerState_* speexResampler_;
  bool isDestroyed_ = false;
  std::vector<float> out_;  // reused output room, grown only for a longer block than before
};

// Creates a converter from inSampleRate to outSampleRate (each truncated to whole Hz) at the
// given speexdsp quality (0..10). Fails only for rates under 1 Hz, a channel count under 1, a
// quality outside 0..10, or a state the library cannot create.
customErrors::Result<std::unique_ptr<Resampler>> NewResampler(int channels, int quality,
                                                              double inSampleRate,
                                                              double outSampleRate);

}  // namespace audioProcessor::resampler
