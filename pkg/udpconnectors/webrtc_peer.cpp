#include "pkg/udpconnectors/webrtc_peer.h"

#include <array>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "absl/strings/match.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/data_channel_interface.h"
#include "api/frame_transformer_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "pkg/tools/uuid.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/thread.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;

namespace {

// Bound on each step the stack answers asynchronously (create, apply a description): they take
// milliseconds; the bound only keeps a wedged stack from hanging a gRPC call for ever.
constexpr auto kStepTimeout = std::chrono::seconds(10);

// ---- sending ready Opus frames on a local track ----
//
// There is no call to hand the stack an encoded frame. The frame rides inside the 10 ms of
// PCM the local source delivers (stereo 48 kHz: 1920 bytes), the stack hands that block
// untouched to the encoder (no audio processing, no resampling at the encoder's own rate and
// channel count), and the pass-through encoder gives the frame back as its output.
// The block also carries the hub's RTP timestamp and marker for the frame. The stack sends a
// packet with the timestamp its encoder reports (plus its own fixed random offset), so the far
// end sees the hub's timeline, gaps of keepalives included. The marker it sets itself: on the
// first frame it sends, and on the first speech frame after a comfort-noise frame. So a frame
// without the marker is declared comfort noise and one with it speech; the one frame that
// cannot come out right is a marked frame right after another marked one (a talkspurt of a
// single frame followed by the next one within 400 ms), which then goes without its marker.
constexpr int kPassRate = 48000;
constexpr std::size_t kPassChannels = 2;
constexpr std::size_t kPassFrames = kPassRate / 100;                      // per channel, 10 ms
constexpr std::size_t kPassBlockBytes = kPassFrames * kPassChannels * 2;  // 16-bit samples
constexpr std::uint32_t kPassMagic = 0x4d585046;                          // marks a carried frame
// magic, 16-bit length, 32-bit RTP timestamp, marker byte
constexpr std::size_t kPassLengthAt = 4, kPassTimestampAt = 6, kPassMarkerAt = 10, kPassHead = 11;
static_assert(kMaxTrackFrameBytes + kPassHead <= kPassBlockBytes);

class PassThroughOpusEncoder final : public webrtc::AudioEncoder {
 public:
  explicit PassThroughOpusEncoder(int payloadType) : payloadType_(payloadType) {}
  int SampleRateHz() const override { return kPassRate; }
  size_t NumChannels() const override { return kPassChannels; }
  int RtpTimestampRateHz() const override { return kPassRate; }
  // What the stack plans its packet rate and overhead with: the hub's 20 ms frames.
  size_t Num10MsFramesInNextPacket() const override { return 2; }
  size_t Max10MsFramesInAPacket() const override { return 2; }
  int GetTargetBitrate() const override { return 64000; }
  void Reset() override {}
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
    return std::make_pair(webrtc::TimeDelta::Millis(20), webrtc::TimeDelta::Millis(20));
  }

 protected:
  EncodedInfo EncodeImpl(uint32_t rtpTimestamp, rtc::ArrayView<const int16_t> audio, rtc::Buffer* encoded) override {
    EncodedInfo info;
    info.encoded_timestamp = rtpTimestamp;
    info.payload_type = payloadType_;
    info.encoder_type = webrtc::AudioEncoder::CodecType::kOther;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio.data());
    if (audio.size() * 2 < kPassBlockBytes) return info;
    std::uint32_t magic;
    std::uint16_t length;
    std::memcpy(&magic, bytes, 4);
    std::memcpy(&length, bytes + kPassLengthAt, 2);
    if (magic != kPassMagic || length == 0 || length > kMaxTrackFrameBytes) return info;  // not a frame
    std::memcpy(&info.encoded_timestamp, bytes + kPassTimestampAt, 4);
    info.speech = bytes[kPassMarkerAt] != 0;
    encoded->AppendData(bytes + kPassHead, length);
    info.encoded_bytes = length;
    return info;
  }

 private:
  const int payloadType_;
};

