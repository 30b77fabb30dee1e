#include "internal/pkg/mixhall/mixhall.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "tools/pkg/trace/trace.h"

namespace mixhall {

using customErrors::Error;

namespace {

constexpr std::int64_t kTickPeriodMs = 20;
// First guesses of what one item of a fan-out costs, until the ticks measured it: a frame pull
// (jitter buffer and decode) and an own mix (mix and Opus encode).
constexpr double kPullCostUs = 50;
constexpr double kOwnMixCostUs = 300;
// What a share of each fan-out should cost. The pulls come before every listener's packet, and a
// fan-out adds the workers' wake-up and its spread to that path: they stay on the loop's thread
// until they would take it about a millisecond. An own mix is worth a lane of its own.
constexpr double kPullShareUs = 1000;
constexpr double kOwnMixShareUs = 250;
// The loop's sleeps end within this of their beat; the default 50 us of slack would show in
// every listener's cadence.
constexpr int kLoopTimerSlackNs = 1000;

// Hubs take turns at the pool's first worker of their lanes.
std::size_t NextFirstWorker() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

double MicrosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Process-wide encode buffers, one pool per buffer size: hubs built from different settings
// must not get buffers sized for another bitrate. Pools live as long as the process.
mem::ObjectsPool<mem::Bytes>& EncodePool(std::size_t bufferSize) {
  static std::mutex mu;
  static std::map<std::size_t, std::unique_ptr<mem::ObjectsPool<mem::Bytes>>> pools;
  std::lock_guard lock(mu);
  auto& pool = pools[bufferSize];
  if (!pool) pool = std::make_unique<mem::ObjectsPool<mem::Bytes>>(mem::ByteBufferParams(bufferSize));
  return *pool;
}

// A pooled buffer for the length of one scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(mem::ObjectsPool<mem::Bytes>& pool) : pool_(pool), bytes_(pool.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(bytes_)); }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  mem::ObjectsPool<mem::Bytes>& pool_;
  mem::Bytes bytes_;
};

// Encodes into buf and gives the written bytes, no copy.
customErrors::Result<std::span<const std::uint8_t>> EncodeFrame(audioProcessor::Encoder& encoder,
                                                                std::span<const float> samples,
                                                                std::span<std::uint8_t> buf) {
  auto n = encoder.EncodeFloat32(samples, buf);
  if (!n.ok()) return n.error();
  return std::span<const std::uint8_t>(buf.data(), *n);
}

}  // namespace

std::size_t EncodeBufferSize(int targetOpusBitrate) {
  const int perFrame = targetOpusBitrate / 400;
  const auto n = static_cast<std::size_t>(static_cast<double>(perFrame) * 1.5);
  return std::max<std::size_t>(160, perFrame > 0 ? n : 0);
}

customErrors::Result<std::unique_ptr<MixAllEncoder>> MixAllEncoder::New(Codec codec, const configs::Config& cfg) {
  auto encoder = NewCodecEncoder(codec, cfg);
  if (!encoder.ok()) return encoder.error();
  auto m = std::make_unique<MixAllEncoder>();
  m->codec_ = codec;
  m->encoder_ = std::move(encoder).value();
  std::vector<std::uint8_t> buf(EncodeBufferSize(cfg.TargetOutputBitrate));
  Frame noise;
  MixAndNormalizeAudio({}, noise);
  auto silence = EncodeFrame(*m->encoder_, noise, buf);
  if (!silence.ok()) return silence.error();
  m->silenceFrame_.assign(silence->begin(), silence->end());
  return m;
}

MixHall::MixHall(std::string eventID, std::string mixhallID, logger::Sugared log,
                 std::shared_ptr<const configs::Config> cfg, Collaborators with, Options options)
    : mixhallID_(std::move(mixhallID)),
      eventID_(std::move(eventID)),
      logger_(std::move(log)),
      config_(std::move(cfg)),
      with_(std::move(with)),
      options_(options),
      pool_(options.pool ? *options.pool : tools::WorkerPool::Default()),
      timers_(options.timers ? *options.timers : tools::Timers::Default()),
      offers_(options.offersInFlight),
      processOffers_(options.processOffers ? *options.processOffers : OfferSlots::Process()),
      series_(std::make_shared<metrics::EventSeries>(eventID_, config_->Organization)),
      firstWorker_(NextFirstWorker() % pool_.Size()),
      pullPlan_(kPullCostUs, pool_.Size() + 1, kPullShareUs),  // the caller has a share too
      sendPlan_(kOwnMixCostUs, pool_.Size(), kOwnMixShareUs),  // the caller has the all-mix
      shareUs_(pool_.Size() + 1),
      processOpusLogger_(logger_.Named("AudioRecorder.ProcessOpusData")) {}

