// What the two WebRTC link kinds (answerer and offerer) share: the peer connection, the writer
// table, the mixes sent on the local track or a data channel, remote-track packets handed to
// every writer, and the voice-activity questions on "vadDCH".
// Threads: the stack's handlers run on its signalling thread (channels, state) and worker
// thread (remote-track packets); those threads serve every link of the process, so what they
// receive is only queued there. Each link's own receiving thread takes it from that bounded
// queue, in arrival order, and hands it to the writers and the voice-activity handler; what it
// refuses is counted by kind and told at intervals (refusals.h). The engine writes from the
// tick's workers and asks questions from any thread; Stop may come from all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "logger/logger.h"
#include "pkg/tools/done.h"
#include "pkg/udpconnectors/bounded_queue.h"
#include "pkg/udpconnectors/interfaces.h"
#include "pkg/udpconnectors/log_limiter.h"
#include "pkg/udpconnectors/refusals.h"
#include "pkg/udpconnectors/remote_writers.h"
#include "pkg/udpconnectors/routing.h"
#include "pkg/udpconnectors/vad_dch.h"
#include "pkg/udpconnectors/webrtc_peer.h"

namespace udpconnectors {

inline constexpr std::string_view kLabelFromOfferer = "rtpdchFromOfferer";
inline constexpr std::string_view kLabelFromAnswerer = "rtpdchFromAnswerer";
inline constexpr std::string_view kLabelVAD = "vadDCH";
// How long a new link waits for ICE candidate gathering before it gives up.
inline constexpr std::chrono::seconds kGatheringTimeout{3};

extern const customErrors::Error ErrGathering;  // "error gathering! "
extern const customErrors::Error ErrNilData;    // "nil data"
// A description without any candidate (the port range used up, no usable interface): nothing
// could ever connect to it. The error's text names the port range.
extern const customErrors::Error ErrNoICECandidate;  // "no ice candidate gathered"

class PCLink : public UDPConnectorVAD, public PeerEvents, public std::enable_shared_from_this<PCLink> {
 public:
  // What the receiving thread may fall behind by before new messages and packets are dropped:
  // about 400 ms of an SFU link with 50 speakers.
  static constexpr std::size_t kIncomingCapacity = 1024;
  static constexpr std::chrono::seconds kDropWarnInterval{10};

  ~PCLink() override;
  PCLink(const PCLink&) = delete;
  PCLink& operator=(const PCLink&) = delete;

