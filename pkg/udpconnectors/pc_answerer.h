// The WebRTC link on which a hub answers an offer: from an SFU (mode "dch": single RTP packets
// arrive on the SFU's "rtpdchFromOfferer" or on its audio tracks, chunks leave on this side's
// "rtpdchFromAnswerer") or from a peer hub (mode "track": mixes travel as RTP on each side's
// audio track, voice-activity questions on "vadDCH").
// Threads: see PCLink.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/udpconnectors/pc_link.h"

namespace udpconnectors {

class PCAnswerer;

struct PCAnswererCreated {
  std::shared_ptr<PCAnswerer> link;
  std::string answer;  // encoded, with every gathered candidate
};

// Applies the encoded offer and answers it once candidate gathering is complete (at most 3 s).
// Every failure stops the half-made link and is returned.
customErrors::Result<PCAnswererCreated> CreateAnswer(const std::string& key, int mtuNetworkByte, int minUDPPort,
                                                     int maxUdpPort, const logger::Sugared& logger,
                                                     const std::string& offer, WriteMode mode,
                                                     const std::vector<ICEServer>& iceServers);

class PCAnswerer final : public PCLink {
 public:
  // "dch": the message's chunks on "rtpdchFromAnswerer"; "track": one RTP packet per header on
  // the local track; any other mode sends nothing.
  customErrors::Error WriteData(const MixedMsg& msg) override;
  customErrors::Error WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override;

 private:
  friend customErrors::Result<PCAnswererCreated> CreateAnswer(const std::string&, int, int, int,
                                                              const logger::Sugared&, const std::string&, WriteMode,
                                                              const std::vector<ICEServer>&);
  PCAnswerer(const logger::Sugared& logger, int mtuNetworkByte, WriteMode mode, std::string key);
  customErrors::Result<std::string> Build(const std::string& offer, int minUDPPort, int maxUdpPort,
                                          const std::vector<ICEServer>& iceServers);

  std::string_view IncomingDataLabel() const override { return kLabelFromOfferer; }
  customErrors::Error ProcessIncomingData(const rtp::SharedBytes& data) override;
  void LogStopped() override;
  void LogRemoteOpen(const ChannelInfo& channel) override;
  void LogRemoteClose(const ChannelInfo& channel) override;
};

}  // namespace udpconnectors
