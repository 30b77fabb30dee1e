#include "pkg/udpconnectors/pc_offerer.h"

#include <fmt/format.h>

#include "pkg/tools/encoding.h"
#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/mixed_msg.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;

const Error ErrContextTimeoutConnected = Error::New("context timeout connected!");
const Error ErrNilLocalTrack = Error::New("nil localTrack");
const Error ErrStoppedBeforeConnected = Error::New("link stopped before it connected");

PCOfferer::PCOfferer(const logger::Sugared& logger, WriteMode mode, std::string key)
    : PCLink("pcOfferer", logger, 0, mode, std::move(key)) {}

Result<PCOffererCreated> CreateOffer(const std::string& key, int minUDPPort, int maxUdpPort,
                                     const logger::Sugared& logger, WriteMode mode,
                                     const std::vector<ICEServer>& iceServers) {
  std::shared_ptr<PCOfferer> link(new PCOfferer(logger, mode, key));
  const logger::Sugared& log = link->logger_;
  log.Info("start CreateOffer!!");
  auto offer = link->Build(minUDPPort, maxUdpPort, iceServers);
  if (!offer.ok()) {
    log.Errorf("error CreateOffer, will stopOnce. Err={}", offer.error().Text());
    link->Stop();
    log.Info("end CreateOffer!!");
    return offer.error();
  }
  log.Info("end CreateOffer!!");
  return PCOffererCreated{link, std::move(offer).value()};
}

Result<std::string> PCOfferer::Build(int minUDPPort, int maxUdpPort, const std::vector<ICEServer>& iceServers) {
  PeerSettings settings;
  settings.minUDPPort = minUDPPort;
  settings.maxUdpPort = maxUdpPort;
  settings.iceServers = iceServers;
  settings.offererICETimeouts = true;
  settings.streamIDPrefix = "mixhallOffererAudio";
  if (Error err = MakePeer(settings)) return err;
  if (Error err = CreateOwnChannel(kLabelFromOfferer)) return err;
  if (Error err = CreateOwnChannel(kLabelVAD)) return err;
  if (Error err = peer_->AddLocalTrack()) return err;
  hasLocalTrack_ = true;
  auto local = peer_->CreateOffer();
  if (!local.ok()) return local.error();
  return Publish(*local);
}

Error PCOfferer::SetAnswer(const grpcclient::Context& ctx, const std::string& answer) {
  SessionDescription remote;
  if (Error err = tools::Decode(answer, true, remote)) return err;
  if (IsStopped()) return ErrStoppedBeforeConnected;
  if (Error err = peer_->SetRemoteDescription(remote)) return IsStopped() ? ErrStoppedBeforeConnected : err;
  // Neither the context nor the link's stop wakes this wait: both are looked at every few ms.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (;;) {
    if (connected_->IsClosed()) return {};
    // A stopped link never connects: its connection is closed.
    if (IsStopped()) return ErrStoppedBeforeConnected;
    if (ctx.IsCancelled()) return ErrContextTimeoutConnected;
    auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoll);
    if (const auto deadline = ctx.Deadline()) {
      const auto left = *deadline - grpcclient::Context::Clock::now();
      if (left <= left.zero()) return ErrContextTimeoutConnected;
      step = std::min(step, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    if (connected_->WaitFor(step)) return {};
  }
}

Error PCOfferer::ProcessIncomingData(const rtp::SharedBytes& data) {
  return ProcessMsgFromMixhall(*this, refusals_, data, incomingScratch_);
}

Error PCOfferer::WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  if (!HasLocalTrack()) return ErrNilLocalTrack;
  return SendOnTrack(header, payload);
}

Error PCOfferer::WriteData(const MixedMsg& msg) {
  if (!HasLocalTrack()) return ErrNilLocalTrack;
  const rtp::SharedBytes payload = msg.GetPayload();
  std::string failures;
  for (const rtp::Header& header : msg.GetHeaders())
    if (Error err = WriteRTP(header, payload.span())) failures += err.Text() + " ";
  if (failures.empty()) return {};
  return Error::New(fmt::format("errors sending packets {}", failures));
}

}  // namespace udpconnectors

namespace udpconnectors {

customErrors::Result<PCOffererAdded> UDPConnManager::AddUdpConnectorOffererPC(const std::string& key,
                                                                              const std::vector<ICEServer>& iceServers) {
  PCOffererAdded added;
  customErrors::Error err = AddWithReplace(key, [&](const LinkContext& ctx) -> customErrors::Result<UDPConnectorPtr> {
    auto made = CreateOffer(key, ctx.minUDPPort, ctx.maxUdpPort, ctx.logger, kWriteModeTrack, iceServers);
    if (!made.ok()) return made.error();
    added.link = made->link;
    added.offer = std::move(made->offer);
    return UDPConnectorPtr(added.link);
  }, "webrtc offerer");
  if (err) return err;
  return added;
}

}  // namespace udpconnectors