customErrors::Result<std::shared_ptr<MixHall>> MixHall::NewMixhall(std::string eventID, std::string mixhallID,
                                                                   logger::Sugared log,
                                                                   std::shared_ptr<const configs::Config> cfg,
                                                                   Collaborators with, Options options) {
  std::shared_ptr<MixHall> hub(
      new MixHall(std::move(eventID), std::move(mixhallID), std::move(log), std::move(cfg), std::move(with), options));
  const configs::Config& c = *hub->config_;
  hub->encodePool_ = &EncodePool(EncodeBufferSize(c.TargetOutputBitrate));
  hub->udpConnectorsManager_ = std::make_unique<udpconnectors::UDPConnManager>(
      hub->logger_, c.MTUNetworkByte, c.MinInternalUDPPort, c.MaxInternalUDPPort, hub->with_.portGetter,
      hub->eventID_);
  hub->SetProcessingStartTime();
  const Codec order[kCodecCount] = {::proto::OPUS, ::proto::G722, ::proto::G711_PCMU, ::proto::G711_PCMA};
  for (int i = 0; i < kCodecCount; ++i) {
    auto enc = MixAllEncoder::New(order[i], c);
    if (!enc.ok()) return enc.error();
    hub->allEncoders_[i] = std::move(enc).value();
  }
  {
    // Stopping takes a while (links join their readers): it goes to the pool, never on the
    // timers' thread, and never while a Stop elsewhere waits for this callback.
    std::lock_guard lock(hub->timersMutex_);
    hub->pingWatchdog_ = hub->timers_.After(std::chrono::milliseconds(c.MaxPingTime), [weak = hub->weak_from_this()] {
      auto h = weak.lock();
      if (!h) return;
      h->logger_.Error("Exit event by ping!");
      trace::EventFailure("hub", fmt::format("event {}: no keep-alive within {} ms, stopping", h->eventID_,
                                             h->config_->MaxPingTime));
      h->pool_.Post([weak] {
        if (auto self = weak.lock()) self->Stop();
      });
    });
  }
  trace::Event("hub", fmt::format("event {}: hub {} started", hub->eventID_, hub->mixhallID_));
  if (options.startLoop) hub->Start();
  return hub;
}

MixHall::~MixHall() {
  Stop();
  if (loopThread_.joinable()) {
    if (loopThread_.get_id() == std::this_thread::get_id())
      loopThread_.detach();
    else
      loopThread_.join();
  }
}

bool MixHall::Ping() {
  std::lock_guard lock(timersMutex_);
  if (!IsWork()) return false;
  return pingWatchdog_.Reset();
}

void MixHall::SetLatencyMetric() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                             processingStartTime_);
  const std::uint64_t sample = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  latencyMicroSec_.store((latencyMicroSec_.load() + sample) >> 1);
}

void MixHall::Start() {
  {
    // The watchdog may already have stopped the hub; then nothing is started.
    std::lock_guard lock(timersMutex_);
    if (!IsWork()) return;
    latencyTimer_ = timers_.Every(std::chrono::seconds(1), [this] {
      series_->SetAudioProcessingLatency(latencyMicroSec_.load());
    });
  }
  loopThread_ = std::thread([this] { RunLoop(); });
  // Named so per-thread CPU in /proc tells the hubs' threads from the pool's.
  pthread_setname_np(loopThread_.native_handle(), "hub-loop");
}

void MixHall::RunLoop() {
  // The loop paces itself: one wake-up per tick, no ticker thread and no hand-off between them.
  // Its beats fall where the other hubs' leave the most room, so the hubs' ticks do not meet
  // on the same cores by chance.
  (void)prctl(PR_SET_TIMERSLACK, kLoopTimerSlackNs);
  const tickerworker::BeatPhases::Held phase(tickerworker::BeatPhases::Process());
  tickerworker::LoopTicker ticker(kTickPeriodMs, kTickQueueCapacity, logger_.Named("mixhallMain"),
                                  tickerworker::SystemLoopClock(), phase.Phase());
  const char* fault = nullptr;
  std::string what;
  while (!fault && ticker.Next(*done_)) {
    SetProcessingStartTime();
    try {
      ProcessAudioTick();
      SetLatencyMetric();
    } catch (const std::exception& e) {
      what = e.what();
      fault = what.c_str();
    } catch (...) {
      fault = "unknown fault";
    }
  }
  logger_.Info("mixhal exit!");
  if (fault) {
    logger_.Errorf("panic in mixing loop: {} \n {}", fault, logger::StackTrace());
    trace::EventFailure("hub", fmt::format("event {}: panic in mixing loop: {}", eventID_, fault));
    Stop();
  }
}