// Offers the system's codecs (Opus 111, G.722 9, PCMU 0, PCMA 8 in the descriptions); Opus is
// the pass-through, the others are the library's own and are never the one that sends.
class LinkEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override {
    std::vector<webrtc::AudioCodecSpec> specs{{OpusFormat(), OpusInfo()}};
    for (auto& spec : others_->GetSupportedEncoders()) specs.push_back(spec);
    return specs;
  }
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    if (IsOpus(format)) return OpusInfo();
    return others_->QueryAudioEncoder(format);
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(int payloadType, const webrtc::SdpAudioFormat& format,
                                                         absl::optional<webrtc::AudioCodecPairId> pair) override {
    if (IsOpus(format)) return std::make_unique<PassThroughOpusEncoder>(payloadType);
    return others_->MakeAudioEncoder(payloadType, format, pair);
  }

 private:
  static bool IsOpus(const webrtc::SdpAudioFormat& format) {
    return absl::EqualsIgnoreCase(format.name, "opus") && format.clockrate_hz == 48000;
  }
  static webrtc::SdpAudioFormat OpusFormat() {
    return webrtc::SdpAudioFormat("opus", 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}});
  }
  static webrtc::AudioCodecInfo OpusInfo() {
    webrtc::AudioCodecInfo info(48000, 1, 64000, 6000, 510000);
    info.allow_comfort_noise = false;
    info.supports_network_adaption = false;
    return info;
  }
  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> others_ =
      webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderG722, webrtc::AudioEncoderG711>();
};

// The local track's source: its sinks are the stack's send streams.
class PassThroughSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }

  // One block per frame; the lock keeps concurrent writers from sharing the block.
  void Push(std::span<const std::uint8_t> frame, std::uint32_t timestamp, bool marker) {
    std::lock_guard lock(mutex_);
    if (sinks_.empty()) return;
    const std::uint16_t length = static_cast<std::uint16_t>(frame.size());
    auto* bytes = reinterpret_cast<std::uint8_t*>(block_.data());
    std::memcpy(bytes, &kPassMagic, 4);
    std::memcpy(bytes + kPassLengthAt, &length, 2);
    std::memcpy(bytes + kPassTimestampAt, &timestamp, 4);
    bytes[kPassMarkerAt] = marker ? 1 : 0;
    std::memcpy(bytes + kPassHead, frame.data(), frame.size());
    for (auto* sink : sinks_) sink->OnData(block_.data(), 16, kPassRate, kPassChannels, kPassFrames);
  }

 private:
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;  // guarded by mutex_
  std::array<std::int16_t, kPassBlockBytes / 2> block_{};  // guarded by mutex_
};

// ---- the process's connection factory ----

struct Stack {
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
  webrtc::FakeAudioDeviceModule adm;  // no hardware: nothing records or plays
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

std::atomic<bool> loopbackOnly{false};

// Made on first use and kept for the life of the process: connections close in the background
// and may still run on its threads while the process ends.
Stack& TheStack() {
  static Stack* stack = nullptr;
  static std::once_flag made;
  std::call_once(made, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    auto* s = new Stack;
    s->network->SetName("webrtc-network", nullptr);
    s->worker->SetName("webrtc-worker", nullptr);
    s->signaling->SetName("webrtc-signaling", nullptr);
    s->network->Start();
    s->worker->Start();
    s->signaling->Start();
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = s->network.get();
    deps.worker_thread = s->worker.get();
    deps.signaling_thread = s->signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    cricket::MediaEngineDependencies media;
    media.task_queue_factory = deps.task_queue_factory.get();
    media.adm = rtc::scoped_refptr<webrtc::AudioDeviceModule>(&s->adm);
    media.audio_encoder_factory = rtc::make_ref_counted<LinkEncoderFactory>();
    media.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                                                    webrtc::AudioDecoderG711>();
    deps.media_engine = cricket::CreateMediaEngine(std::move(media));
    s->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    // At exit the stack's threads must be done before OpenSSL cleans up (its handler was
    // registered first, so it runs after this one): they make certificates and run DTLS.
    // Each thread finishes its task at hand; the rest is dropped with the process.
    OPENSSL_init_ssl(0, nullptr);
    stack = s;
    std::atexit([] {
      stack->signaling->Stop();  // its tasks may wait on the worker and network threads
      stack->worker->Stop();     // its tasks may wait on the network thread
      stack->network->Stop();
    });
  });
  return *stack;
}

