#include "pkg/udpconnectors/routing.h"

#include <algorithm>
#include <vector>

#include "pkg/udpconnectors/errors.h"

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

customErrors::Error ProcessMsgFromUser(UDPConnector& link, const logger::Sugared& log, const rtp::SharedBytes& data) {
  auto packet = rtp::Packet::Parse(data);
  if (!packet.ok()) return packet.error();
  Deliver(link, log, *packet);
  return {};
}

customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, const logger::Sugared& log, const rtp::SharedBytes& data) {
  if (data.empty()) return ErrNilMsg;
  const std::size_t count = data.data()[0];
  std::vector<rtp::Header> headers;
  // No more headers than 12-byte ones fit, whatever the count byte claims.
  headers.reserve(std::min(count, (data.size() - 1) / rtp::kFixedHeaderSize));
  std::size_t pos = 1;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= data.size()) return ErrInvalidMixhallMsg;
    auto n = rtp::Header::Unmarshal(data.span().subspan(pos), headers.emplace_back());
    if (!n.ok()) return n.error();
    pos += *n;
  }
  rtp::Packet packet;
  packet.Payload = data.Sub(pos);
  for (auto& header : headers) {
    packet.Header = std::move(header);
    Deliver(link, log, packet);
  }
  return {};
}

}  // namespace udpconnectors
