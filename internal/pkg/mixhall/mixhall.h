// The hub of one event: every 20 ms it pulls a frame from every track, builds the all-mix
// and every listener's mix-minus-self, encodes the all-mix once per codec that microphone-off
// listeners use, stamps each listener's RTP header and hands the results to the links.
// Threads: one mixing-loop thread per hub, which paces itself; the tick's two per-user
// fan-outs run on the process-wide worker pool; watchdog and metric timers on the process
// timers. Control calls come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/lane_plan.h"
#include "internal/pkg/mixhall/mix.h"
#include "internal/pkg/mixhall/offer_slots.h"
#include "internal/pkg/mixhall/pcm.h"
#include "internal/pkg/mixhall/user.h"
#include "logger/logger.h"
#include "mixhall/mixhall.pb.h"
#include "pkg/tickerworker/ticker.h"
#include "pkg/tools/done.h"
#include "pkg/tools/ssrc_maker.h"
#include "pkg/tools/timers.h"
#include "pkg/tools/worker_pool.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "tools/pkg/grpc/grpcclient/context.h"
#include "tools/pkg/mem/objects_pool.h"
#include "tools/pkg/portgetter/port_getter.h"

#include "internal/pkg/audioRecorder/audio_recorder.h"
#include "internal/pkg/speechRecorder/recorder.h"

// Collaborators the hub is given and passes on; built by their own packages.
namespace grpcclients {
class MediaControllerGrpcClient;
}

namespace mixhall {

// Encode buffers: N = max(160, floor(floor(bitrate / 400) * 1.5)) bytes.
std::size_t EncodeBufferSize(int targetOpusBitrate);

// The encoder of one codec's all-mix, with its encoding of one frame of comfort noise.
class MixAllEncoder {
 public:
  static customErrors::Result<std::unique_ptr<MixAllEncoder>> New(Codec codec, const configs::Config& cfg);
  audioProcessor::Encoder& Encoder() { return *encoder_; }
  std::span<const std::uint8_t> SilenceFrame() const { return silenceFrame_; }
  Codec GetCodec() const { return codec_; }

 private:
  std::unique_ptr<audioProcessor::Encoder> encoder_;
  std::vector<std::uint8_t> silenceFrame_;
  Codec codec_ = ::proto::OPUS;
};

struct MixHallOptions {
  tools::WorkerPool* pool = nullptr;  // the tick's fan-outs; the process's when null
  tools::Timers* timers = nullptr;    // watchdog and latency metric; the process's when null
  // Starts the mixing loop and its ticker. Off, nothing ticks unless ProcessAudioTick is
  // called (tests and benchmarks drive ticks themselves).
  bool startLoop = true;
  UserOptions user;
  // Runs in every attach after the new user counted itself in the event's gauges and before it
  // joins the hub: tests land a Stop exactly there.
  std::function<void()> whileAttaching;
  // Runs in every recording start after it found the hub working and before the recorder
  // starts: tests land a Stop there too.
  std::function<void()> whileStartingRecord;
  // Offers to peer hubs in flight at once on this hub, and the bound that the process's hubs
  // share (the process's own when null).
  int offersInFlight = kOffersInFlightPerHub;
  OfferSlots* processOffers = nullptr;
};

// The argument of StartAudioRecord.
struct StartAudioRecordParams {
  std::string S3BasePath;
  std::vector<std::string> UserIDsReceiveRecord;
  bool IsOnCloud = false;
  std::string Organization;
  bool RecordSpeech = false;  // also start a speech record, bound to this mix record
};

class MixHall : public std::enable_shared_from_this<MixHall> {
 public:
  using Options = MixHallOptions;
  struct Collaborators {
    std::shared_ptr<portgetter::FreePortGetter> portGetter;
    std::shared_ptr<grpcclients::MediaControllerGrpcClient> mediaController;  // relays offers to peer hubs
    std::shared_ptr<audioRecorder::AudioRecorder> audioRecorder;
    std::shared_ptr<speechRecorder::Recorder> speechRecorder;
  };

  static customErrors::Result<std::shared_ptr<MixHall>> NewMixhall(std::string eventID, std::string mixhallID,
                                                                   logger::Sugared log,
                                                                   std::shared_ptr<const configs::Config> cfg,
                                                                   Collaborators with, Options options);
  static customErrors::Result<std::shared_ptr<MixHall>> NewMixhall(std::string eventID, std::string mixhallID,
                                                                   logger::Sugared log,
                                                                   std::shared_ptr<const configs::Config> cfg,
                                                                   Collaborators with) {
    return NewMixhall(std::move(eventID), std::move(mixhallID), std::move(log), std::move(cfg), std::move(with), {});
  }
  // Stops the hub and waits for its threads.
  ~MixHall();
  MixHall(const MixHall&) = delete;
  MixHall& operator=(const MixHall&) = delete;

