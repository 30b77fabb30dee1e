/*
 * Routes received datagrams to the link's writers by SSRC. ProcessMsgFromUser parses one RTP
 * packet; ProcessMsgFromMixhall parses every header of a chunk first and then delivers one packet
 * per header, all sharing one payload view. Both rely on Deliver for the writer lookup and the
 * refusal. Both work in a RoutingScratch packet and clear its payload before returning. The
 * overloads without scratch make a fresh one for each call.
 */
#include "pkg/udpconnectors/routing.h"

#include <fmt/format.h>

#include "pkg/udpconnectors/mixed_msg.h"

namespace udpconnectors {
namespace {

void Deliver(UDPConnector& link, RefusalTeller& refusals, const rtp::Packet& packet) {
  auto writer = link.GetRemoteWriter(packet.Header.SSRC);
  if (!writer.ok()) {
    const std::uint32_t ssrc = packet.Header.SSRC;
    refusals.Refuse(Refusal::kUnknownSSRC, [ssrc] { return fmt::format("get packet with unknown ssrc {}!", ssrc); });
    return;
  }
  (void)(*writer)->WriteRTP(packet);
}

}  // namespace

customErrors::Error ProcessMsgFromUser(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data,
                                       RoutingScratch& scratch) {
  rtp::Packet& packet = scratch.packet;
  customErrors::Error err = rtp::Packet::ParseInto(data, packet);
  if (err) {
    refusals.Refuse(Refusal::kNotRTP, err);
  } else {
    Deliver(link, refusals, packet);
  }
  // The reader reuses its buffer only when nothing else holds it.
  packet.Payload = {};
  return err;
}

customErrors::Error ProcessMsgFromUser(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data) {
  RoutingScratch scratch;
  return ProcessMsgFromUser(link, refusals, data, scratch);
}

customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data,
                                          RoutingScratch& scratch) {
  // ParseChunkHeaders fills scratch.headers and returns the offset where the shared payload
  // begins. On failure nothing of the chunk is delivered.
  auto payloadAt = ParseChunkHeaders(data.span(), scratch.headers);
  if (!payloadAt.ok()) {
    refusals.Refuse(Refusal::kNotChunk, payloadAt.error());
    return payloadAt.error();
  }
  rtp::Packet& packet = scratch.packet;
  packet.Payload = data.Sub(*payloadAt);
  // The scratch packet may still hold the padding size of an earlier single packet parsed by
  // ProcessMsgFromUser, so it is reset here.
  packet.PaddingSize = 0;
  // Copied rather than moved: the packet and each element of the list keep their own storage.
  for (const rtp::Header& header : scratch.headers) {
    packet.Header = header;
    Deliver(link, refusals, packet);
  }
  packet.Payload = {};
  return {};
}

customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data) {
  RoutingScratch scratch;
  return ProcessMsgFromMixhall(link, refusals, data, scratch);
}

}  // namespace udpconnectors