void MixHall::Stop() {
  // Held to the end: Done's callbacks run in here and may drop the last other reference (the
  // hub registry does), and the destructor must not run, and wait for this very call, inside
  // it. Empty only when the destructor itself stops the hub.
  const std::shared_ptr<MixHall> keep = weak_from_this().lock();
  // A second caller waits until the first has finished, so nobody tears the hub down under it.
  std::call_once(stopOnce_, [this] { StopOnce(); });
}

void MixHall::StopOnce() {
  done_->Close();  // also ends the loop's sleep for its next beat
  {
    std::lock_guard lock(timersMutex_);
    pingWatchdog_.Cancel();
    latencyTimer_.Cancel();
  }
  for (int i : {0, 1, 3, 2})  // Opus, G.722, PCMA, PCMU; absent when construction failed
    if (allEncoders_[i]) (void)allEncoders_[i]->Encoder().Close();
  stopping_.Cancel();
  if (udpConnectorsManager_) udpConnectorsManager_->Stop();
  {
    std::shared_lock lock(mutex_);
    for (auto& [id, user] : users_) user->Stop();
  }
  { std::unique_lock attachesDone(attachMutex_); }  // see attachUser
  if (with_.audioRecorder) (void)with_.audioRecorder->Stop();
  if (with_.speechRecorder) (void)with_.speechRecorder->StopWithError({});
  // After the latency loop's end and the users' stops, so no update follows the release.
  series_->Release();
  trace::Event("hub", fmt::format("event {}: hub {} stopped", eventID_, mixhallID_));
}

std::size_t MixHall::UserCount() const {
  std::shared_lock lock(mutex_);
  return users_.size();
}

// ---- participant operations ----

customErrors::Result<UserPtr> MixHall::AddUserWithReplace(const ::proto::AttachSpeakerReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  auto link = udpConnectorsManager_->GetUDPConnector(req.sfuid());
  if (!link.ok()) return link.error();
  return attachUser(req, *link, nullptr);
}

customErrors::Result<UserPtr> MixHall::attachUser(const ::proto::AttachSpeakerReq& req,
                                                  udpconnectors::UDPConnectorPtr link,
                                                  std::shared_ptr<udpconnectors::UDPVADGetter> vadGetter) {
  // Held from the check to the end: the new user counts itself in the event's gauges, and Stop
  // waits for the attaches that passed the check (their users stopped and uncounted by then)
  // before it removes the series.
  std::shared_lock attaching(attachMutex_);
  if (!IsWork()) return customErrors::ErrEventDone;
  auto user = User::New(req, config_, logger_.Named(req.speakerid()), std::move(link), std::move(vadGetter),
                        req.isspeakeranothermixhall(), eventID_, series_, options_.user);
  if (!user.ok()) return user.error();
  if (options_.whileAttaching) options_.whileAttaching();
  if (Error err = addUser(*user)) return err;
  return user;
}

Error MixHall::addUser(UserPtr user) {
  std::unique_lock lock(mutex_);
  // The hub's Stop stops the users it finds under the lock; one added after that would live on.
  if (!IsWork()) {
    lock.unlock();
    user->Stop();
    return customErrors::ErrEventDone;
  }
  auto it = users_.find(user->ID());
  if (it != users_.end()) it->second->Stop();
  users_[user->ID()] = user;
  usersVersion_.fetch_add(1, std::memory_order_relaxed);
  WatchUser(user);
  return {};
}

