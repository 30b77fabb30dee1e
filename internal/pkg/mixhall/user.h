// A participant of a hub: a local speaker attached through an SFU link, or a peer hub (the
// hub of the same event on another instance) on a WebRTC link. It owns the RTP header state
// of what it is sent, its own encoder for its individual mix, and up to two tracks.
// Threads: the tick reads the track slots and the microphone flag concurrently with control
// calls; the send state is changed only under SendMutex(), by the tick's send step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "configs/config.h"
#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/audioProcessor/vad.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/pcm.h"
#include "internal/pkg/mixhall/send_state.h"
#include "internal/pkg/mixhall/track.h"
#include "logger/logger.h"
#include "mixhall/mixhall.pb.h"
#include "pkg/tools/done.h"
#include "pkg/udpconnectors/interfaces.h"

namespace metrics {
class EventSeries;
}  // namespace metrics

namespace mixhall {

extern const customErrors::Error ErrMainTrackNil;       // "main track is nil"
extern const customErrors::Error ErrAuxiliaryTrackNil;  // "auxiliaryTrack is nil"
extern const customErrors::Error ErrNotMixhallUser;     // "not mixhall user"
extern const customErrors::Error ErrVADGetterNil;       // "udpVADGetter is nil"

struct UserOptions {
  TrackOptions track;  // handed to every track the user makes
  // Runs while a main track is being stored, after the microphone flag was copied into it and
  // before it is in its slot: tests land a switch exactly there.
  std::function<void()> whileStoringMainTrack;
  // Runs inside the first Stop, after the user is marked stopped and before its gauges are
  // uncounted: tests hold a stop there while another one races it.
  std::function<void()> whileStopping;
};

class User : public std::enable_shared_from_this<User> {
 public:
  using Options = UserOptions;

  static customErrors::Result<std::shared_ptr<User>> New(const ::proto::AttachSpeakerReq& req,
                                                         std::shared_ptr<const configs::Config> cfg,
                                                         logger::Sugared log, udpconnectors::UDPConnectorPtr link,
                                                         std::shared_ptr<udpconnectors::UDPVADGetter> vadGetter,
                                                         bool isAnotherMixhallUser, std::string eventID,
                                                         std::shared_ptr<metrics::EventSeries> series,
                                                         Options options = {});
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Builds the track, puts it in its slot (stopping the one there) and registers it with the
  // link for its SSRC.
  customErrors::Result<TrackPtr> AddTrackWithReplace(const ::proto::AddTrackReq& req);
  customErrors::Result<TrackPtr> GetMainTrack() const;
  customErrors::Result<TrackPtr> GetAuxiliaryTrack() const;
  // The tick's lookups: the track or null, without making an error value.
  TrackPtr MainTrack() const { return TrackIn(kMain); }
  TrackPtr AuxiliaryTrack() const { return TrackIn(kAuxiliary); }
  // Whether a slot holds a track; no lock, no reference taken.
  bool HasAuxiliaryTrack() const {
    return (filledSlots_.load(std::memory_order_acquire) & SlotBit(kAuxiliary)) != 0;
  }
  bool HasAnyTrack() const { return filledSlots_.load(std::memory_order_acquire) != 0; }

  void SetIsAudioEnabled(bool on);
  void SetIsNoiseSuppressionEnabled(bool on);
  bool IsAudioEnabled() const { return (state_.load(std::memory_order_relaxed) & kMicOn) != 0; }
  bool IsNoiseSuppressionEnabled() const { return isNoiseSuppressionEnabled_.load(); }

  udpconnectors::VADResult VADSelfSpeaker() const;
  // The voice decision the user's tracks feed.
  audioProcessor::VAD& Vad() const { return *vad_; }
  customErrors::Result<udpconnectors::VADResult> VADRealSpeaker();
  // The speech record's identity of this participant: {speaker id, user id}, for a peer hub
  // with the user id of its last answered speaker. Made when either changes, so the tick takes
  // it without building one.
  SpeakerPtr SpeechRecorderSpeaker() const { return speechSpeaker_.load(std::memory_order_acquire); }

  customErrors::Error WriteMixedOutput(const rtp::Header& header, std::span<const std::uint8_t> payload);

  bool IsWork() const { return !done_->IsClosed(); }
  bool IsAnotherMixhallUser() const { return isAnotherMixhallUser_; }
  tools::DonePtr Done() const { return done_; }
  void Stop();

  const std::string& ID() const { return id_; }
  const std::string& CapiUserID() const { return capiUserID_; }
  const std::string& SfuID() const { return sfuID_; }
  const std::string& InnerID() const { return innerID_; }
  Codec AudioCodec() const { return codec_; }
  const udpconnectors::UDPConnectorPtr& OutputUDPConnector() const { return outputUDPConnector_; }

  // The tick's send step holds SendMutex() while it uses the encoder and the send state.
  std::mutex& SendMutex() { return mutex_; }
  SendState& Send() { return send_; }
  audioProcessor::Encoder& OwnEncoder() { return *encoder_; }

 private:
  User(Codec codec, std::uint8_t payloadType, std::uint32_t ssrc, std::uint32_t step)
      : codec_(codec), send_(payloadType, ssrc, step) {}

  enum Slot : std::uint8_t { kMain = 0, kAuxiliary = 1 };
  static constexpr std::uint8_t SlotBit(Slot slot) { return static_cast<std::uint8_t>(1u << slot); }
  TrackPtr TrackIn(Slot slot) const;
  // Stores the track in its slot; false (nothing stored) once the user is stopped.
  bool SetTrack(Slot slot, TrackPtr track);

  static constexpr std::uint8_t kMicOn = 1;
  static constexpr std::uint8_t kStopped = 2;

  // Fixed at creation.
  std::string eventID_, id_, capiUserID_, sfuID_, innerID_;
  logger::Sugared logger_;
  std::shared_ptr<const configs::Config> config_;
  // The event's gauges, kept by the hub, which releases them after its users' stops.
  std::shared_ptr<metrics::EventSeries> series_;
  const Codec codec_;
  ::signalling::ClientName clientName_ = ::signalling::UNKNOWN;
  std::unique_ptr<audioProcessor::Encoder> encoder_;
  std::shared_ptr<audioProcessor::VAD> vad_;
  udpconnectors::UDPConnectorPtr outputUDPConnector_;
  std::shared_ptr<udpconnectors::UDPVADGetter> udpVADGetter_;
  bool isAnotherMixhallUser_ = false;
  Options options_;
  tools::DonePtr done_ = tools::MakeDone();

  // What the tick touches for every user, together on as few cache lines as possible.
  // Microphone flag and stopped mark in one word, so a change and a stop never both count
  // (or both miss) the microphone gauge.
  alignas(64) std::atomic<std::uint8_t> state_{0};
  // Which slots hold a track (bit SlotBit(slot)), written under the slot's lock: most users
  // (listeners) have none, and then the tick takes no lock to find that out.
  std::atomic<std::uint8_t> filledSlots_{0};
  std::mutex mutex_;  // the send lock
  SendState send_;    // guarded by mutex_

  std::atomic<bool> isNoiseSuppressionEnabled_{false};

  struct TrackSlot {
    mutable std::shared_mutex mu;
    TrackPtr track;  // guarded by mu
  };
  std::array<TrackSlot, 2> tracks_;  // indexed by Slot

  std::atomic<std::shared_ptr<const udpconnectors::VADResult>> lastVADSpeaker_;
  std::atomic<SpeakerPtr> speechSpeaker_;
};

using UserPtr = std::shared_ptr<User>;

}  // namespace mixhall
