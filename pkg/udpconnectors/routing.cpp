#include "pkg/udpconnectors/routing.h"

#include "pkg/udpconnectors/mixed_msg.h"

namespace udpconnectors {
namespace {

void Deliver(UDPConnector& link, const logger::Sugared& log, const rtp::Packet& packet) {
  auto writer = link.GetRemoteWriter(packet.Header.SSRC);
  if (!writer.ok()) {
    log.Warnf("get packet with unknown ssrc {}!", packet.Header.SSRC);
    return;
  }
  (void)(*writer)->WriteRTP(packet);
}

}  // namespace

customErrors::Error ProcessMsgFromUser(UDPConnector& link, const logger::Sugared& log, const rtp::SharedBytes& data,
                                       RoutingScratch& scratch) {
  rtp::Packet& packet = scratch.packet;
  customErrors::Error err = rtp::Packet::ParseInto(data, packet);
  if (!err) Deliver(link, log, packet);
  // The reader reuses its buffer only when nothing else holds it.
  packet.Payload = {};
  return err;
}

customErrors::Error ProcessMsgFromUser(UDPConnector& link, const logger::Sugared& log, const rtp::SharedBytes& data) {
  RoutingScratch scratch;
  return ProcessMsgFromUser(link, log, data, scratch);
}

customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, const logger::Sugared& log, const rtp::SharedBytes& data,
                                          RoutingScratch& scratch) {
  auto payloadAt = ParseChunkHeaders(data.span(), scratch.headers);
  if (!payloadAt.ok()) return payloadAt.error();
  rtp::Packet& packet = scratch.packet;
  packet.Payload = data.Sub(*payloadAt);
  packet.PaddingSize = 0;
  // Copied rather than moved: the packet and each element of the list keep their own storage.
  for (const rtp::Header& header : scratch.headers) {
    packet.Header = header;
    Deliver(link, log, packet);
  }
  packet.Payload = {};
  return {};
}

customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, const logger::Sugared& log, const rtp::SharedBytes& data) {
  RoutingScratch scratch;
  return ProcessMsgFromMixhall(link, log, data, scratch);
}

}  // namespace udpconnectors
