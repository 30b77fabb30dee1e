#include "pkg/udpconnectors/mixed_msg.h"

#include <limits>
#include <mutex>

namespace udpconnectors {

std::uint16_t MixedMsg::HeadersBound(int mtuNetworkByte, std::size_t payloadLength) {
  const long long bound =
      static_cast<long long>(mtuNetworkByte) - static_cast<long long>(payloadLength) - kMtuReserveBytes;
  if (bound < 0) return 0;
  if (bound > std::numeric_limits<std::uint16_t>::max()) return std::numeric_limits<std::uint16_t>::max();
  return static_cast<std::uint16_t>(bound);
}

MixedMsg::MixedMsg(rtp::SharedBytes payload, std::uint16_t maxHeadersLengthByte)
    : maxHeadersLengthByte_(maxHeadersLengthByte), payload_(std::move(payload)) {}

MixedMsg::MixedMsg(rtp::SharedBytes payload, std::uint16_t maxHeadersLengthByte,
                   std::vector<rtp::Header> headers)
    : maxHeadersLengthByte_(maxHeadersLengthByte), payload_(std::move(payload)), rtpHeaders_(std::move(headers)) {}

void MixedMsg::AppendHeader(rtp::Header header) {
  std::unique_lock lock(mutex_);
  rtpHeaders_.push_back(std::move(header));
}

std::vector<rtp::Header> MixedMsg::GetHeaders() const {
  std::shared_lock lock(mutex_);
  return rtpHeaders_;
}

rtp::SharedBytes MixedMsg::GetPayload() const { return payload_; }

std::vector<std::vector<std::uint8_t>> MixedMsg::Marshall() const {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::uint8_t> scratch;
  ForEachChunk(scratch, [&](std::span<const std::uint8_t> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
  return chunks;
}

customErrors::Error MarshalSingleChunk(const rtp::Header& header, std::span<const std::uint8_t> payload,
                                       std::vector<std::uint8_t>& out) {
  out.assign(1, 1);
  if (auto err = header.AppendTo(out)) {
    out.clear();
    return err;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace udpconnectors