void ApplyFactoryOptions(Stack& stack) {
  webrtc::PeerConnectionFactoryInterface::Options options;
  if (loopbackOnly.load()) {
    options.network_ignore_mask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                                  rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY | rtc::ADAPTER_TYPE_CELLULAR_2G |
                                  rtc::ADAPTER_TYPE_CELLULAR_3G | rtc::ADAPTER_TYPE_CELLULAR_4G |
                                  rtc::ADAPTER_TYPE_CELLULAR_5G;
  }
  stack.factory->SetOptions(options);
}

std::string_view ICEStateName(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface;
  switch (state) {
    case S::kIceConnectionNew: return "new";
    case S::kIceConnectionChecking: return "checking";
    case S::kIceConnectionConnected: return "connected";
    case S::kIceConnectionCompleted: return "completed";
    case S::kIceConnectionFailed: return "failed";
    case S::kIceConnectionDisconnected: return "disconnected";
    case S::kIceConnectionClosed: return "closed";
    default: return "unknown";
  }
}

Error StackError(const webrtc::RTCError& err) { return Error::New(err.message()); }

// Waits for one asynchronous answer of the stack.
template <class T>
Result<T> Await(std::future<Result<T>>& future, std::string_view what) {
  if (future.wait_for(kStepTimeout) != std::future_status::ready)
    return Error::New(fmt::format("{}: no answer from the webrtc stack", what));
  return future.get();
}

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    SessionDescription out;
    out.type = webrtc::SdpTypeToString(owned->GetType());
    owned->ToString(&out.sdp);
    promise_.set_value(std::move(out));
  }
  void OnFailure(webrtc::RTCError error) override { promise_.set_value(StackError(error)); }
  std::future<Result<SessionDescription>> Future() { return promise_.get_future(); }

 private:
  std::promise<Result<SessionDescription>> promise_;
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                          public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { Complete(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { Complete(error); }
  std::future<Result<bool>> Future() { return promise_.get_future(); }

 private:
  void Complete(const webrtc::RTCError& error) {
    if (error.ok())
      promise_.set_value(true);
    else
      promise_.set_value(StackError(error));
  }
  std::promise<Result<bool>> promise_;
};

Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> ParseDescription(const SessionDescription& desc) {
  auto type = webrtc::SdpTypeFromString(desc.type);
  if (!type) return Error::New(fmt::format("unknown session description type {:?}", desc.type));
  webrtc::SdpParseError parseError;
  auto parsed = webrtc::CreateSessionDescription(*type, desc.sdp, &parseError);
  if (!parsed) return Error::New(fmt::format("SdpParseError line {:?}: {}", parseError.line, parseError.description));
  return parsed;
}

std::optional<std::uint8_t> SystemPayloadType(const std::string& codec) {
  if (absl::EqualsIgnoreCase(codec, "opus")) return 111;
  if (absl::EqualsIgnoreCase(codec, "G722")) return 9;
  if (absl::EqualsIgnoreCase(codec, "PCMU")) return 0;
  if (absl::EqualsIgnoreCase(codec, "PCMA")) return 8;
  return std::nullopt;
}

// A payload type whose codec is none of the system's.
constexpr std::uint8_t kUnmappedPayloadType = 0xff;

// From the "a=rtpmap:<pt> <codec>/<rate>" lines of a description; the static types of the
// system's codecs (PCMU 0, PCMA 8, G.722 9) need no such line.
std::array<std::uint8_t, 128> PayloadTypesOf(const std::string& sdp) {
  std::array<std::uint8_t, 128> map;
  map.fill(kUnmappedPayloadType);
  for (std::uint8_t pt : {0, 8, 9}) map[pt] = pt;
  std::size_t at = 0;
  while ((at = sdp.find("a=rtpmap:", at)) != std::string::npos) {
    at += 9;
    const std::size_t space = sdp.find(' ', at);
    const std::size_t slash = sdp.find('/', space == std::string::npos ? at : space);
    if (space == std::string::npos || slash == std::string::npos) break;
    int pt = -1;
    try {
      pt = std::stoi(sdp.substr(at, space - at));
    } catch (const std::exception&) {
      continue;
    }
    if (pt < 0 || pt > 127) continue;
    map[pt] = SystemPayloadType(sdp.substr(space + 1, slash - space - 1)).value_or(kUnmappedPayloadType);
  }
  return map;
}

rtp::Header HeaderOf(const webrtc::RTPHeader& h) {
  rtp::Header out;
  out.Marker = h.markerBit;
  out.PayloadType = static_cast<std::uint8_t>(h.payloadType);
  out.SequenceNumber = h.sequenceNumber;
  out.Timestamp = h.timestamp;
  out.SSRC = h.ssrc;
  out.CSRC.assign(h.arrOfCSRCs, h.arrOfCSRCs + std::min<std::size_t>(h.numCSRCs, webrtc::kRtpCsrcSize));
  return out;
}

}  // namespace