void MixHall::WatchUser(const UserPtr& user) {
  // The removal takes the write lock, so it runs on the pool: a user may be stopped while
  // this hub's lock is held (replacement, the hub's Stop).
  user->Done()->OnClose([hub = weak_from_this(), id = user->ID(), inner = user->InnerID(), &pool = pool_] {
    pool.Post([hub, id, inner] {
      auto self = hub.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex_);
      auto it = self->users_.find(id);
      if (it != self->users_.end() && it->second->InnerID() == inner) {
        self->users_.erase(it);
        self->usersVersion_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  });
}

Error MixHall::DeleteUser(const ::proto::DetachSpeakerReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  std::shared_lock lock(mutex_);
  auto it = users_.find(req.speakerid());
  if (it == users_.end()) return customErrors::ErrUserNotExist;
  it->second->Stop();
  return {};
}

customErrors::Result<UserPtr> MixHall::GetUser(const std::string& speakerID) const {
  if (!IsWork()) return customErrors::ErrEventDone;
  std::shared_lock lock(mutex_);
  auto it = users_.find(speakerID);
  if (it == users_.end()) return customErrors::ErrUserNotExist;
  return it->second;
}

Error MixHall::DeleteAllUsersFromSFU(const ::proto::DeleteAllSpeakersFromSFUReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  std::shared_lock lock(mutex_);
  for (auto& [id, user] : users_)
    if (user->SfuID() == req.sfuid()) user->Stop();
  return {};
}

customErrors::Result<int> MixHall::ConnectSFUDirect(const ::proto::ConnectSFUDirectReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  auto added = udpConnectorsManager_->AddUdpConnectorAnswererDirect(req.sfuid(), req.sfuudpaddress());
  if (!added.ok()) return added.error();
  return added->port;
}

// ---- the tick ----

std::size_t MixHall::TakeSnapshot(std::array<int, kCodecCount>& micOff) {
  std::shared_lock lock(mutex_);
  const std::uint64_t version = usersVersion_.load(std::memory_order_relaxed);
  if (version != snapshotVersion_) {
    const std::size_t n = users_.size();
    if (slots_.size() < n) slots_.resize(n);
    linkOrdinals_.clear();
    std::size_t i = 0;
    for (auto& [id, user] : users_) {
      Slot& s = slots_[i++];
      s.user = user;
      s.codec = user->AudioCodec();
      s.peerHub = user->IsAnotherMixhallUser();
      s.inAllMix = !user->ID().empty();
      // A peer hub's changes with its last answered speaker: read at each use instead.
      s.speaker = s.peerHub ? nullptr : user->SpeechRecorderSpeaker();
      s.hasUserID = s.speaker && !s.speaker->UserID.empty();
      s.userIDHash = s.speaker ? std::hash<std::string>{}(s.speaker->UserID) : 0;
      s.silence = {};  // the slot may hold another user now
      s.link = linkOrdinals_.try_emplace(user->SfuID(), linkOrdinals_.size()).first->second;
    }
    for (; i < snapshotSize_; ++i) slots_[i].user.reset(), slots_[i].speaker.reset(), slots_[i].silence = {};
    // One chunk group per codec and link, in codec order, so the flush needs no lookups.
    groups_.assign(kCodecCount * linkOrdinals_.size(), {});
    for (auto& [link, ordinal] : linkOrdinals_)
      for (int c = 0; c < kCodecCount; ++c) groups_[c * linkOrdinals_.size() + ordinal].link = link;
    snapshotSize_ = n;
    snapshotVersion_ = version;
  }
  for (std::size_t i = 0; i < snapshotSize_; ++i) {
    Slot& s = slots_[i];
    const User& user = *s.user;
    const bool mic = user.IsAudioEnabled();
    s.hasTrack = user.HasAnyTrack();
    s.ownMix = mic || user.HasAuxiliaryTrack();
    s.hasMain = s.hasAux = false;
    if (!mic) ++micOff[s.codec];
  }
  return snapshotSize_;
}

void MixHall::ReleaseSnapshotIfStale() {
  // A user that left is not kept alive past the tick that noticed.
  if (usersVersion_.load(std::memory_order_relaxed) == snapshotVersion_) return;
  for (std::size_t i = 0; i < snapshotSize_; ++i) slots_[i].user.reset(), slots_[i].speaker.reset(), slots_[i].silence = {};
  snapshotSize_ = 0;
  linkOrdinals_.clear();  // its keys were the users' strings
}

void MixHall::PullUserPCM(Slot& slot, Frames& frames) {
  const User& user = *slot.user;
  if (TrackPtr main = user.MainTrack()) slot.hasMain = main->GetPcmData(frames.main).ok();
  if (TrackPtr aux = user.AuxiliaryTrack()) slot.hasAux = aux->GetPcmData(frames.aux).ok();
}

void MixHall::EncodeAllMixes(const std::array<int, kCodecCount>& need) {
  allMixSources_.clear();
  for (std::size_t i : audioSlots_) {
    const Slot& s = slots_[i];
    if (!s.inAllMix) continue;
    if (s.hasMain) allMixSources_.push_back(frames_[s.frames].main.pcm.data());
    if (s.hasAux) allMixSources_.push_back(frames_[s.frames].aux.pcm.data());
  }
  MixAndNormalizeAudio(allMixSources_, allMix_);
  for (int c = 0; c < kCodecCount; ++c) {
    payloads_[c] = {};
    if (need[c] <= 0) continue;
    encoded_[c] = encodePool_->Get();
    auto out = EncodeFrame(allEncoders_[c]->Encoder(), allMix_, encoded_[c]);
    if (!out.ok()) {
      logger_.Error(out.error().Text());
      continue;
    }
    payloads_[c] = *out;
  }
}

void MixHall::ProcessAudioTick() {
  const bool speechActive = RecordingPreStep();

  std::array<int, kCodecCount> need{};
  const std::size_t n = TakeSnapshot(need);
  // Give the pooled buffers back and let go of departed users however the tick ends.
  struct TickEnd {
    MixHall& hub;
    ~TickEnd() {
      for (auto& buf : hub.encoded_)
        if (!buf.empty()) hub.encodePool_->Put(std::move(buf)), buf = {};
      hub.ReleaseSnapshotIfStale();
    }
  } tickEnd{*this};

  // Only users with a track have audio to pull; each pull (jitter buffer, decode, denoise) is
  // worth a task of its own.
  pullSlots_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    if (s.hasTrack) {
      s.frames = pullSlots_.size();
      pullSlots_.push_back(i);
    }
  }
  if (frames_.size() < pullSlots_.size()) frames_.resize(pullSlots_.size());
  PullFrames();

  audioSlots_.clear();
  bool localAuxiliary = false;
  for (std::size_t i : pullSlots_) {
    const Slot& s = slots_[i];
    if (!s.hasMain && !s.hasAux) continue;
    audioSlots_.push_back(i);
    localAuxiliary = localAuxiliary || (s.hasAux && !s.peerHub);
  }
  const bool audioPresent = !audioSlots_.empty();
  const bool single = audioSlots_.size() == 1 && !localAuxiliary;
  need[::proto::OPUS] += RecordingDemand(speechActive, single);

  if (!audioPresent)
    for (int c = 0; c < kCodecCount; ++c) payloads_[c] = allEncoders_[c]->SilenceFrame();
  SendToListeners(n, audioPresent, need, speechActive, single);
}

void MixHall::PullFrames() {
  const std::size_t n = pullSlots_.size();
  if (n == 0) return;
  const std::size_t shares = pullPlan_.Shares(pullSlots_);
  // Share j pulls items j, j + shares, ...: share 0 on this thread, share j on lane j - 1.
  auto pullShare = [this, n, shares](std::size_t share) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = share; k < n; k += shares) PullUserPCM(slots_[pullSlots_[k]], frames_[k]);
    shareUs_[share] = MicrosSince(t0);
  };
  pool_.RunLanes(
      shares - 1, firstWorker_, [&](std::size_t lane) { pullShare(lane + 1); }, [&] { pullShare(0); });
  double us = 0;
  for (std::size_t j = 0; j < shares; ++j) us += shareUs_[j];
  pullPlan_.Measured(us, n);
}