  customErrors::Error AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) override;
  tools::DonePtr Done() const override { return done_; }
  customErrors::Result<WriterPtr> GetRemoteWriter(std::uint32_t ssrc) const override;
  const std::string& InnerID() const override { return innerID_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  // Once: closes the done signal and the connection (in the background). Nothing queued is
  // delivered afterwards; a delivery under way on the receiving thread is not waited for.
  void Stop() override;

  // Asks the peer hub on "vadDCH"; at most 500 ms.
  customErrors::Result<VADResult> GetVAD() override;
  void OnVADRequest(UDPVADRequestHandler handler) override;

  // PeerEvents, on the stack's threads; messages and packets are only queued.
  void OnICEConnectionState(std::string_view state) override;
  void OnRemoteChannelOpen(const ChannelInfo& channel) override;
  void OnRemoteChannelMessage(const ChannelInfo& channel, const rtp::SharedBytes& data) override;
  void OnRemoteChannelClose(const ChannelInfo& channel) override;
  void OnRemoteTrack(std::string_view codec) override;
  void OnRemoteTrackPacket(const rtp::Packet& packet) override;

  WriteMode Mode() const { return writeMode_; }
  const std::string& RemoteServerID() const { return remoteServerID_; }
  // Messages of the peer's channels and packets of its tracks that were refused (not RTP, not a
  // chunk, an SSRC without a writer, not a valid voice-activity message, refused by the writer).
  std::uint64_t RefusedMessages() const { return refusals_.Total(); }
  const RefusalTeller& Refusals() const { return refusals_; }
  // Packets of the peer's audio tracks dropped for a payload type that is none of the four
  // audio codecs (the engine's jitter buffers would decode them as their track's codec).
  std::uint64_t UnmappedTrackPacketsDropped() const { return peer_ ? peer_->UnmappedPacketsDropped() : 0; }
  // Messages and packets dropped because the receiving thread was a whole queue behind.
  std::uint64_t IncomingDropped() const { return incoming_->Dropped(); }
  // Questions of this side still waiting for an answer.
  std::size_t VADQuestionsWaiting() const { return vadAnswers_.Waiting(); }

 protected:
  PCLink(std::string_view kind, const logger::Sugared& logger, int mtuNetworkByte, WriteMode mode,
         std::string remoteServerID);

  // The peer's data channel whose messages carry audio, and how they are read.
  virtual std::string_view IncomingDataLabel() const = 0;
  virtual customErrors::Error ProcessIncomingData(const rtp::SharedBytes& data) = 0;
  virtual void OnConnected() {}
  virtual void LogStopped() {}
  virtual void LogRemoteOpen(const ChannelInfo& channel);
  virtual void LogRemoteClose(const ChannelInfo& channel);

  // The creation steps both kinds share.
  customErrors::Error MakePeer(const PeerSettings& settings);
  // Own channels are created in the order given by the kind.
  customErrors::Error CreateOwnChannel(std::string_view label);
  // Applies the local description, waits for gathering (3 s) and encodes the result; fails
  // with ErrNoICECandidate when it carries no candidate.
  customErrors::Result<std::string> Publish(const SessionDescription& local);

  // Sends one chunk on the own data channel, or one frame on the local track.
  customErrors::Error SendOnDataChannel(std::span<const std::uint8_t> chunk);
  customErrors::Error SendChunksOnDataChannel(std::vector<std::vector<std::uint8_t>> chunks);
  // The header's timestamp and marker go with the frame.
  customErrors::Error SendOnTrack(const rtp::Header& header, std::span<const std::uint8_t> payload);
  bool HasLocalTrack() const { return hasLocalTrack_; }
  bool HasDataChannel() const { return dataChannel_ != kNoChannel; }

  // Set at creation, read-only afterwards.
  const std::string innerID_;
  const logger::Sugared logger_;
  const int mtuNetworkByte_;
  const WriteMode writeMode_;
  const std::string remoteServerID_;
  const tools::DonePtr done_ = tools::MakeDone();
  // Set while the link is built, before anything else can reach it: the engine gets it through
  // the registry (stored under its lock), and the peer's channels and tracks carry nothing
  // before the description built here was sent. Read-only afterwards.
  std::unique_ptr<Peer> peer_;
  int minUDPPort_ = 0, maxUdpPort_ = 0;  // the ICE port range, both ends included
  bool hasLocalTrack_ = false;
  static constexpr std::size_t kNoChannel = ~std::size_t{0};
  std::size_t dataChannel_ = kNoChannel;  // "rtpdchFromAnswerer" or "rtpdchFromOfferer"
  std::size_t vadChannel_ = kNoChannel;

  RoutingScratch incomingScratch_;  // the receiving thread's
  // Counted and told by the receiving thread; once it has ended, it or the destructor tells what
  // is left.
  RefusalTeller refusals_;

 private:
  // One received message or packet, as the stack's threads queue it.
  struct Incoming {
    enum class Kind : std::uint8_t { kData, kVAD, kTrack } kind = Kind::kData;
    rtp::SharedBytes bytes;  // kData, kVAD
    rtp::Packet packet;      // kTrack
  };
  using IncomingQueue = BoundedQueue<Incoming>;

  // The receiving thread: takes what the stack queued until the queue closes.
  static void ReceiveLoop(std::weak_ptr<PCLink> weak, std::shared_ptr<IncomingQueue> queue, const PCLink* identity);
  void StartReceiving();
  void Queue(Incoming::Kind kind, const rtp::SharedBytes& bytes);
  void Deliver(const Incoming& item);
  void DeliverVAD(const rtp::SharedBytes& bytes);

  // Shared with the receiving thread, which may outlive this object by its last step.
  const std::shared_ptr<IncomingQueue> incoming_ = std::make_shared<IncomingQueue>(kIncomingCapacity);
  std::thread receiver_;  // started by MakePeer; joined by the destructor (detached when it runs on it)
  // The receiving thread's.
  LogLimiter dropWarnings_{kDropWarnInterval};
  std::uint64_t droppedLogged_ = 0;

  RemoteWriters remoteWriters_;
  VADAnswers vadAnswers_;
  // Swapped whole by the engine while the "vadDCH" reader may load it: each question sees one
  // complete handler, the old or the new.
  std::atomic<std::shared_ptr<const UDPVADRequestHandler>> onVADRequest_;
};

}  // namespace udpconnectors
