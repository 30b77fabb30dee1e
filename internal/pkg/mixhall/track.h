// One incoming audio stream of a user (main microphone, or an auxiliary source such as a
// peer hub's mix). Links hand it RTP on their receiving threads; the hub's tick pulls one
// gated, resampled, denoised and peak-limited 20 ms frame of 48 kHz audio per tick.
// Threads: WriteRTP from any link thread at once; GetPcmData from one tick task at a time;
// switches and Stop from control calls. The jitter buffer, resampler and denoiser each
// serialise their own calls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "configs/config.h"
#include "internal/pkg/audioProcessor/resampler/resampler.h"
#include "internal/pkg/audioProcessor/vad.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/metrics/series.h"
#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/pcm.h"
#include "logger/logger.h"
#include "mixhall/mixhall.pb.h"
#include "pkg/neteq/neteq.h"
#include "pkg/rnnoise/rnnoise.h"
#include "pkg/tools/done.h"
#include "pkg/tools/timers.h"
#include "pkg/udpconnectors/interfaces.h"

namespace mixhall {

// Why GetPcmData gave no frame. Everything but kError is an ordinary silent outcome; the
// error text is made only when asked for, so a silent track costs no allocation per tick.
enum class PcmStatus { kOk, kMicDisabled, kMuted, kVerySilence, kError };

struct PcmResult {
  PcmStatus status = PcmStatus::kOk;
  double level = 0;         // 32768 x RMS of the pulled frame, for kVerySilence
  customErrors::Error err;  // for kError
  bool ok() const { return status == PcmStatus::kOk; }
  // The outcome as an error value: "empty data, not error, ..." for the silent outcomes.
  customErrors::Error ToError() const;
};

struct TrackOptions {
  neteq::ManualClock* clock = nullptr;  // jitter-buffer arrival clock; real time when null
  tools::Timers* timers = nullptr;      // runs the 1 s jitter metric; the process's when null
};

class Track final : public udpconnectors::Writer {
 public:
  using Options = TrackOptions;

  static customErrors::Result<std::shared_ptr<Track>> New(const ::proto::AddTrackReq& req, logger::Sugared log,
                                                          std::shared_ptr<const configs::Config> cfg, Codec codec,
                                                          std::shared_ptr<audioProcessor::VAD> vad, bool useRnnoise,
                                                          std::string eventID, std::string userID,
                                                          Options options = {});
  ~Track() override;
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return innerID_; }
  customErrors::Error WriteRTP(const rtp::Packet& packet) override;

  // One 20 ms frame of 48 kHz audio into out; out holds nothing meaningful unless the result
  // is ok.
  PcmResult GetPcmData(PCM& out);
  // Switching off also flushes the jitter buffer, so no stale audio plays when it comes back.
  void ChangeIsAudioEnabled(bool enabled);
  void SetMicEnabled(bool enabled) { isMicEnabled_.store(enabled); }
  void FlushJitterBuffer();
  void SetUseRnnoise(bool enabled) { useRnnoise_.store(enabled); }
  // Mean jitter-buffer delay in ms over the track's life; 0 when not available.
  std::uint64_t GetStat();
  bool IsWork() const { return !done_->IsClosed(); }
  std::uint32_t SSRC() const { return ssrc_; }
  bool IsMainTrack() const { return isMainTrack_; }
  void Stop();

 private:
  Track() = default;
  customErrors::Error ProcessWithRNNoise(std::span<float> frame);
  void GateToVad();
  void ReportJitter();

  // Fixed at creation.
  std::string innerID_;
  std::uint32_t ssrc_ = 0;
  bool isMainTrack_ = true;
  std::string eventID_, userID_;
  logger::Sugared logger_;
  std::shared_ptr<const configs::Config> config_;
  std::shared_ptr<audioProcessor::VAD> vad_;  // the user's, shared with its other track
  tools::DonePtr done_ = tools::MakeDone();
  std::once_flag stopOnce_;

  // Owned native state; each serialises its own calls and refuses work once closed.
  std::unique_ptr<neteq::NetEq> netEqJitter_;
  std::unique_ptr<audioProcessor::resampler::Resampler> resampler_;  // none for Opus
  std::unique_ptr<rnnoise::Rnnoise> rnnoise_;                         // only with IS_USE_RNNOISE

  std::atomic<bool> useRnnoise_{false};
  std::atomic<bool> useVad_{false};
  std::atomic<bool> isMicEnabled_{true};

  tools::Timer jitterTimer_;
  // Observed by the jitter loop, released by Stop once the loop has ended.
  std::optional<metrics::Series<prometheus::Histogram>> jitter_;

  // Scratch of GetPcmData; only the one tick task that pulls touches them. converted_ stages
  // what the resampler takes, or a pull of the wrong length.
  std::array<std::int16_t, neteq::NetEq::kAudio20msRoom> pulled_{};
  std::array<float, neteq::NetEq::kAudio20msRoom> converted_{};
  Frame vadCopy_{};
};

using TrackPtr = std::shared_ptr<Track>;

}  // namespace mixhall
