// One WebRTC peer connection as the two WebRTC link kinds use it. The library stays inside
// webrtc_peer.cpp: this header shows plain types only.
// Threads: the process keeps one connection factory with its network, worker and signalling
// threads. PeerEvents are called on the signalling thread (connection state, data channels,
// remote tracks) and on the worker thread (packets of remote tracks). Send and WriteTrack may be
// called from any thread and never wait for the signalling thread, so a link being set up
// elsewhere cannot hold up the mixing tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"
#include "pkg/rtp/packet.h"

namespace udpconnectors {

// One ICE server: its URLs and the password credential for them.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// A session description as it travels in gRPC fields (through tools::Encode with gzip).
struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SessionDescription, type, sdp)

// A data channel opened by the peer.
struct ChannelInfo {
  std::string label;
  int id = -1;
  bool ordered = false;
  std::string protocol;
};

// What the connection reports. Implementations must be quick: they run on the stack's threads.
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  // "new", "checking", "connected", "completed", "disconnected", "failed" or "closed".
  virtual void OnICEConnectionState(std::string_view state) = 0;
  virtual void OnRemoteChannelOpen(const ChannelInfo& channel) = 0;
  // One message of an open remote channel; messages of one channel arrive one at a time.
  virtual void OnRemoteChannelMessage(const ChannelInfo& channel, const rtp::SharedBytes& data) = 0;
  virtual void OnRemoteChannelClose(const ChannelInfo& channel) = 0;
  // A remote audio track was announced; codec is its codec's text form.
  virtual void OnRemoteTrack(std::string_view codec) = 0;
  // One RTP packet of a remote track, taken before decoding (nothing is decoded).
  virtual void OnRemoteTrackPacket(const rtp::Packet& packet) = 0;
};

struct PeerSettings {
  int minUDPPort = 0;  // ICE host ports, both ends included; 0 and 0: any
  int maxUdpPort = 0;
  std::vector<ICEServer> iceServers;
  // The offerer's ICE timing: disconnected after 5 s, failed after 6 s, keepalive every 2 s.
  bool offererICETimeouts = false;
  // Stream id of the local track: this prefix followed by a fresh UUID.
  std::string streamIDPrefix;
};

// Set before the first connection: gather candidates on the loopback interface only
// (127.0.0.1, for tests). By default loopback is ignored, as the library does.
void UseLoopbackOnlyForICE();

// The bytes of an Opus frame WriteTrack can carry (the stack gets it inside 10 ms of stereo PCM).
inline constexpr std::size_t kMaxTrackFrameBytes = 1900;

class Peer {
 public:
  // A connection with its handlers registered; events go to events while it lives. Fails with
  // "invalid port" when the maximum port, as an unsigned 16-bit number, is below the minimum.
  static customErrors::Result<std::unique_ptr<Peer>> Create(const PeerSettings& settings,
                                                            std::weak_ptr<PeerEvents> events);
  // Closes the connection in the background.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  customErrors::Error SetRemoteDescription(const SessionDescription& desc);
  // The local audio track, codec Opus, a fresh UUID as track id.
  customErrors::Error AddLocalTrack();
  // A channel of this side: unordered, no retransmission, announced in band. Gives its index
  // for Send.
  customErrors::Result<std::size_t> CreateChannel(const std::string& label);

  // Creates the offer or the answer; fails with the stack's error.
  customErrors::Result<SessionDescription> CreateOffer();
  customErrors::Result<SessionDescription> CreateAnswer();
  // Applies desc as the local description and waits for candidate gathering to complete, at
  // most gatherTimeout: false when the time ran out first.
  customErrors::Error SetLocalDescription(const SessionDescription& desc);
  bool WaitGathering(std::chrono::milliseconds gatherTimeout);
  // The current local description with every gathered candidate.
  customErrors::Result<SessionDescription> LocalDescription();

  // Sends one binary message on an own channel; fails at once when it is not open. The send
  // itself runs on the signalling thread after this returns.
  customErrors::Error Send(std::size_t channel, std::span<const std::uint8_t> bytes);
  // Several messages in order with one hand-over to the signalling thread (a tick's chunks).
  customErrors::Error SendAll(std::size_t channel, std::vector<std::vector<std::uint8_t>> messages);
  // Sends one encoded Opus frame on the local track with this RTP timestamp and marker (the
  // stack numbers the packets and adds its own fixed offset to the timestamps). Until the
  // track is bound to a connected peer nothing is sent and nothing fails.
  customErrors::Error WriteTrack(std::span<const std::uint8_t> opusFrame, std::uint32_t timestamp, bool marker);

  // Remote-track packets dropped because their payload type is none of the four audio codecs.
  std::uint64_t UnmappedPacketsDropped() const;

  // Closes the connection in the background; later calls do nothing.
  void Close();

 private:
  struct Native;
  explicit Peer(std::shared_ptr<Native> native);
  std::shared_ptr<Native> native_;
  std::string streamPrefix_;
};

}  // namespace udpconnectors