  // Once: closes Done, the encoders, the links, the users and the recordings, and removes
  // the hub's metric series. Safe from any thread, also from the hub's own.
  void Stop();
  const std::string& ID() const { return mixhallID_; }
  const std::string& EventID() const { return eventID_; }
  bool IsWork() const { return !done_->IsClosed(); }
  tools::DonePtr Done() const { return done_; }
  // A keep-alive ping of the controller: renews the MAX_PING_TIME watchdog. False once stopped.
  bool Ping();

  std::uint64_t GetLatencyMicroSecMetric() const { return latencyMicroSec_.load(); }
  void SetProcessingStartTime() { processingStartTime_ = std::chrono::steady_clock::now(); }
  // Folds the tick that just ended into the smoothed latency: (old + sample) / 2.
  void SetLatencyMetric();

  // Participant operations; each answers "event done" once the hub stopped.
  customErrors::Result<UserPtr> AddUserWithReplace(const ::proto::AttachSpeakerReq& req);
  customErrors::Error DeleteUser(const ::proto::DetachSpeakerReq& req);
  customErrors::Result<UserPtr> GetUser(const std::string& speakerID) const;
  customErrors::Error DeleteAllUsersFromSFU(const ::proto::DeleteAllSpeakersFromSFUReq& req);
  // Gives the local UDP port the SFU is to send to.
  customErrors::Result<int> ConnectSFUDirect(const ::proto::ConnectSFUDirectReq& req);
  // A WebRTC answerer in mode "dch" to the SFU's encoded offer; gives the encoded answer.
  customErrors::Result<std::string> ConnectSFUPC(const ::proto::ConnectSFUPCReq& req);

  // Peer hubs of the same event (interconnect.cpp). This hub offers to each peer in order,
  // through the media controller, stopping at the first failure. The call takes one of the
  // hub's and one of the process's offer slots for its whole run, or fails at once with
  // ErrTooManyOffers; it ends with ctx or with the hub's stop.
  customErrors::Error RequestConnectAnotherMixhalls(const grpcclient::Context& ctx,
                                                    const ::proto::RequestConnectAnotherMixhallsReq& req);
  // Answers a peer hub's relayed offer; gives the encoded answer.
  customErrors::Result<std::string> AnswerConnectAnotherMixhallPC(const ::proto::ConnectAnotherMixhallReq& req);
  // The loudest voice-active speaker; withRemote also asks every peer hub (one hop only).
  // Answers on a stopped hub too.
  udpconnectors::VADResult GetActiveVAD(bool withRemote);

  // Recording control; the recorders' errors come back unchanged unless said otherwise.
  // "start audio record: <cause>" when the mix record cannot start; a speech record that
  // cannot start with it is only logged. Both starts answer "event done" once the hub
  // stopped, also when the stop came while they started (the record is stopped again then).
  customErrors::Error StartAudioRecord(const StartAudioRecordParams& params);
  customErrors::Error StopAudioRecord();
  customErrors::Error PauseAudioRecord();
  // A failure of the speech record's resume is only logged.
  customErrors::Error ResumeAudioRecord();
  // Renews the mix record's keep-alive watchdog; "audio record already stopped" without one.
  customErrors::Error PingAudioRecord();
  customErrors::Error StartSpeechRecord(const std::string& s3BasePath, const std::string& convertTaskID);
  customErrors::Error StopSpeechRecord();
  customErrors::Error PauseSpeechRecord();
  customErrors::Error ResumeSpeechRecord();

  // One tick. Only the mixing loop calls it, so ticks never overlap; tests and benchmarks
  // that run without the loop call it themselves, one at a time.
  void ProcessAudioTick();

  udpconnectors::UDPConnManager& Links() { return *udpConnectorsManager_; }
  tools::SSRCMaker& SSRCs() { return ssrcMaker_; }
  std::size_t UserCount() const;

