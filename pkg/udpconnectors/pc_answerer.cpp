/*
 * Creates the answering WebRTC link and sends mixes on it. CreateAnswer runs Build: decode the
 * offer, make the peer, apply the offer, add the local track and both own channels, answer, and
 * publish the gathered description. Any failure stops the half-made link. WriteData and WriteRTP
 * pick the data channel or the local track by write mode. Data from the offerer's channel is
 * passed to ProcessMsgFromUser on the receiving thread. UDPConnManager's entry point wraps
 * CreateAnswer in AddWithReplace.
 */
#include "pkg/udpconnectors/pc_answerer.h"

#include "pkg/tools/encoding.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/mixed_msg.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;

namespace {

// Collected send failures: each text followed by a blank.
Error Collected(std::string failures) {
  // No failures means no error; otherwise one error carries all the texts.
  if (failures.empty()) return {};
  return Error::New(std::move(failures));
}

}  // namespace

PCAnswerer::PCAnswerer(const logger::Sugared& logger, int mtuNetworkByte, WriteMode mode, std::string key)
    : PCLink("pcAnswerer", logger, mtuNetworkByte, mode, std::move(key)) {}

Result<PCAnswererCreated> CreateAnswer(const std::string& key, int mtuNetworkByte, int minUDPPort, int maxUdpPort,
                                       const logger::Sugared& logger, const std::string& offer, WriteMode mode,
                                       const std::vector<ICEServer>& iceServers) {
  // Made with new because the constructor is private to this friend function. It is held by
  // shared_ptr because MakePeer uses shared_from_this and the receiving thread keeps a weak_ptr.
  std::shared_ptr<PCAnswerer> link(new PCAnswerer(logger, mtuNetworkByte, mode, key));
  const logger::Sugared& log = link->logger_;
  log.Info("start CreateAnswer!!");
  auto answer = link->Build(offer, minUDPPort, maxUdpPort, iceServers);
  if (!answer.ok()) {
    log.Errorf("error CreateAnswer, will onceStop. Err={}", answer.error().Text());
    // Stop closes the queue and the peer of the half-made link and logs the stop before the error
    // is returned.
    link->Stop();
    log.Info("end CreateAnswer!!");
    return answer.error();
  }
  log.Info("end CreateAnswer!!");
  return PCAnswererCreated{link, std::move(answer).value()};
}

Result<std::string> PCAnswerer::Build(const std::string& offer, int minUDPPort, int maxUdpPort,
                                      const std::vector<ICEServer>& iceServers) {
  SessionDescription remote;
  if (Error err = tools::Decode(offer, true, remote)) return err;
  PeerSettings settings;
  settings.minUDPPort = minUDPPort;
  settings.maxUdpPort = maxUdpPort;
  settings.iceServers = iceServers;
  settings.streamIDPrefix = "mixhallMixedAudio";
  // MakePeer starts the receiving thread before it creates the peer.
  if (Error err = MakePeer(settings)) return err;
  // The offer is applied before the track, the channels and CreateAnswer, since WebRTC needs the
  // remote description before answering. The track and channels are added before the answer so it
  // includes them.
  if (Error err = peer_->SetRemoteDescription(remote)) return err;
  if (Error err = peer_->AddLocalTrack()) return err;
  hasLocalTrack_ = true;
  // CreateOwnChannel stores the VAD label's index in vadChannel_ and any other label's in
  // dataChannel_, which the DCH sends use.
  if (Error err = CreateOwnChannel(kLabelFromAnswerer)) return err;
  if (Error err = CreateOwnChannel(kLabelVAD)) return err;
  auto local = peer_->CreateAnswer();
  if (!local.ok()) {
    logger_.Warnf("err CreateAnswer! err={}", local.error().Text());
    return local.error();
  }
  // Publish sets the local description, waits for gathering, refuses a description with no
  // candidate, and encodes the result.
  return Publish(*local);
}

Error PCAnswerer::ProcessIncomingData(const rtp::SharedBytes& data) {
  // Called from Deliver on the receiving thread for messages on the offerer's data channel.
  return ProcessMsgFromUser(*this, refusals_, data, incomingScratch_);
}

void PCAnswerer::LogStopped() { logger_.Info("answerer stopped"); }

