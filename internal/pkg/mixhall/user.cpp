#include "internal/pkg/mixhall/user.h"

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/udpconnectors/inner_id.h"

namespace mixhall {

using customErrors::Error;

const Error ErrMainTrackNil = Error::New("main track is nil");
const Error ErrAuxiliaryTrackNil = Error::New("auxiliaryTrack is nil");
const Error ErrNotMixhallUser = Error::New("not mixhall user");
const Error ErrVADGetterNil = Error::New("udpVADGetter is nil");

customErrors::Result<std::shared_ptr<User>> User::New(const ::proto::AttachSpeakerReq& req,
                                                      std::shared_ptr<const configs::Config> cfg,
                                                      logger::Sugared log, udpconnectors::UDPConnectorPtr link,
                                                      std::shared_ptr<udpconnectors::UDPVADGetter> vadGetter,
                                                      bool isAnotherMixhallUser, std::string eventID,
                                                      std::shared_ptr<metrics::EventSeries> series,
                                                      Options options) {
  const int codecValue = req.audiocodec();
  if (!IsKnownCodec(codecValue)) return ErrUnsupportedCodec;
  const Codec codec = static_cast<Codec>(codecValue);
  const CodecInfo info = CodecTable(codec);
  auto encoder = NewCodecEncoder(codec, *cfg);
  if (!encoder.ok()) return encoder.error();

  std::shared_ptr<User> u(new User(codec, info.payloadType, req.mixedtrackssrc(), info.timestampStep));
  u->innerID_ = udpconnectors::NewInnerID();
  u->vad_ = std::make_shared<audioProcessor::VAD>(cfg->VADattempsSetTrue, cfg->VADattempsSetFalse, cfg->VADthreshold);
  u->id_ = req.speakerid();
  u->sfuID_ = req.sfuid();
  u->capiUserID_ = req.userid();
  u->clientName_ = req.clientname();
  u->eventID_ = std::move(eventID);
  u->config_ = std::move(cfg);
  u->series_ = std::move(series);
  u->logger_ = std::move(log);
  u->outputUDPConnector_ = std::move(link);
  u->udpVADGetter_ = std::move(vadGetter);
  u->isAnotherMixhallUser_ = isAnotherMixhallUser;
  u->options_ = options;
  u->encoder_ = std::move(encoder).value();
  u->speechSpeaker_.store(std::make_shared<const Speaker>(Speaker{u->id_, u->capiUserID_}));

  u->SetIsAudioEnabled(req.micstate());
  u->SetIsNoiseSuppressionEnabled(req.noisesuppressionstate());
  if (u->isAnotherMixhallUser_)
    u->series_->IncInterconnectCount();
  else
    u->series_->IncUserInEvent();
  return u;
}

User::~User() { Stop(); }

customErrors::Result<TrackPtr> User::AddTrackWithReplace(const ::proto::AddTrackReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  const bool denoise = clientName_ == ::signalling::SIP_DEVICE ? config_->UseNoiseSuppressionForSIPTerminals
                                                                : isNoiseSuppressionEnabled_.load();
  auto created = Track::New(req, logger_, config_, codec_, vad_, denoise, eventID_, capiUserID_, options_.track);
  if (!created.ok()) return created.error();
  TrackPtr track = std::move(created).value();
  const Slot slot = req.ismaintrack() ? kMain : kAuxiliary;
  if (TrackPtr old = TrackIn(slot)) old->Stop();
  // Refused once a Stop marked the user meanwhile: the track must not outlive the user.
  if (!SetTrack(slot, track)) {
    track->Stop();
    return customErrors::ErrEventDone;
  }
  if (Error err = outputUDPConnector_->AddRemoteWriter(req.ssrctrack(), track)) {
    track->Stop();
    return err;
  }
  return track;
}

customErrors::Result<TrackPtr> User::GetMainTrack() const {
  if (TrackPtr t = MainTrack()) return t;
  return ErrMainTrackNil;
}

customErrors::Result<TrackPtr> User::GetAuxiliaryTrack() const {
  if (TrackPtr t = AuxiliaryTrack()) return t;
  return ErrAuxiliaryTrackNil;
}

TrackPtr User::TrackIn(Slot slot) const {
  if (!(filledSlots_.load(std::memory_order_acquire) & SlotBit(slot))) return nullptr;
  std::shared_lock lock(tracks_[slot].mu);
  return tracks_[slot].track;
}

bool User::SetTrack(Slot slot, TrackPtr track) {
  {
    // SetIsAudioEnabled changes the flag under the main slot's lock too: a switch either lands
    // before the copy below or finds the track in its slot.
    std::unique_lock lock(tracks_[slot].mu);
    // Stop marks the user under every slot's lock before it empties the slots: a track stored
    // before the mark is found and stopped there, one that comes later is refused here.
    if (state_.load() & kStopped) return false;
    if (slot == kMain) {
      track->SetMicEnabled(IsAudioEnabled());
      if (options_.whileStoringMainTrack) options_.whileStoringMainTrack();
    }
    tracks_[slot].track = track;
    filledSlots_.fetch_or(SlotBit(slot), std::memory_order_release);
  }
  track->Done()->OnClose([owner = weak_from_this(), slot, innerID = track->InnerID()] {
    auto u = owner.lock();
    if (!u) return;
    TrackSlot& held = u->tracks_[slot];
    std::unique_lock lock(held.mu);
    if (held.track && held.track->InnerID() == innerID) {
      held.track.reset();
      u->filledSlots_.fetch_and(static_cast<std::uint8_t>(~SlotBit(slot)), std::memory_order_release);
    }
  });
  return true;
}

void User::SetIsAudioEnabled(bool on) {
  std::uint8_t old;
  TrackPtr main;
  {
    // One critical section with SetTrack's copy of the flag (see there), and switches among
    // themselves leave the user's flag and its track's in the same order.
    std::unique_lock lock(tracks_[kMain].mu);
    old = state_.load();
    std::uint8_t next;
    do {
      next = on ? (old | kMicOn) : (old & ~kMicOn);
    } while (!state_.compare_exchange_weak(old, next));
    main = tracks_[kMain].track;
    if (main) main->SetMicEnabled(on);
    // Counted in here, where Stop uncounts: a switch racing the stop never counts after it, so
    // nothing re-creates the gauge once the hub removed the event's series.
    const bool changed = ((old & kMicOn) != 0) != on;
    if (changed && !(old & kStopped)) {
      if (on)
        series_->IncMicOnline();
      else
        series_->DecMicOnline();
    }
  }
  // The flush only drops buffered audio, so it may run outside the lock and after a later switch.
  if (main && !on) main->FlushJitterBuffer();
  if (!on) vad_->SetVadFalse();
}

void User::SetIsNoiseSuppressionEnabled(bool on) {
  isNoiseSuppressionEnabled_.store(on);
  if (TrackPtr t = MainTrack()) t->SetUseRnnoise(on);
}

udpconnectors::VADResult User::VADSelfSpeaker() const {
  auto [voiced, power] = vad_->GetVAD();
  return {id_, capiUserID_, voiced ? power : 0.0};
}

customErrors::Result<udpconnectors::VADResult> User::VADRealSpeaker() {
  if (!isAnotherMixhallUser_) return ErrNotMixhallUser;
  if (!udpVADGetter_) return ErrVADGetterNil;
  auto answer = udpVADGetter_->GetVAD();
  if (!answer.ok()) return customErrors::Wrap(answer.error(), "make vad request");
  lastVADSpeaker_.store(std::make_shared<const udpconnectors::VADResult>(*answer));
  speechSpeaker_.store(std::make_shared<const Speaker>(Speaker{id_, answer->UserID}), std::memory_order_release);
  return answer;
}

Error User::WriteMixedOutput(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  return outputUDPConnector_->WriteRTP(header, payload);
}

void User::Stop() {
  {
    // Marked and uncounted in one critical section, before Done closes: a second Stop (the
    // hub's, racing a replacement or a detach) waits here and returns only once the gauges are
    // uncounted, so the hub's removal of the event's series that follows cannot be undone by
    // this one's late uncount. Both slot locks: SetTrack checks the mark under its slot's lock.
    std::scoped_lock lock(tracks_[kMain].mu, tracks_[kAuxiliary].mu);  // see SetIsAudioEnabled
    const std::uint8_t old = state_.fetch_or(kStopped);
    if (old & kStopped) return;
    if (options_.whileStopping) options_.whileStopping();
    if (isAnotherMixhallUser_)
      series_->DecInterconnectCount();
    else
      series_->DecUserInEvent();
    if (old & kMicOn) series_->DecMicOnline();
  }
  done_->Close();
  // A tick that took the user before it stopped may still be encoding: each encoder orders its
  // own Close against its conversions.
  encoder_->Close();
  if (TrackPtr t = MainTrack()) t->Stop();
  if (TrackPtr t = AuxiliaryTrack()) t->Stop();
}

}  // namespace mixhall