void UseLoopbackOnlyForICE() { loopbackOnly.store(true); }

// The connection and everything the stack calls back into. Shared with the tasks it posts,
// so the stack's callbacks never outlive their targets.
struct Peer::Native final : webrtc::PeerConnectionObserver {
  // Hands remote-track packets to the events before the decoder; frames never go on, so
  // nothing is decoded.
  class ReceiveTap : public webrtc::FrameTransformerInterface {
   public:
    // payloadTypes: the negotiated payload type -> the system's for the same codec.
    ReceiveTap(std::weak_ptr<PeerEvents> events, std::array<std::uint8_t, 128> payloadTypes,
               std::shared_ptr<std::atomic<std::uint64_t>> unmapped)
        : events_(std::move(events)), payloadTypes_(payloadTypes), unmapped_(std::move(unmapped)) {}
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
      if (frame->GetDirection() == webrtc::TransformableFrameInterface::Direction::kSender) return;
      auto events = events_.lock();
      if (!events) return;
      auto* audio = static_cast<webrtc::TransformableAudioFrameInterface*>(frame.get());
      const std::uint8_t payloadType = payloadTypes_[audio->GetHeader().payloadType & 0x7f];
      // A jitter buffer decodes every packet as its track's codec.
      if (payloadType == kUnmappedPayloadType) {
        unmapped_->fetch_add(1, std::memory_order_relaxed);
        return;
      }
      rtp::Packet packet;
      packet.Header = HeaderOf(audio->GetHeader());
      packet.Header.PayloadType = payloadType;
      const auto data = audio->GetData();
      std::shared_ptr<const webrtc::TransformableFrameInterface> owner(std::move(frame));
      packet.Payload = rtp::SharedBytes(owner, std::span<const std::uint8_t>(data.data(), data.size()));
      events->OnRemoteTrackPacket(packet);
    }

