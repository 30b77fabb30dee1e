#include "pkg/udpconnectors/pc_link.h"

#include <pthread.h>

#include <utility>

#include <fmt/format.h>

#include "pkg/tools/encoding.h"
#include "pkg/udpconnectors/inner_id.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;

const Error ErrGathering = Error::New("error gathering! ");
const Error ErrNilData = Error::New("nil data");
const Error ErrNoICECandidate = Error::New("no ice candidate gathered");

namespace {

// The link whose receiving thread this is (compared, never dereferenced).
thread_local const PCLink* tlsReceiverOf = nullptr;

}  // namespace

PCLink::PCLink(std::string_view kind, const logger::Sugared& logger, int mtuNetworkByte, WriteMode mode,
               std::string remoteServerID)
    : innerID_(NewInnerID()),
      logger_(logger.Named(kind)),
      mtuNetworkByte_(mtuNetworkByte),
      writeMode_(mode),
      remoteServerID_(std::move(remoteServerID)),
      refusals_(logger_, "message"),
      remoteWriters_(mode == kWriteModeTrack) {}

PCLink::~PCLink() {
  // The connection is closed in the background; events stop reaching this object at once.
  if (peer_) peer_->Close();
  incoming_->Close();
  if (receiver_.joinable()) {
    // Elsewhere the receiving thread is not delivering (that would hold a reference): it ends
    // at once.
    if (tlsReceiverOf == this) {
      receiver_.detach();
    } else {
      receiver_.join();
    }
  }
  // The receiving thread delivers nothing more (it is this one, or it has ended).
  refusals_.TellRest();
}

Error PCLink::AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) {
  return remoteWriters_.Add(ssrc, std::move(writer), *done_);
}

Result<WriterPtr> PCLink::GetRemoteWriter(std::uint32_t ssrc) const { return remoteWriters_.Get(ssrc); }

void PCLink::Stop() {
  if (!done_->Close()) return;
  incoming_->Close();
  if (peer_) peer_->Close();
  LogStopped();
}

Result<VADResult> PCLink::GetVAD() {
  if (vadChannel_ == kNoChannel) return customErrors::Wrap(Error::New("no vadDCH"), "send request");
  return vadAnswers_.Ask([this](std::span<const std::uint8_t> bytes) { return peer_->Send(vadChannel_, bytes); });
}

void PCLink::OnVADRequest(UDPVADRequestHandler handler) {
  std::shared_ptr<const UDPVADRequestHandler> next;
  if (handler) next = std::make_shared<const UDPVADRequestHandler>(std::move(handler));
  onVADRequest_.store(std::move(next));
}

void PCLink::OnICEConnectionState(std::string_view state) {
  logger_.Infof("Connection State has changed {}", state);
  if (state == "failed" || state == "closed") {
    Stop();
  } else if (state == "connected") {
    OnConnected();
  }
}

void PCLink::LogRemoteOpen(const ChannelInfo& channel) {
  logger_.Infof("Data channel '{}'-'{}' open.", channel.label, channel.id);
}

void PCLink::LogRemoteClose(const ChannelInfo& channel) {
  logger_.Infof("Data channel '{}'-'{}' close, will stopOnce", channel.label, channel.id);
}

void PCLink::OnRemoteChannelOpen(const ChannelInfo& channel) {
  if (channel.label == IncomingDataLabel() || channel.label == kLabelVAD) LogRemoteOpen(channel);
}

void PCLink::OnRemoteChannelMessage(const ChannelInfo& channel, const rtp::SharedBytes& data) {
  if (channel.label == IncomingDataLabel()) {
    Queue(Incoming::Kind::kData, data);
  } else if (channel.label == kLabelVAD) {
    Queue(Incoming::Kind::kVAD, data);
  }
}

void PCLink::Queue(Incoming::Kind kind, const rtp::SharedBytes& bytes) {
  (void)incoming_->Push([&](Incoming& slot) {
    slot.kind = kind;
    slot.bytes = bytes;
  });
}

void PCLink::Deliver(const Incoming& item) {
  switch (item.kind) {
    case Incoming::Kind::kData:
      (void)ProcessIncomingData(item.bytes);  // refusals are counted there
      break;
    case Incoming::Kind::kVAD:
      DeliverVAD(item.bytes);
      break;
    case Incoming::Kind::kTrack:
      // Every writer gets every packet of a track: the track's SSRC is the connection's, not a
      // speaker's.
      remoteWriters_.ForEach([&](std::uint32_t, const WriterPtr& writer) {
        if (Error err = writer->WriteRTP(item.packet)) refusals_.Refuse(Refusal::kWriter, err);
      });
      break;
  }
  if (const std::uint64_t dropped = incoming_->Dropped(); dropped != droppedLogged_ && dropWarnings_.Allow()) {
    logger_.Warnf("dropped {} received messages and packets: the link's receiving thread fell behind", dropped);
    droppedLogged_ = dropped;
  }
}

