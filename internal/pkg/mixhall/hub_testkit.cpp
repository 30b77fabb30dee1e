/*
 * Test fixtures for the mixing hub. They provide a fixed configuration, a capture link that
 * records under a mutex what the hub writes per SSRC, decoders that measure a tone in what a
 * listener received, and a pool drain that holds every worker at one shared barrier. TickedHub
 * builds a hub without its loop, on a manual clock and manual timers, and registers a capture link
 * under each key. It drives the hub itself: each tick feeds one packet per speaker through the
 * link's remote writer for that SSRC, advances the clock 20 ms, then processes the audio tick.
 * Rebuild and the destructor both go through Release, which stops the hub and drains the pool
 * before dropping the hub.
 */
#include "internal/pkg/mixhall/hub_testkit.h"

#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace mixhall::testkit {

configs::Config TestConfig() {
  configs::Config c;
  c.MTUNetworkByte = 1500;
  c.MinInternalUDPPort = 41000;
  c.MaxInternalUDPPort = 41999;
  c.MaxPingTime = 600000;
  c.VADattempsSetTrue = 2;
  c.VADattempsSetFalse = 30;
  c.VADthreshold = 0.5f;
  c.TargetOutputBitrate = 32000;
  c.NetEQMaxPacketsInBuffer = 50;
  c.NetEQMaxDelayMS = 500;
  c.NetEQEnableFastAccelerate = false;
  c.NetEQEnableMutedState = true;
  c.UseMicState = true;
  c.UseNoiseSuppressionForSIPTerminals = false;
  c.IsUseRnnoise = false;
  c.Organization = "test-org";
  return c;
}

customErrors::Error CaptureLink::AddRemoteWriter(std::uint32_t ssrc, udpconnectors::WriterPtr writer) {
  // While refusing, registration fails before writers_ is touched; otherwise the writer is
  // registered against this link's done signal.
  if (refuseWriters_) return customErrors::Error::New("can't add more then 1 writer in track mode");
  return writers_.Add(ssrc, std::move(writer), *done_);
}

customErrors::Result<udpconnectors::WriterPtr> CaptureLink::GetRemoteWriter(std::uint32_t ssrc) const {
  return writers_.Get(ssrc);
}

customErrors::Error CaptureLink::WriteData(const udpconnectors::MixedMsg& msg) {
  if (IsStopped()) return customErrors::Error::New("link stopped");
  // The hook runs before the lock is taken, so a test that blocks in it holds up only this write,
  // not readers of For or Chunks.
  if (beforeData) beforeData();
  auto chunks = msg.Marshall();
  const auto payload = msg.GetPayload();
  std::lock_guard lock(mu_);
  // Every header of the mixed message gets its own copy of the same payload, flagged true here and
  // false in WriteRTP.
  for (const rtp::Header& h : msg.GetHeaders())
    received_[h.SSRC].push_back({h, std::vector<std::uint8_t>(payload.span().begin(), payload.span().end()), true});
  for (auto& c : chunks) chunks_.push_back(std::move(c));
  return {};
}

customErrors::Error CaptureLink::WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  if (IsStopped()) return customErrors::Error::New("link stopped");
  if (beforeRTP) beforeRTP(header);
  std::lock_guard lock(mu_);
  received_[header.SSRC].push_back({header, std::vector<std::uint8_t>(payload.begin(), payload.end()), false});
  return {};
}

std::vector<Received> CaptureLink::For(std::uint32_t ssrc) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(ssrc);
  // An SSRC never written gives an empty vector; a copy is returned so it stays usable after the
  // lock is released.
  return it == received_.end() ? std::vector<Received>{} : it->second;
}

std::vector<std::vector<std::uint8_t>> CaptureLink::Chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

void CaptureLink::Clear() {
  std::lock_guard lock(mu_);
  received_.clear();
  chunks_.clear();
}

std::unique_ptr<neteq::testkit::ToneDecoder> MakeDecoder(Codec codec) {
  return neteq::testkit::MakeToneDecoder(CaseFor(codec));
}

neteq::testkit::ToneMeasure MeasureReceived(Codec codec, const std::vector<Received>& packets, double freqHz,
                                            double tailSeconds) {
  auto d = MakeDecoder(codec);
  std::vector<std::int16_t> pcm;
  for (const auto& p : packets) d->Decode(p.payload, pcm);
  // Only the last tailSeconds are measured, e.g. 0.2 s at 48000 Hz keeps the final 9600 samples;
  // if fewer were decoded, all of them are measured.
  const std::size_t tail = static_cast<std::size_t>(tailSeconds * d->Rate());
  std::span<const std::int16_t> view(pcm);
  if (view.size() > tail) view = view.subspan(view.size() - tail);
  return neteq::testkit::MeasureTone(view, d->Rate(), freqHz);
}

// One marker is posted per worker and each blocks until all have arrived, so all workers are busy
// at once only after every earlier task has left them. The result is false if the deadline passes
// first.
bool DrainPool(tools::WorkerPool& pool, std::chrono::milliseconds timeout) {
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
  };
  // Shared with the markers: on a timeout they outlive this call.
  auto b = std::make_shared<Barrier>();
  // With zero workers nothing is posted and the wait below returns true at once, since 0 >= 0.
  const std::size_t workers = pool.Size();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0; i < workers; ++i) {
    pool.Post([b, workers, deadline] {
      std::unique_lock lock(b->mu);
      ++b->arrived;
      b->cv.notify_all();
      // Markers wait to the same deadline as the caller, so after a timeout no worker is held past
      // it.
      b->cv.wait_until(lock, deadline, [&] { return b->arrived >= workers; });
    });
  }
  std::unique_lock lock(b->mu);
  return b->cv.wait_until(lock, deadline, [&] { return b->arrived >= workers; });
}