   private:
    const std::weak_ptr<PeerEvents> events_;
    const std::array<std::uint8_t, 128> payloadTypes_;
    const std::shared_ptr<std::atomic<std::uint64_t>> unmapped_;
  };

  // One remote channel: its messages and state changes go to the events.
  class RemoteChannel final : public webrtc::DataChannelObserver {
   public:
    RemoteChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, std::weak_ptr<PeerEvents> events)
        : channel_(std::move(channel)), events_(std::move(events)) {
      info_.label = channel_->label();
      info_.ordered = channel_->ordered();
      info_.protocol = channel_->protocol();
    }
    void OnStateChange() override {
      auto events = events_.lock();
      if (!events) return;
      switch (channel_->state()) {
        case webrtc::DataChannelInterface::kOpen:
          info_.id = channel_->id();
          events->OnRemoteChannelOpen(info_);
          break;
        case webrtc::DataChannelInterface::kClosed:
          if (closed_) return;
          closed_ = true;
          events->OnRemoteChannelClose(info_);
          break;
        default:
          break;
      }
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
      auto events = events_.lock();
      if (!events) return;
      // The bytes stay in the stack's buffer; packets made from them share it.
      auto owner = std::make_shared<const rtc::CopyOnWriteBuffer>(buffer.data);
      events->OnRemoteChannelMessage(info_, rtp::SharedBytes(owner, std::span<const std::uint8_t>(
                                                                         owner->cdata(), owner->size())));
    }
    webrtc::DataChannelInterface& Channel() { return *channel_; }

   private:
    const rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    const std::weak_ptr<PeerEvents> events_;
    ChannelInfo info_;     // signalling thread only
    bool closed_ = false;  // signalling thread only
  };

  // A channel of this side: only its state is watched, so a send can fail at once.
  class OwnChannel final : public webrtc::DataChannelObserver {
   public:
    explicit OwnChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) : channel_(std::move(channel)) {}
    // Written on the signalling thread, read by senders on any thread; a send that reads a
    // stale state only fails or posts one message more, which the stack then refuses.
    void OnStateChange() override { open_.store(channel_->state() == webrtc::DataChannelInterface::kOpen); }
    void OnMessage(const webrtc::DataBuffer&) override {}
    bool IsOpen() const { return open_.load(); }
    void MarkClosed() { open_.store(false); }
    const rtc::scoped_refptr<webrtc::DataChannelInterface>& Channel() const { return channel_; }

   private:
    const rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    std::atomic<bool> open_{false};
  };

  explicit Native(std::weak_ptr<PeerEvents> ev) : events(std::move(ev)) {}

  // On the signalling thread. The objects stay until the last reference goes, so a sender
  // racing the close still finds its channel (which then refuses).
  void Shutdown() {
    for (auto& c : ownChannels) c->MarkClosed();
    if (pc) pc->Close();
    for (auto& c : remoteChannels) c->Channel().UnregisterObserver();
    for (auto& c : ownChannels) c->Channel()->UnregisterObserver();
  }

  ~Native() override {
    // The connection goes first: it calls this observer until it is destroyed.
    if (pc) pc->Close();
    pc = nullptr;
  }

  // PeerConnectionObserver, on the signalling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    auto remote = std::make_unique<RemoteChannel>(channel, events);
    channel->RegisterObserver(remote.get());
    RemoteChannel* raw = remote.get();
    remoteChannels.push_back(std::move(remote));
    // Already open when announced: no state change is coming for that.
    if (channel->state() == webrtc::DataChannelInterface::kOpen) raw->OnStateChange();
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    if (auto ev = events.lock()) ev->OnICEConnectionState(ICEStateName(state));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard lock(gatherMutex);
    gathered = true;
    gatherCV.notify_all();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto receiver = transceiver->receiver();
    if (receiver->media_type() != cricket::MEDIA_TYPE_AUDIO) return;
    receiver->SetDepacketizerToDecoderFrameTransformer(
        rtc::make_ref_counted<ReceiveTap>(events, payloadTypes, unmapped));
    std::string codec = "audio";
    const auto params = receiver->GetParameters();
    if (!params.codecs.empty()) {
      const auto& c = params.codecs.front();
      codec = fmt::format("{} {} {}/{}", c.mime_type(), c.payload_type, c.clock_rate.value_or(0),
                          c.num_channels.value_or(0));
    }
    if (auto ev = events.lock()) ev->OnRemoteTrack(codec);
  }

  const std::weak_ptr<PeerEvents> events;
  // The remote description's payload type -> the system's for the same codec: a peer may number
  // the codecs its own way, and the engine's tracks know the system's numbers. Set with the
  // remote description, before the stack announces its tracks (same thread order).
  std::array<std::uint8_t, 128> payloadTypes = PayloadTypesOf("");
  // Remote-track packets dropped because their payload type maps to none of the system's.
  const std::shared_ptr<std::atomic<std::uint64_t>> unmapped = std::make_shared<std::atomic<std::uint64_t>>(0);
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<PassThroughSource> source;
  std::vector<std::unique_ptr<RemoteChannel>> remoteChannels;  // signalling thread only
  // Filled while the link is built, before any sender sees the peer; fixed afterwards.
  std::vector<std::unique_ptr<OwnChannel>> ownChannels;

  std::mutex gatherMutex;
  std::condition_variable gatherCV;
  bool gathered = false;  // guarded by gatherMutex

  std::atomic<bool> closing{false};
};