double MixHall::SendOwnMixes(std::size_t lane, std::size_t lanes) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t k = lane; k < ownMixSlots_.size(); k += lanes) SendOwnMix(ownMixSlots_[k]);
  return MicrosSince(t0);
}

void MixHall::SendToListeners(std::size_t n, bool audioPresent, const std::array<int, kCodecCount>& need,
                              bool speechActive, bool single) {
  ownMixSlots_.clear();
  chunkSlots_.clear();
  for (std::size_t i = 0; i < n; ++i) (audioPresent && slots_[i].ownMix ? ownMixSlots_ : chunkSlots_).push_back(i);
  for (ChunkGroup& g : groups_) g.headers.clear();
  const std::size_t own = ownMixSlots_.size();
  // Own mixes cheaper in all than a wake-up is worth (few of them, G.7xx) follow on this thread.
  const std::size_t planned = own > 0 ? sendPlan_.Shares(ownMixSlots_) : 0;
  const std::size_t lanes = own > 0 && !sendPlan_.Cheap() ? planned : 0;
  // This thread's part needs only the all-mix: the chunks of every microphone-off listener leave
  // while the lanes encode the own mixes, and the all-mix encoders and the listeners' send
  // state stay in this thread's cache from tick to tick.
  auto callerPart = [&] {
    if (audioPresent) EncodeAllMixes(need);
    for (std::size_t i : chunkSlots_) StampAllMixHeader(i, audioPresent);
    FlushChunks();
    RecordingHandOff(speechActive, single, payloads_[::proto::OPUS]);
    if (own > 0 && lanes == 0) shareUs_[0] = SendOwnMixes(0, 1);
  };
  pool_.RunLanes(
      lanes, firstWorker_, [&](std::size_t lane) { shareUs_[lane] = SendOwnMixes(lane, lanes); }, callerPart);
  if (own == 0) return;
  double us = 0;
  for (std::size_t l = 0; l < std::max<std::size_t>(lanes, 1); ++l) us += shareUs_[l];
  sendPlan_.Measured(us, own);
}