std::size_t AudibleRun::Update(std::span<const Received> fresh) {
  // One percent of full scale, about 327.7 RMS.
  constexpr double kSoundRms = 0.01 * 32767;  // comfort noise is a few steps
  for (const Received& packet : fresh) {
    frame_.clear();
    decoder_->Decode(packet.payload, frame_);
    double energy = 0;
    for (std::int16_t v : frame_) energy += double(v) * v;
    // An empty frame counts as silence; a frame of constant 400 has RMS 400 and counts as sound.
    const bool sound = !frame_.empty() && std::sqrt(energy / double(frame_.size())) >= kSoundRms;
    // One quiet packet resets the run to zero.
    run_ = sound ? run_ + 1 : 0;
  }
  return run_;
}

TickedHub::TickedHub(std::string eventID, std::vector<std::string> links)
    : eventID_(std::move(eventID)), linkKeys_(std::move(links)) {
  Rebuild(TestConfig());
}

TickedHub::~TickedHub() { Release(); }

void TickedHub::Release() {
  // Does nothing when there is no hub, so it can run again after a failed Rebuild or a previous
  // Release.
  if (!hub_) return;
  hub_->Stop();
  // The removals its users' stops posted hold the hub while they run; once they are done the
  // last reference is ours, and the hub is torn down here rather than on a worker, perhaps
  // while the process exits.
  if (!testkit::DrainPool(*pool_)) ADD_FAILURE() << "the pool did not drain";
  hub_.reset();
}

customErrors::Result<MixHallPtr> NewHubWithoutLoop(const std::string& eventID, const std::string& mixhallID,
                                                   logger::Sugared log, std::shared_ptr<const configs::Config> cfg,
                                                   MixHall::Collaborators with) {
  MixHall::Options o;
  o.startLoop = false;
  return MixHall::NewMixhall(eventID, mixhallID, std::move(log), std::move(cfg), std::move(with), o);
}

void TickedHub::Rebuild(configs::Config c, logger::Sugared log, MixHall::Collaborators with,
                        tools::WorkerPool* pool) {
  // The old hub is drained on the pool it was given, before pool_ is changed.
  Release();
  pool_ = pool ? pool : &tools::WorkerPool::Default();
  speakers_.clear();
  links_.clear();
  cfg_ = std::make_shared<const configs::Config>(std::move(c));
  // Fresh manual timers each time; the hub gets raw pointers to them and to clock_, which this
  // object owns.
  timers_ = tools::Timers::NewManual();
  MixHall::Options o;
  o.startLoop = false;
  o.pool = pool_;
  o.timers = timers_.get();
  o.user.track.clock = &clock_;
  o.user.track.timers = timers_.get();
  auto hub = MixHall::NewMixhall(eventID_, "hub-" + eventID_, std::move(log), cfg_, std::move(with), o);
  // On failure hub_ stays null and no links are registered.
  if (!hub.ok()) {
    ADD_FAILURE() << hub.error().Text();
    return;
  }
  hub_ = *hub;
  for (const auto& key : linkKeys_) AddLink(key);
}

std::shared_ptr<CaptureLink> TickedHub::AddLink(const std::string& key) {
  auto link = std::make_shared<CaptureLink>();
  // The factory hands out this same capture link whenever the registry asks for the key.
  EXPECT_FALSE(hub_->Links().AddWithReplace(key, [link](const udpconnectors::LinkContext&) {
    return customErrors::Result<udpconnectors::UDPConnectorPtr>(link);
  }));
  links_[key] = link;
  return link;
}

UserPtr TickedHub::Attach(const std::string& id, Codec codec, std::uint32_t mixedSSRC, bool mic,
                          const std::string& sfu, bool peerHub) {
  ::proto::AttachSpeakerReq req;
  req.set_speakerid(id);
  req.set_userid("user-" + id);
  req.set_sfuid(sfu);
  req.set_audiocodec(codec);
  req.set_mixedtrackssrc(mixedSSRC);
  req.set_micstate(mic);
  req.set_isspeakeranothermixhall(peerHub);
  auto u = hub_->AddUserWithReplace(req);
  EXPECT_TRUE(u.ok()) << u.error().Text();
  return u.ok() ? *u : nullptr;
}

TrackPtr TickedHub::Speak(const UserPtr& user, std::uint32_t ssrc, double freq, bool main) {
  ::proto::AddTrackReq req;
  req.set_speakerid(user->ID());
  req.set_ssrctrack(ssrc);
  req.set_ismaintrack(main);
  auto t = user->AddTrackWithReplace(req);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  speakers_.push_back({user->OutputUDPConnector(), std::make_unique<Speaker>(user->AudioCodec(), ssrc, freq)});
  return t.ok() ? *t : nullptr;
}

void TickedHub::Ticks(int n) {
  for (int i = 0; i < n; ++i) {
    for (auto& [link, speaker] : speakers_) {
      rtp::Packet p = speaker->Next();
      // A packet whose SSRC has no registered writer is dropped.
      auto w = link->GetRemoteWriter(p.Header.SSRC);
      if (w.ok()) (void)(*w)->WriteRTP(p);
    }
    // Packets are written before the clock moves and the tick runs, so n = 50 is one second of
    // audio.
    clock_.AdvanceMs(20);
    hub_->ProcessAudioTick();
  }
}

void TickedHub::WaitForUserCount(std::size_t n) {
  // Eventually polls; the check after it reports the final count if the wait ran out.
  Eventually([&] { return hub_->UserCount() == n; });
  EXPECT_EQ(hub_->UserCount(), n);
}

void TickedHub::DrainPool() { EXPECT_TRUE(testkit::DrainPool(*pool_)) << "the pool did not drain"; }

}  // namespace mixhall::testkit