 private:
  // One user's part of a tick; reused from tick to tick so a warm hub allocates nothing.
  // Kept small and contiguous: most users are listeners, and the tick walks them all.
  struct Slot {
    UserPtr user;
    Codec codec = ::proto::OPUS;  // the user's, fixed for its life
    std::size_t link = 0;         // ordinal of the user's SfuID in linkOrdinals_
    bool peerHub = false;         // fixed for its life
    bool inAllMix = true;         // has a speaker id; fixed for its life
    SpeakerPtr speaker;           // a local user's speech identity, fixed for its life
    // A local user's speaker's UserID: not empty, and its hash, so the tick's match of user
    // ids reads no speaker.
    bool hasUserID = false;
    std::size_t userIDHash = 0;
    // Read once per tick, so the all-mix count, the split and the send agree even while the
    // user flips its microphone.
    bool hasTrack = false;
    bool ownMix = false;  // with audio present: microphone on or an auxiliary track
    bool hasMain = false;
    bool hasAux = false;
    std::size_t frames = 0;  // its Frames in frames_ when hasMain or hasAux
    // The speech record's last silence marker for this user; cleared whenever audio of its user
    // id was present, and with the snapshot, so a marker is left out only while it changes nothing.
    speechRecorder::SilenceMark silence;
  };
  // The audio one user delivered in a tick.
  struct Frames {
    PCM main;
    PCM aux;
  };
  // The chunk-bound headers of one codec for one link; filled on the calling thread only.
  struct ChunkGroup {
    std::string link;                  // the link key, copied once per snapshot
    std::vector<rtp::Header> headers;  // cleared each tick, its capacity kept
  };

  MixHall(std::string eventID, std::string mixhallID, logger::Sugared log, std::shared_ptr<const configs::Config> cfg,
          Collaborators with, Options options);
  void Start();
  void RunLoop();
  // Every user of the hub is made here, so each is linearisable with Stop: it joins before Stop
  // stops the users, or is refused ("event done") and uncounted before Stop removes the series.
  customErrors::Result<UserPtr> attachUser(const ::proto::AttachSpeakerReq& req, udpconnectors::UDPConnectorPtr link,
                                           std::shared_ptr<udpconnectors::UDPVADGetter> vadGetter);
  customErrors::Error addUser(UserPtr user);
  // Peer hubs (interconnect.cpp).
  customErrors::Result<UserPtr> addUserWithUDPConnectorVAD(const ::proto::AttachSpeakerReq& req,
                                                           std::shared_ptr<udpconnectors::UDPConnectorVAD> link);
  customErrors::Error addUserWithTrackForMixhalls(const std::string& peerID,
                                                  std::shared_ptr<udpconnectors::UDPConnectorVAD> link);
  void addUDPConnectorWithVAD(udpconnectors::UDPConnectorVAD& link);
  void StopOnce();
  void WatchUser(const UserPtr& user);
  // The speech record bound to a mix record that just started; its number, 0 when none started.
  std::uint64_t StartBoundSpeechRecord(const std::string& s3BasePath, const audioRecorder::StartResult& mix);

  // Steps of a tick.
  bool RecordingPreStep();
  int RecordingDemand(bool speechActive, bool single);
  void RecordingHandOff(bool speechActive, bool single, std::span<const std::uint8_t> opusPayload);
  // The speech record's frames of this tick: silence markers for users without audio, then
  // the Opus all-mix of a single speaker or the PCM of the loudest few.
  void WriteSpeechUserPCMs(bool single, std::span<const std::uint8_t> opusFrame);
  std::size_t TakeSnapshot(std::array<int, kCodecCount>& micOff);
  void ReleaseSnapshotIfStale();
  void PullUserPCM(Slot& slot, Frames& frames);
  // Every user with a track pulls its frame: in shares of pullPlan_, the caller's first.
  void PullFrames();
  void EncodeAllMixes(const std::array<int, kCodecCount>& need);
  // The own mixes go to the workers' lanes (sendPlan_) while this thread encodes the all-mix,
  // stamps the chunk headers and flushes the chunks, which need only the all-mix, then hands
  // the frames to the recordings.
  void SendToListeners(std::size_t n, bool audioPresent, const std::array<int, kCodecCount>& need, bool speechActive,
                       bool single);
  // The own mixes of lane `lane` of `lanes`; the wall time they took.
  double SendOwnMixes(std::size_t lane, std::size_t lanes);
  // A listener's own mix-minus-self (with audio present: microphone on or an auxiliary
  // track, so every peer hub); any worker.
  void SendOwnMix(std::size_t index);
  // A listener's header on its codec's all-mix, into its chunk group; the calling thread only.
  void StampAllMixHeader(std::size_t index, bool audioPresent);
  void FlushChunks();

  // Given at construction.
  const std::string mixhallID_;
  const std::string eventID_;
  logger::Sugared logger_;
  std::shared_ptr<const configs::Config> config_;
  Collaborators with_;
  Options options_;
  tools::WorkerPool& pool_;
  tools::Timers& timers_;

