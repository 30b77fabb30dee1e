// The hub's recording control and the tick's recording steps: the start, stop, pause and
// resume of both recordings, the speech record bound to a mix record, and what each tick hands
// to the recorders.
#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/mixhall/mixhall.h"

namespace mixhall {

using customErrors::Error;

// ---- the tick's recording steps ----

// The recorders' flags are atomics: none of these steps waits for a recording that starts,
// stops or drains meanwhile.
bool MixHall::RecordingPreStep() {
  speechRecorder::Recorder* speech = with_.speechRecorder.get();
  const bool active = speech && speech->IsRecording() && !speech->IsPaused();
  if (active) speech->UpdateRecordTime();
  return active;
}

int MixHall::RecordingDemand(bool speechActive, bool single) {
  const audioRecorder::AudioRecorder* mix = with_.audioRecorder.get();
  return (mix && mix->IsRecording() && !mix->IsPaused() ? 1 : 0) + (speechActive && single ? 1 : 0);
}

void MixHall::RecordingHandOff(bool speechActive, bool single, std::span<const std::uint8_t> opusPayload) {
  if (audioRecorder::AudioRecorder* mix = with_.audioRecorder.get(); mix && mix->IsRecording() && !mix->IsPaused())
    if (Error err = mix->ProcessOpusData(opusPayload)) processOpusLogger_.Error(err.Text());
  if (speechActive) {
    WriteSpeechUserPCMs(single, opusPayload);
    with_.speechRecorder->EndOfTick();
  }
}

void MixHall::WriteSpeechUserPCMs(bool single, std::span<const std::uint8_t> opusFrame) {
  speechRecorder::Recorder& speech = *with_.speechRecorder;
  // Speakers of the tick's audio: a user without audio gets a silence marker unless somebody
  // with its user id (maybe on another device) delivered some. A marker repeated while the user
  // stays silent would change nothing (its segment is closed), so it goes once per silence.
  auto speakerOf = [](const Slot& s) { return s.peerHub ? s.user->SpeechRecorderSpeaker() : s.speaker; };
  auto hashOf = [](const std::string& userID) { return std::hash<std::string>{}(userID); };
  audioSpeakers_.clear();
  audioUserIDHashes_.clear();
  for (std::size_t i : audioSlots_) {
    const Slot& s = slots_[i];
    audioSpeakers_.push_back(speakerOf(s));
    audioUserIDHashes_.push_back(s.peerHub ? hashOf(audioSpeakers_.back()->UserID) : s.userIDHash);
  }
  for (std::size_t i = 0; i < snapshotSize_; ++i) {
    Slot& s = slots_[i];
    if (s.hasMain || s.hasAux) {  // in audioSpeakers_: its own id matches
      s.silence.record = 0;
      continue;
    }
    if (!s.peerHub && !s.hasUserID) continue;
    SpeakerPtr peer;  // a local user's is used in place, without touching its count
    const SpeakerPtr& speaker = s.peerHub ? (peer = s.user->SpeechRecorderSpeaker()) : s.speaker;
    if (s.peerHub && speaker->UserID.empty()) continue;
    const std::size_t hash = s.peerHub ? hashOf(speaker->UserID) : s.userIDHash;
    bool heard = false;
    for (std::size_t k = 0; k < audioSpeakers_.size() && !heard; ++k) {
      const SpeakerPtr& a = audioSpeakers_[k];
      heard = audioUserIDHashes_[k] == hash && (a == speaker || a->UserID == speaker->UserID);
    }
    if (heard) {
      s.silence.record = 0;
    } else {
      speech.WriteSpeakerSilenceOnce(speaker, s.silence);
    }
  }
  auto allowed = [this](std::size_t k) {
    return !(slots_[audioSlots_[k]].peerHub && audioSpeakers_[k]->UserID.empty());
  };
  if (single) {
    // The all-mix holds that speaker alone: it is their frame.
    if (audioSlots_.size() == 1 && allowed(0)) speech.WriteSpeakerOpus(audioSpeakers_[0], opusFrame);
    return;
  }
  speechCandidates_.clear();
  for (std::size_t k = 0; k < audioSlots_.size(); ++k) {
    if (!allowed(k)) continue;
    const Slot& s = slots_[audioSlots_[k]];
    const Frames& f = frames_[s.frames];
    if (s.peerHub && s.hasAux) {
      speechCandidates_.push_back({&f.aux, audioSpeakers_[k], f.aux.vadPower});
    } else if (s.hasMain) {
      speechCandidates_.push_back({&f.main, audioSpeakers_[k], f.main.vadPower});
    }
  }
  const auto keep = static_cast<std::size_t>(std::max(0, config_->SpeechRecord.MaxParallelSpeakers));
  if (speechCandidates_.size() > keep) {
    std::partial_sort(speechCandidates_.begin(), speechCandidates_.begin() + static_cast<std::ptrdiff_t>(keep),
                      speechCandidates_.end(), [](const auto& a, const auto& b) { return a.power > b.power; });
    speechCandidates_.resize(keep);
  }
  for (const SpeechCandidate& c : speechCandidates_) speech.WriteSpeakerPCM(c.speaker, c.pcm->pcm);
}

// ---- recording control ----

// A start that found the hub working may still meet its Stop, which closes Done before it
// stops the recorders. Each recorder's lock orders the start's record against the stop's: the
// stop either found the record and stopped it, or came first, and then the look at Done after
// the start sees it closed and stops the record here.
customErrors::Error MixHall::StartAudioRecord(const StartAudioRecordParams& params) {
  if (!IsWork()) return customErrors::ErrEventDone;
  if (!with_.audioRecorder) return customErrors::Wrap(customErrors::ErrS3NotEnabled, "start audio record");
  if (options_.whileStartingRecord) options_.whileStartingRecord();
  auto started = with_.audioRecorder->Start(
      {params.S3BasePath, params.UserIDsReceiveRecord, params.IsOnCloud, params.Organization});
  if (!started.ok()) return customErrors::Wrap(started.error(), "start audio record");
  const std::uint64_t speech = params.RecordSpeech ? StartBoundSpeechRecord(params.S3BasePath, *started) : 0;
  if (!IsWork()) {
    (void)with_.audioRecorder->Stop();
    if (speech) (void)with_.speechRecorder->StopRecordNumber(speech, {});
    return customErrors::ErrEventDone;
  }
  return {};
}

std::uint64_t MixHall::StartBoundSpeechRecord(const std::string& s3BasePath, const audioRecorder::StartResult& mix) {
  if (!with_.speechRecorder) {
    logger_.Error("failed to start speech record", {{"err", customErrors::ErrS3NotEnabled}});
    return 0;
  }
  speechRecorder::Recorder& speech = *with_.speechRecorder;
  auto logStop = [log = logger_](const Error& err) {
    if (err && !err.Is(customErrors::ErrAudioRecordAlreadyStopped))
      log.Error("failed to stop speech record", {{"err", err}});
  };
  std::lock_guard lock(boundSpeechMutex_);
  // Ended already, by a stop that met this start: a later mix record may have its own by now.
  if (mix.Done->IsClosed()) return 0;
  // The last bound record ends with its mix record, which ended before this one started; the
  // stop that its end posted may not have run yet.
  if (boundSpeechRecord_ != 0) logStop(speech.StopRecordNumber(std::exchange(boundSpeechRecord_, 0), {}));
  auto number = speech.StartNumbered(s3BasePath, mix.ConvertTaskID);
  if (!number.ok()) {
    logger_.Error("failed to start speech record", {{"err", number.error()}});
    return 0;
  }
  boundSpeechRecord_ = *number;
  // The speech record ends with this mix record, and only that speech record: one started on
  // its own later stays. The stop waits for a drain, so it runs on the stops' pool, never on
  // the thread that closes the mix record's signal, and never behind uploads.
  mix.Done->OnClose([weak = std::weak_ptr<speechRecorder::Recorder>(with_.speechRecorder), n = *number, logStop] {
    tools::WorkerPool::Stops().Post([weak, n, logStop] {
      if (auto recorder = weak.lock()) logStop(recorder->StopRecordNumber(n, {}));
    });
  });
  return *number;
}

customErrors::Error MixHall::StopAudioRecord() {
  if (!with_.audioRecorder) return customErrors::ErrAudioRecordAlreadyStopped;
  return with_.audioRecorder->Stop();
}

customErrors::Error MixHall::PauseAudioRecord() {
  if (!with_.audioRecorder) return customErrors::ErrAudioRecordAlreadyStopped;
  if (Error err = with_.audioRecorder->Pause()) return err;
  if (with_.speechRecorder && with_.speechRecorder->IsRecording()) return with_.speechRecorder->Pause();
  return {};
}

customErrors::Error MixHall::ResumeAudioRecord() {
  if (!with_.audioRecorder) return customErrors::ErrAudioRecordAlreadyStarted;
  if (Error err = with_.audioRecorder->Resume()) return err;
  if (with_.speechRecorder && with_.speechRecorder->IsRecording())
    if (Error err = with_.speechRecorder->Resume()) logger_.Error("failed to resume speech record", {{"err", err}});
  return {};
}

customErrors::Error MixHall::PingAudioRecord() {
  if (!with_.audioRecorder || !with_.audioRecorder->IsRecording()) return customErrors::ErrAudioRecordAlreadyStopped;
  // Renewing the watchdog takes no lock of the recorder and never waits.
  logger_.Debug("audio recorder get ping from external service");
  with_.audioRecorder->Ping();
  return {};
}

customErrors::Error MixHall::StartSpeechRecord(const std::string& s3BasePath, const std::string& convertTaskID) {
  if (!IsWork()) return customErrors::ErrEventDone;
  if (!with_.speechRecorder) return customErrors::ErrS3NotEnabled;
  if (options_.whileStartingRecord) options_.whileStartingRecord();
  auto number = with_.speechRecorder->StartNumbered(s3BasePath, convertTaskID);
  if (!number.ok()) return number.error();
  if (!IsWork()) {  // met the hub's Stop: see StartAudioRecord
    (void)with_.speechRecorder->StopRecordNumber(*number, {});
    return customErrors::ErrEventDone;
  }
  return {};
}

customErrors::Error MixHall::StopSpeechRecord() {
  if (!with_.speechRecorder) return customErrors::ErrAudioRecordAlreadyStopped;
  return with_.speechRecorder->StopWithError({});
}

customErrors::Error MixHall::PauseSpeechRecord() {
  if (!with_.speechRecorder) return customErrors::ErrAudioRecordAlreadyStopped;
  return with_.speechRecorder->Pause();
}

customErrors::Error MixHall::ResumeSpeechRecord() {
  if (!with_.speechRecorder) return customErrors::ErrAudioRecordAlreadyStarted;
  return with_.speechRecorder->Resume();
}

}  // namespace mixhall