void MixHall::StampAllMixHeader(std::size_t index, bool audioPresent) {
  const Slot& slot = slots_[index];
  User& user = *slot.user;
  std::vector<rtp::Header>& headers = groups_[slot.codec * linkOrdinals_.size() + slot.link].headers;
  std::lock_guard lock(user.SendMutex());
  SendState& send = user.Send();
  // In silence an Opus listener gets only the periodic keepalive; the others their codec's
  // silence frame every tick.
  if (audioPresent || slot.codec != ::proto::OPUS) {
    headers.push_back(send.CountedHeader());
  } else {
    rtp::Header keepalive;
    if (send.KeepaliveCheck(keepalive)) headers.push_back(std::move(keepalive));
  }
  send.AdvanceTimestamp();
}

void MixHall::SendOwnMix(std::size_t index) {
  const Slot& slot = slots_[index];
  User& user = *slot.user;
  std::lock_guard lock(user.SendMutex());
  SendState& send = user.Send();
  thread_local std::vector<const float*> sources;
  sources.clear();
  for (std::size_t i : audioSlots_) {
    if (i == index) continue;
    const Slot& s = slots_[i];
    if (slot.peerHub && s.peerHub) continue;  // never relay one peer hub to another
    if (s.hasMain) sources.push_back(frames_[s.frames].main.pcm.data());
    if (s.hasAux) sources.push_back(frames_[s.frames].aux.pcm.data());
  }
  if (slot.codec != ::proto::OPUS || !sources.empty()) {
    Frame mix;
    MixAndNormalizeAudio(sources, mix);
    PooledBuffer buf(*encodePool_);
    auto encoded = EncodeFrame(user.OwnEncoder(), mix, buf.span());
    if (!encoded.ok()) {
      logger_.Error(encoded.error().Text());
    } else {
      (void)user.WriteMixedOutput(send.CountedHeader(), *encoded);
    }
  } else {
    rtp::Header keepalive;
    if (send.KeepaliveCheck(keepalive))
      (void)user.WriteMixedOutput(keepalive, allEncoders_[::proto::OPUS]->SilenceFrame());
  }
  send.AdvanceTimestamp();
}

void MixHall::FlushChunks() {
  const std::size_t links = linkOrdinals_.size();
  for (int c = 0; c < kCodecCount; ++c) {
    const rtp::SharedBytes payload = rtp::SharedBytes::Borrow(payloads_[c]);
    const std::uint16_t bound = udpconnectors::MixedMsg::HeadersBound(config_->MTUNetworkByte, payload.size());
    for (std::size_t l = 0; l < links; ++l) {
      ChunkGroup& g = groups_[c * links + l];
      if (g.headers.empty()) continue;
      // Borrowed: the list keeps its capacity for the next tick.
      const udpconnectors::MixedMsg msg(payload, bound, std::span<const rtp::Header>(g.headers));
      auto link = udpConnectorsManager_->GetUDPConnector(g.link);
      if (!link.ok()) continue;  // the SFU's link is gone: drop silently
      if (Error err = (*link)->WriteData(msg)) logger_.Warn(err.Text());
    }
  }
}

}  // namespace mixhall
