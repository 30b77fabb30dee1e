// The WebRTC link on which a hub offers a connection to a peer hub of the same event (always
// mode "track"): each side sends its mix as RTP on its own audio track; chunks the peer sends
// on "rtpdchFromAnswerer" are routed by SSRC; voice-activity questions travel on "vadDCH".
// Threads: see PCLink. SetAnswer blocks its caller until the connection is up or the call's
// context ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/udpconnectors/pc_link.h"
#include "tools/pkg/grpc/grpcclient/context.h"

namespace udpconnectors {

class PCOfferer;

extern const customErrors::Error ErrContextTimeoutConnected;  // "context timeout connected!"
extern const customErrors::Error ErrNilLocalTrack;            // "nil localTrack"
extern const customErrors::Error ErrStoppedBeforeConnected;   // "link stopped before it connected"

struct PCOffererCreated {
  std::shared_ptr<PCOfferer> link;
  std::string offer;  // encoded, with every gathered candidate
};

// Creates the offer once candidate gathering is complete (at most 3 s). Every failure stops
// the half-made link and is returned.
customErrors::Result<PCOffererCreated> CreateOffer(const std::string& key, int minUDPPort, int maxUdpPort,
                                                   const logger::Sugared& logger, WriteMode mode,
                                                   const std::vector<ICEServer>& iceServers);

class PCOfferer final : public PCLink {
 public:
  // Applies the peer's encoded answer and waits until ICE first reports "connected". The wait
  // ends early when the link stops (its ICE failed, or it was stopped: ErrStoppedBeforeConnected)
  // or when ctx ends ("context timeout connected!").
  customErrors::Error SetAnswer(const grpcclient::Context& ctx, const std::string& answer);
  bool IsConnected() const { return connected_->IsClosed(); }

  // One RTP packet per header on the local track.
  customErrors::Error WriteData(const MixedMsg& msg) override;
  customErrors::Error WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override;

 private:
  friend customErrors::Result<PCOffererCreated> CreateOffer(const std::string&, int, int, const logger::Sugared&,
                                                            WriteMode, const std::vector<ICEServer>&);
  PCOfferer(const logger::Sugared& logger, WriteMode mode, std::string key);
  customErrors::Result<std::string> Build(int minUDPPort, int maxUdpPort, const std::vector<ICEServer>& iceServers);

  std::string_view IncomingDataLabel() const override { return kLabelFromAnswerer; }
  customErrors::Error ProcessIncomingData(const rtp::SharedBytes& data) override;
  void OnConnected() override { connected_->Close(); }

  const tools::DonePtr connected_ = tools::MakeDone();  // closed once, on the first "connected"
};

}  // namespace udpconnectors