void PCLink::DeliverVAD(const rtp::SharedBytes& bytes) {
  // The handler as it is now; a swap in between takes effect with the next question.
  const std::shared_ptr<const UDPVADRequestHandler> handler = onVADRequest_.load();
  Error err = processVadDchMsg([this](std::span<const std::uint8_t> out) { return peer_->Send(vadChannel_, out); },
                               bytes.span(), handler.get(), vadAnswers_);
  if (err) refusals_.Refuse(Refusal::kVoiceActivity, err);
}

void PCLink::StartReceiving() {
  receiver_ = std::thread(&PCLink::ReceiveLoop, weak_from_this(), incoming_, this);
  pthread_setname_np(receiver_.native_handle(), "pc-link-recv");  // per-thread CPU in /proc
}

void PCLink::ReceiveLoop(std::weak_ptr<PCLink> weak, std::shared_ptr<IncomingQueue> queue, const PCLink* identity) {
  tlsReceiverOf = identity;
  Incoming item;
  while (queue->Pop(item)) {
    {
      auto self = weak.lock();
      if (!self) return;
      if (!self->IsStopped()) self->Deliver(item);
    }
    // What the item refers to goes now, not when its slot is reused.
    item.bytes = {};
    item.packet.Payload = {};
  }
  // The queue is closed: nothing is delivered any more. When the link is already going, its
  // destructor tells the rest after this thread has ended.
  if (auto self = weak.lock()) self->refusals_.TellRest();
}

void PCLink::OnRemoteChannelClose(const ChannelInfo& channel) {
  if (channel.label != IncomingDataLabel() && channel.label != kLabelVAD) return;
  LogRemoteClose(channel);
  Stop();
}

void PCLink::OnRemoteTrack(std::string_view codec) { logger_.Infof("onTrack {}", codec); }

void PCLink::OnRemoteTrackPacket(const rtp::Packet& packet) {
  (void)incoming_->Push([&](Incoming& slot) {
    slot.kind = Incoming::Kind::kTrack;
    slot.packet = packet;
  });
}

Error PCLink::MakePeer(const PeerSettings& settings) {
  minUDPPort_ = settings.minUDPPort;
  maxUdpPort_ = settings.maxUdpPort;
  StartReceiving();
  auto peer = Peer::Create(settings, std::weak_ptr<PeerEvents>(shared_from_this()));
  if (!peer.ok()) return peer.error();
  peer_ = std::move(peer).value();
  return {};
}

Error PCLink::CreateOwnChannel(std::string_view label) {
  auto index = peer_->CreateChannel(std::string(label));
  if (!index.ok()) return index.error();
  (label == kLabelVAD ? vadChannel_ : dataChannel_) = *index;
  return {};
}

Result<std::string> PCLink::Publish(const SessionDescription& local) {
  if (Error err = peer_->SetLocalDescription(local)) {
    logger_.Warnf("err SetLocalDescription! err={}", err.Text());
    return err;
  }
  if (!peer_->WaitGathering(kGatheringTimeout)) return ErrGathering;
  auto gathered = peer_->LocalDescription();
  if (!gathered.ok()) return gathered.error();
  // Without a candidate no peer can ever reach the link, and it would never fail on its own.
  if (gathered->sdp.find("a=candidate:") == std::string::npos) {
    return Error::WrapText(ErrNoICECandidate, fmt::format("no ice candidate gathered on the udp ports {}-{}: the range "
                                                          "is used up or no interface is usable",
                                                          minUDPPort_, maxUdpPort_));
  }
  auto encoded = tools::Encode(*gathered, true);
  if (!encoded.ok()) {
    logger_.Warnf("err Encode! err={}", encoded.error().Text());
    return encoded.error();
  }
  return encoded;
}

Error PCLink::SendOnDataChannel(std::span<const std::uint8_t> chunk) { return peer_->Send(dataChannel_, chunk); }

Error PCLink::SendChunksOnDataChannel(std::vector<std::vector<std::uint8_t>> chunks) {
  return peer_->SendAll(dataChannel_, std::move(chunks));
}

Error PCLink::SendOnTrack(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  return peer_->WriteTrack(payload, header.Timestamp, header.Marker);
}

}  // namespace udpconnectors
