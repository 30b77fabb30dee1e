// Test support for the engine: a configuration, an in-memory link that records what the hub
// sends, speakers that feed real encoded packets into tracks, and listeners that decode what
// they were sent and measure tones in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/mixhall/codecs.h"
#include "internal/pkg/mixhall/fake_sfu.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "pkg/neteq/test_codecs.h"
#include "pkg/rtp/packet.h"
#include "pkg/tools/wait_testkit.h"
#include "pkg/tools/worker_pool.h"
#include "pkg/udpconnectors/interfaces.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/remote_writers.h"

namespace mixhall::testkit {

// The local defaults, with the watchdog far away and the denoiser off (it would remove the
// test tones as noise).
configs::Config TestConfig();

// A link that keeps everything the hub writes to it.
class CaptureLink final : public udpconnectors::UDPConnector {
 public:
  customErrors::Error AddRemoteWriter(std::uint32_t ssrc, udpconnectors::WriterPtr writer) override;
  tools::DonePtr Done() const override { return done_; }
  customErrors::Result<udpconnectors::WriterPtr> GetRemoteWriter(std::uint32_t ssrc) const override;
  const std::string& InnerID() const override { return id_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  void Stop() override { done_->Close(); }
  customErrors::Error WriteData(const udpconnectors::MixedMsg& msg) override;
  customErrors::Error WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override;

  // Everything received for one SSRC, in order of writing.
  std::vector<Received> For(std::uint32_t ssrc) const;
  // The chunks written so far, each as produced by the framing.
  std::vector<std::vector<std::uint8_t>> Chunks() const;
  void Clear();
  // Refuse the next writer registrations (as a track-mode link that already has one).
  void RefuseWriters(bool refuse) { refuseWriters_ = refuse; }
  // Run at the start of every write, on the writing thread, so tests can hold writes up; set
  // them while nothing writes.
  std::function<void()> beforeData;
  std::function<void(const rtp::Header&)> beforeRTP;

 private:
  tools::DonePtr done_ = tools::MakeDone();
  std::string id_ = "capture-link";
  udpconnectors::RemoteWriters writers_;
  std::atomic<bool> refuseWriters_{false};
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::vector<Received>> received_;  // guarded by mu_
  std::vector<std::vector<std::uint8_t>> chunks_;           // guarded by mu_
};

// Decodes a listener's payloads of one codec into 16-bit samples (rates as the codec's listeners
// are fed: 48 kHz for Opus, 8 kHz for the others).
std::unique_ptr<neteq::testkit::ToneDecoder> MakeDecoder(Codec codec);

// Decodes the packets and measures the tone at freq over the last `tail` seconds.
neteq::testkit::ToneMeasure MeasureReceived(Codec codec, const std::vector<Received>& packets, double freqHz,
                                            double tailSeconds = 0.2);

// Follows one listener's stream as it comes in: how many of its latest packets in a row decode
// to sound (above comfort noise). Each packet is decoded once, in order.
class AudibleRun {
 public:
  explicit AudibleRun(Codec codec) : decoder_(MakeDecoder(codec)) {}
  // Takes the packets that came since the last call; gives the length of the run.
  std::size_t Update(std::span<const Received> fresh);

 private:
  std::unique_ptr<neteq::testkit::ToneDecoder> decoder_;
  std::vector<std::int16_t> frame_;
  std::size_t run_ = 0;
};

// Work on other threads (the pool, a link's reader, a hub's own loop) may be slow on a loaded
// machine or under a sanitizer: waits are generous and end as soon as the condition holds.
using tools::testkit::Eventually;
using tools::testkit::kPatience;

// Builds a hub as the registry does, but without its mixing loop: for tests that need no ticks
// and compare log lines, where a late tick's warning would otherwise join them.
customErrors::Result<MixHallPtr> NewHubWithoutLoop(const std::string& eventID, const std::string& mixhallID,
                                                   logger::Sugared log, std::shared_ptr<const configs::Config> cfg,
                                                   MixHall::Collaborators with);

// Returns true once every task posted to the pool before the call has finished: the queue is
// taken in order, so with every worker held at one barrier none is still running an older task.
bool DrainPool(tools::WorkerPool& pool, std::chrono::milliseconds timeout = kPatience);

// A hub driven tick by tick, with in-memory links and tone speakers feeding real packets
// straight into their tracks on a manual jitter-buffer clock. Failures are reported to gtest.
class TickedHub {
 public:
  explicit TickedHub(std::string eventID = "event-1", std::vector<std::string> links = {"sfu-1"});
  // Stops the hub here, so its metric series are gone before the next hub of the event starts.
  ~TickedHub();
  TickedHub(const TickedHub&) = delete;
  TickedHub& operator=(const TickedHub&) = delete;
  // A new hub (and links of the same names) with this configuration, logging to log; its
  // fan-outs and posted tasks go to pool (the process's when null), which must outlive it.
  void Rebuild(configs::Config c, logger::Sugared log = {}, MixHall::Collaborators with = {},
               tools::WorkerPool* pool = nullptr);
  MixHall& Hub() { return *hub_; }

  std::shared_ptr<CaptureLink> AddLink(const std::string& key);
  CaptureLink& Link(const std::string& key = "sfu-1") { return *links_.at(key); }
  UserPtr Attach(const std::string& id, Codec codec, std::uint32_t mixedSSRC, bool mic,
                 const std::string& sfu = "sfu-1", bool peerHub = false);
  // A track fed by a tone speaker from the next tick on.
  TrackPtr Speak(const UserPtr& user, std::uint32_t ssrc, double freq, bool main = true);
  // n ticks, each preceded by one packet of every speaker.
  void Ticks(int n);
  // Users leave the hub's map on the worker pool, shortly after they stop.
  void WaitForUserCount(std::size_t n);
  // Lets every task the hub posted to its pool so far finish (user removals, the watchdog's stop).
  void DrainPool();

 protected:
  // Stops the hub and lets go of it once nothing on the pool holds it any more.
  void Release();

  const std::string eventID_;
  std::vector<std::string> linkKeys_;
  std::shared_ptr<const configs::Config> cfg_;
  neteq::ManualClock clock_;
  std::unique_ptr<tools::Timers> timers_;
  tools::WorkerPool* pool_ = &tools::WorkerPool::Default();
  std::shared_ptr<MixHall> hub_;
  std::map<std::string, std::shared_ptr<CaptureLink>> links_;
  std::vector<std::pair<udpconnectors::UDPConnectorPtr, std::unique_ptr<Speaker>>> speakers_;
};

}  // namespace mixhall::testkit