void PCAnswerer::LogRemoteOpen(const ChannelInfo& channel) {
  // Only the offerer's data channel gets this wording; the VAD channel falls through to the base
  // message.
  if (channel.label == kLabelFromOfferer) {
    logger_.Infof("Data channel '{}'-'{}' open. isOrderd={}, protocol={}", channel.label, channel.id, channel.ordered,
                  channel.protocol);
  } else {
    PCLink::LogRemoteOpen(channel);
  }
}

void PCAnswerer::LogRemoteClose(const ChannelInfo& channel) {
  if (channel.label == kLabelFromOfferer) {
    logger_.Infof("Data channel '{}'-'{}' close, will stop", channel.label, channel.id);
  } else {
    PCLink::LogRemoteClose(channel);
  }
}

Error PCAnswerer::WriteData(const MixedMsg& msg) {
  if (writeMode_ == kWriteModeDCH) {
    if (!HasDataChannel()) return ErrNilData;
    // One hand-over for all of the message's chunks; the channel's state decides for all of
    // them at once, so a failure is counted once per chunk.
    thread_local std::vector<std::uint8_t> scratch;
    // Chunks are copied out of scratch, which each chunk overwrites, and moved into a single send.
    // The scratch buffer is per thread, so writers on different threads never share it.
    std::vector<std::vector<std::uint8_t>> chunks;
    msg.ForEachChunk(scratch, [&](std::span<const std::uint8_t> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
    // When no header serialises, or there are none, nothing is sent and no error is returned.
    if (chunks.empty()) return {};
    const std::size_t n = chunks.size();
    if (Error err = SendChunksOnDataChannel(std::move(chunks))) {
      std::string failures;
      // For example, 3 chunks and the error text "x" give "x x x ".
      for (std::size_t i = 0; i < n; ++i) failures += err.Text() + " ";
      return Collected(std::move(failures));
    }
    return {};
  }
  if (writeMode_ == kWriteModeTrack) {
    if (!HasLocalTrack()) return ErrNilData;
    // The payload is taken once for all headers. GetHeaders returns a copy, so the message's lock
    // is not held during the sends.
    const rtp::SharedBytes payload = msg.GetPayload();
    std::string failures;
    // One packet per listed header. SendOnTrack uses only the header's Timestamp and Marker, and a
    // failure does not stop the remaining headers.
    for (const rtp::Header& header : msg.GetHeaders())
      if (Error err = SendOnTrack(header, payload.span())) failures += err.Text() + " ";
    return Collected(std::move(failures));
  }
  // Any other write mode sends nothing and reports success.
  return {};
}

Error PCAnswerer::WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  if (writeMode_ == kWriteModeDCH) {
    if (!HasDataChannel()) return ErrNilData;
    thread_local std::vector<std::uint8_t> scratch;
    // A header that does not serialise returns its own error unchanged. Send failures get the
    // trailing blank, matching the text that Collected builds.
    if (Error err = MarshalSingleChunk(header, payload, scratch)) return err;
    if (Error err = SendOnDataChannel(scratch)) return Error::New(err.Text() + " ");
    return {};
  }
  if (writeMode_ == kWriteModeTrack) {
    if (!HasLocalTrack()) return ErrNilData;
    if (Error err = SendOnTrack(header, payload)) return Error::New(err.Text() + " ");
    return {};
  }
  return {};
}

}  // namespace udpconnectors

namespace udpconnectors {

customErrors::Result<PCAnswererAdded> UDPConnManager::AddUdpConnectorAnswererPC(
    const std::string& key, const std::string& offer, WriteMode mode, const std::vector<ICEServer>& iceServers) {
  PCAnswererAdded added;
  // The factory gets the MTU, port range and logger from the context. On success it records the
  // link and the answer in added, which is returned only when AddWithReplace reports no error.
  customErrors::Error err = AddWithReplace(key, [&](const LinkContext& ctx) -> customErrors::Result<UDPConnectorPtr> {
    auto made =
        CreateAnswer(key, ctx.mtuNetworkByte, ctx.minUDPPort, ctx.maxUdpPort, ctx.logger, offer, mode, iceServers);
    if (!made.ok()) return made.error();
    added.link = made->link;
    added.answer = std::move(made->answer);
    return UDPConnectorPtr(added.link);
  }, "webrtc answerer");
  if (err) return err;
  return added;
}

}  // namespace udpconnectors
