/*
 * Builds and reads mixed-message chunks. HeadersBound sizes the header room, and the header list
 * (owned or borrowed) sits behind a reader-writer lock. ForEachChunk turns the list into chunks,
 * and ParseChunkHeaders reads that same layout back. AppendHeader is the one writer, taking the
 * exclusive lock; GetHeaders, Marshall and ForEachChunk read under the shared lock.
 * MarshalSingleChunk writes the one-header form of the layout without needing a message.
 */
#include "pkg/udpconnectors/mixed_msg.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "pkg/udpconnectors/errors.h"

namespace udpconnectors {

std::uint16_t MixedMsg::HeadersBound(int mtuNetworkByte, std::size_t payloadLength) {
  // Signed 64-bit arithmetic lets a payload longer than the MTU go negative instead of wrapping.
  // For example, 1500 - 120 - 100 = 1280, while 1500 - 1401 - 100 = -1 gives 0, and 70000 - 0 -
  // 100 = 69900 gives 65535.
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
    : maxHeadersLengthByte_(maxHeadersLengthByte), payload_(std::move(payload)), ownHeaders_(std::move(headers)) {}

MixedMsg::MixedMsg(rtp::SharedBytes payload, std::uint16_t maxHeadersLengthByte,
                   std::span<const rtp::Header> headers)
    : maxHeadersLengthByte_(maxHeadersLengthByte), payload_(std::move(payload)), borrowed_(headers) {}

void MixedMsg::AppendHeader(rtp::Header header) {
  std::unique_lock lock(mutex_);
  // The first append to a borrowing message copies the list, so the caller's headers are never
  // written; later appends go straight to ownHeaders_.
  if (borrowed_) {
    ownHeaders_.assign(borrowed_->begin(), borrowed_->end());
    borrowed_.reset();
  }
  ownHeaders_.push_back(std::move(header));
}

std::vector<rtp::Header> MixedMsg::GetHeaders() const {
  std::shared_lock lock(mutex_);
  const auto headers = Headers();
  // A copy, so the caller can use it after the shared lock is released.
  return {headers.begin(), headers.end()};
}

rtp::SharedBytes MixedMsg::GetPayload() const { return payload_; }

std::vector<std::vector<std::uint8_t>> MixedMsg::Marshall() const {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::uint8_t> scratch;
  // Each chunk is copied out because scratch is overwritten when the next one is built.
  ForEachChunk(scratch, [&](std::span<const std::uint8_t> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
  return chunks;
}

customErrors::Error MarshalSingleChunk(const rtp::Header& header, std::span<const std::uint8_t> payload,
                                       std::vector<std::uint8_t>& out) {
  // Count byte 1. On failure out is cleared rather than left half-written.
  out.assign(1, 1);
  if (auto err = header.AppendTo(out)) {
    out.clear();
    return err;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

customErrors::Result<std::size_t> ParseChunkHeaders(std::span<const std::uint8_t> chunk,
                                                    std::vector<rtp::Header>& out) {
  if (chunk.empty()) return ErrNilMsg;
  const std::size_t count = chunk[0];
  // No more headers than 12-byte ones fit, whatever the count byte claims: the rest fail below.
  const std::size_t fit = std::min(count, (chunk.size() - 1) / rtp::kFixedHeaderSize);
  // A longer reused list is trimmed to the count; the elements kept are parsed into in place
  // below.
  if (out.size() > count) out.resize(count);
  // Reserving at most fit means a count byte of 255 on a short chunk does not reserve 255 headers.
  if (out.capacity() < fit) out.reserve(fit);
  std::size_t pos = 1;
  for (std::size_t i = 0; i < count; ++i) {
    // Checked before each header, so {2} fails at once (pos 1 equals size 1). A count of 0 skips
    // the loop and returns 1 with out emptied.
    if (pos >= chunk.size()) return ErrInvalidMixhallMsg;
    if (i == out.size()) out.emplace_back();
    auto n = rtp::Header::Unmarshal(chunk.subspan(pos), out[i]);
    if (!n.ok()) return n.error();
    pos += *n;
  }
  // pos is the payload offset; headers ending exactly at the chunk's end give an empty payload.
  return pos;
}

}  // namespace udpconnectors