Result<std::unique_ptr<Peer>> Peer::Create(const PeerSettings& settings, std::weak_ptr<PeerEvents> events) {
  const auto minPort = static_cast<std::uint16_t>(settings.minUDPPort);
  const auto maxPort = static_cast<std::uint16_t>(settings.maxUdpPort);
  if (maxPort < minPort) return Error::New("invalid port");

  Stack& stack = TheStack();
  ApplyFactoryOptions(stack);
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.set_min_port(minPort);
  config.set_max_port(maxPort);
  config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  for (const ICEServer& s : settings.iceServers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = s.URLs;
    server.username = s.Username;
    server.password = s.Credential;
    config.servers.push_back(std::move(server));
  }
  if (settings.offererICETimeouts) {
    config.ice_unwritable_timeout = 5000;
    config.ice_inactive_timeout = 6000;
    // Keepalive: the checks of a connected pair. (The STUN-candidate keepalive setting of
    // this library version crashes its network thread when a port range is set, and only
    // server-reflexive candidates use it.)
    config.ice_check_interval_strong_connectivity = 2000;
  }

  auto native = std::make_shared<Native>(std::move(events));
  webrtc::PeerConnectionDependencies deps(native.get());
  auto pc = stack.factory->CreatePeerConnectionOrError(config, std::move(deps));
  if (!pc.ok()) return StackError(pc.error());
  native->pc = pc.MoveValue();
  auto peer = std::unique_ptr<Peer>(new Peer(native));
  peer->streamPrefix_ = settings.streamIDPrefix;
  return peer;
}

Peer::Peer(std::shared_ptr<Native> native) : native_(std::move(native)) {}

Peer::~Peer() {
  Close();
  // The connection is released on the signalling thread: released elsewhere it would wait for
  // that thread.
  TheStack().signaling->PostTask([native = std::move(native_)]() mutable { native.reset(); });
}

void Peer::Close() {
  if (native_->closing.exchange(true)) return;
  // Closing runs on the signalling thread without waiting on itself; the caller (possibly a
  // handler on that thread, or the tick) does not wait.
  TheStack().signaling->PostTask([native = native_] { native->Shutdown(); });
}

Error Peer::SetRemoteDescription(const SessionDescription& desc) {
  auto parsed = ParseDescription(desc);
  if (!parsed.ok()) return parsed.error();
  native_->payloadTypes = PayloadTypesOf(desc.sdp);
  auto observer = rtc::make_ref_counted<SetObserver>();
  auto future = observer->Future();
  native_->pc->SetRemoteDescription(std::move(parsed).value(), observer);
  auto done = Await(future, "set remote description");
  return done.ok() ? Error{} : done.error();
}

Error Peer::AddLocalTrack() {
  Stack& stack = TheStack();
  auto trackID = tools::NewUUID();
  auto streamSuffix = tools::NewUUID();
  if (!trackID.ok()) return trackID.error();
  if (!streamSuffix.ok()) return streamSuffix.error();
  native_->source = rtc::make_ref_counted<PassThroughSource>();
  auto track = stack.factory->CreateAudioTrack(*trackID, native_->source.get());
  auto sender = native_->pc->AddTrack(track, {streamPrefix_ + *streamSuffix});
  if (!sender.ok()) return StackError(sender.error());
  // The system's four audio codecs only (no CN, telephone-event or RED in the descriptions),
  // Opus first, so the track sends the frames it is given whatever order the peer offered.
  for (auto& transceiver : native_->pc->GetTransceivers()) {
    if (transceiver->sender() != sender.value()) continue;
    auto caps = stack.factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO);
    std::vector<webrtc::RtpCodecCapability> codecs;
    for (const char* name : {"opus", "G722", "PCMU", "PCMA"})
      for (const auto& c : caps.codecs)
        if (absl::EqualsIgnoreCase(c.name, name)) codecs.push_back(c);
    if (webrtc::RTCError err = transceiver->SetCodecPreferences(codecs); !err.ok()) return StackError(err);
    // No congestion-control feedback: the mixes go out at their own fixed rate.
    auto extensions = transceiver->HeaderExtensionsToOffer();
    for (auto& e : extensions)
      if (e.uri == webrtc::RtpExtension::kTransportSequenceNumberUri || e.uri == webrtc::RtpExtension::kAbsSendTimeUri)
        e.direction = webrtc::RtpTransceiverDirection::kStopped;
    (void)transceiver->SetOfferedRtpHeaderExtensions(extensions);
  }
  return {};
}