  // Owned.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, UserPtr> users_;  // guarded by mutex_
  // Shared by attachUser, taken once by Stop to wait for the attaches under way.
  std::shared_mutex attachMutex_;
  // Bumped under mutex_ on every change of users_, so the tick can keep its snapshot.
  std::atomic<std::uint64_t> usersVersion_{0};
  tools::SSRCMaker ssrcMaker_;
  tools::DonePtr done_ = tools::MakeDone();
  std::once_flag stopOnce_;
  std::unique_ptr<udpconnectors::UDPConnManager> udpConnectorsManager_;
  std::array<std::unique_ptr<MixAllEncoder>, kCodecCount> allEncoders_;  // Opus, G.722, PCMU, PCMA
  mem::ObjectsPool<mem::Bytes>* encodePool_ = nullptr;                   // process-wide
  // Ticks owed while the loop is busy: up to 200 s of them run back to back, none dropped.
  static constexpr std::size_t kTickQueueCapacity = 10000;
  // Orders the starts of speech records bound to mix records. boundSpeechRecord_: the number
  // of the last one, which ends with its mix record.
  std::mutex boundSpeechMutex_;
  std::uint64_t boundSpeechRecord_ = 0;  // guarded by boundSpeechMutex_
  OfferSlots offers_;            // this hub's offers to peer hubs in flight
  OfferSlots& processOffers_;   // the process's, shared with the other hubs
  // Cancelled by Stop: the media controller's calls of the offers under way end with it.
  grpcclient::Context stopping_;
  std::mutex timersMutex_;      // orders Ping, Start and Stop on the two timers below
  tools::Timer pingWatchdog_;   // guarded by timersMutex_
  tools::Timer latencyTimer_;   // guarded by timersMutex_
  std::thread loopThread_;

  std::atomic<std::uint64_t> latencyMicroSec_{0};
  // The event's gauges and latency, shared with the users; released by Stop.
  std::shared_ptr<metrics::EventSeries> series_;
  std::chrono::steady_clock::time_point processingStartTime_ = std::chrono::steady_clock::now();

  // State of the tick in progress; touched only by the mixing loop and its fan-outs.
  // The first snapshotSize_ slots hold the users as of snapshotVersion_; they are kept from
  // tick to tick while the set of users stays the same, and let go once it changed.
  std::vector<Slot> slots_;
  std::size_t snapshotSize_ = 0;
  std::uint64_t snapshotVersion_ = 0;
  std::vector<std::size_t> pullSlots_;         // slots whose user has a track
  std::vector<Frames> frames_;                 // frames_[k]: what pullSlots_[k] delivered
  std::vector<std::size_t> audioSlots_;        // slots that delivered audio, in slot order
  std::vector<std::size_t> ownMixSlots_;       // slots sent an individual mix this tick
  std::vector<std::size_t> chunkSlots_;        // the other slots
  // The fan-outs' splits over the pool, kept while their items stay the same; the lanes of this
  // hub start at firstWorker_, so hubs spread over the workers.
  const std::size_t firstWorker_;
  LanePlan pullPlan_;
  LanePlan sendPlan_;
  // Wall time of each share of the fan-out under way: written by the share's thread, read by
  // the loop once RunLanes returned, which is after every share was counted done.
  std::vector<double> shareUs_;
  std::vector<const float*> allMixSources_;
  Frame allMix_{};
  std::array<mem::Bytes, kCodecCount> encoded_;           // pooled buffers of this tick
  std::array<std::span<const std::uint8_t>, kCodecCount> payloads_;
  // The speech frames' candidates of this tick (reused): frame, speaker, voice power.
  struct SpeechCandidate {
    const PCM* pcm = nullptr;
    SpeakerPtr speaker;
    double power = 0;
  };
  std::vector<SpeechCandidate> speechCandidates_;
  std::vector<SpeakerPtr> audioSpeakers_;  // the speakers of audioSlots_, this tick
  std::vector<std::size_t> audioUserIDHashes_;  // of their UserIDs
  logger::Sugared processOpusLogger_;      // "AudioRecorder.ProcessOpusData" under the hub's
  // Made with the snapshot: the links its users are on, and groups_[codec * links + link].
  std::unordered_map<std::string_view, std::size_t> linkOrdinals_;
  std::vector<ChunkGroup> groups_;
};

using MixHallPtr = std::shared_ptr<MixHall>;

}  // namespace mixhall