Result<std::size_t> Peer::CreateChannel(const std::string& label) {
  webrtc::DataChannelInit init;
  init.ordered = false;
  init.maxRetransmits = 0;
  init.negotiated = false;
  auto channel = native_->pc->CreateDataChannelOrError(label, &init);
  if (!channel.ok()) return StackError(channel.error());
  auto own = std::make_unique<Native::OwnChannel>(channel.MoveValue());
  own->Channel()->RegisterObserver(own.get());
  native_->ownChannels.push_back(std::move(own));
  return native_->ownChannels.size() - 1;
}

Result<SessionDescription> Peer::CreateOffer() {
  auto observer = rtc::make_ref_counted<CreateObserver>();
  auto future = observer->Future();
  native_->pc->CreateOffer(observer.get(), {});
  return Await(future, "create offer");
}

Result<SessionDescription> Peer::CreateAnswer() {
  auto observer = rtc::make_ref_counted<CreateObserver>();
  auto future = observer->Future();
  native_->pc->CreateAnswer(observer.get(), {});
  return Await(future, "create answer");
}

Error Peer::SetLocalDescription(const SessionDescription& desc) {
  auto parsed = ParseDescription(desc);
  if (!parsed.ok()) return parsed.error();
  auto observer = rtc::make_ref_counted<SetObserver>();
  auto future = observer->Future();
  native_->pc->SetLocalDescription(std::move(parsed).value(), observer);
  auto done = Await(future, "set local description");
  return done.ok() ? Error{} : done.error();
}

bool Peer::WaitGathering(std::chrono::milliseconds gatherTimeout) {
  std::unique_lock lock(native_->gatherMutex);
  return native_->gatherCV.wait_for(lock, gatherTimeout, [&] { return native_->gathered; });
}

Result<SessionDescription> Peer::LocalDescription() {
  SessionDescription out;
  bool found = false;
  // Read on the signalling thread: the description object belongs to it.
  TheStack().signaling->BlockingCall([&] {
    const auto* desc = native_->pc->local_description();
    if (!desc) return;
    out.type = webrtc::SdpTypeToString(desc->GetType());
    found = desc->ToString(&out.sdp);
  });
  if (!found) return Error::New("no local description");
  return out;
}

Error Peer::Send(std::size_t channel, std::span<const std::uint8_t> bytes) {
  if (channel >= native_->ownChannels.size()) return Error::New("no such data channel");
  Native::OwnChannel& own = *native_->ownChannels[channel];
  if (!own.IsOpen()) return Error::New(fmt::format("data channel {:?} is not open", own.Channel()->label()));
  TheStack().signaling->PostTask(
      [channel = own.Channel(), buffer = webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true)] {
        channel->Send(buffer);
      });
  return {};
}

Error Peer::SendAll(std::size_t channel, std::vector<std::vector<std::uint8_t>> messages) {
  if (channel >= native_->ownChannels.size()) return Error::New("no such data channel");
  Native::OwnChannel& own = *native_->ownChannels[channel];
  if (!own.IsOpen()) return Error::New(fmt::format("data channel {:?} is not open", own.Channel()->label()));
  TheStack().signaling->PostTask([channel = own.Channel(), messages = std::move(messages)] {
    for (const auto& m : messages) channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(m.data(), m.size()), true));
  });
  return {};
}

std::uint64_t Peer::UnmappedPacketsDropped() const { return native_->unmapped->load(std::memory_order_relaxed); }

Error Peer::WriteTrack(std::span<const std::uint8_t> opusFrame, std::uint32_t timestamp, bool marker) {
  if (!native_->source) return Error::New("nil localTrack");
  if (opusFrame.empty()) return {};
  if (opusFrame.size() > kMaxTrackFrameBytes)
    return Error::New(fmt::format("frame of {} bytes exceeds the track's {}", opusFrame.size(), kMaxTrackFrameBytes));
  native_->source->Push(opusFrame, timestamp, marker);
  return {};
}

}  // namespace udpconnectors
