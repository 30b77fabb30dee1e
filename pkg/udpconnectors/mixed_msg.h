// A mixed message: one encoded frame with the RTP headers of every listener who receives it,
// sent as chunks: a count byte, that many serialised headers back to back, then the payload
// once. Header i followed by the payload is listener i's whole RTP packet.
// Headers are appended from the tick's per-user tasks (write lock); chunks are built after
// those finished (read lock). A message may instead borrow a finished header list that its
// builder reuses from tick to tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <optional>
#include <span>
#include <vector>

#include "pkg/rtp/packet.h"

namespace udpconnectors {

class MixedMsg {
 public:
  // The count byte cannot say more.
  static constexpr std::size_t kMaxHeadersPerChunk = 255;
  // Room left for the link's framing below the MTU.
  static constexpr int kMtuReserveBytes = 100;

  // The bound every builder of a message uses: mtu - payload - 100, 0 when that is negative,
  // 65535 when it would not fit the 16-bit field.
  static std::uint16_t HeadersBound(int mtuNetworkByte, std::size_t payloadLength);

  // The payload is shared, never copied: its owner keeps it alive, or (without an owner) the
  // caller keeps it until the message is sent.
  MixedMsg(rtp::SharedBytes payload, std::uint16_t maxHeadersLengthByte);
  MixedMsg(rtp::SharedBytes payload, std::uint16_t maxHeadersLengthByte, std::vector<rtp::Header> headers);
  // Borrows the headers as the payload is borrowed: the caller keeps them alive and unchanged
  // while the message lives. AppendHeader then first copies them into a list of its own.
  MixedMsg(rtp::SharedBytes payload, std::uint16_t maxHeadersLengthByte, std::span<const rtp::Header> headers);
  MixedMsg(const MixedMsg&) = delete;
  MixedMsg& operator=(const MixedMsg&) = delete;

  void AppendHeader(rtp::Header header);
  std::vector<rtp::Header> GetHeaders() const;
  rtp::SharedBytes GetPayload() const;
  std::uint16_t MaxHeadersLengthByte() const { return maxHeadersLengthByte_; }

  // All chunks; empty when no header serialises. Headers that do not serialise are left out.
  std::vector<std::vector<std::uint8_t>> Marshall() const;

  // The same chunks, each built in scratch (reused, so no allocation once it is large enough)
  // and handed to emit(std::span<const std::uint8_t>) before the next one is built.
  template <class Emit>
  void ForEachChunk(std::vector<std::uint8_t>& scratch, Emit&& emit) const;

 private:
  // The headers in use: ownHeaders_ or a borrowed list. Call with mutex_ held.
  std::span<const rtp::Header> Headers() const { return borrowed_ ? *borrowed_ : std::span(ownHeaders_); }

  mutable std::shared_mutex mutex_;
  const std::uint16_t maxHeadersLengthByte_;
  const rtp::SharedBytes payload_;
  std::vector<rtp::Header> ownHeaders_;                      // guarded by mutex_
  std::optional<std::span<const rtp::Header>> borrowed_;     // guarded by mutex_
};

// One chunk with one header: what a link sends for a single listener's packet. Fails when the
// header does not serialise.
customErrors::Error MarshalSingleChunk(const rtp::Header& header, std::span<const std::uint8_t> payload,
                                       std::vector<std::uint8_t>& out);

// Reads a chunk back (the inverse of ForEachChunk): its headers into out, in order, and the
// offset of the payload that follows them. Elements already in out are parsed into, so a
// reused out keeps its storage. An empty chunk gives ErrNilMsg, bytes that end where a header
// should begin ErrInvalidMixhallMsg, a header cut short the parser's error; out's contents are
// then unspecified.
customErrors::Result<std::size_t> ParseChunkHeaders(std::span<const std::uint8_t> chunk,
                                                    std::vector<rtp::Header>& out);

template <class Emit>
void MixedMsg::ForEachChunk(std::vector<std::uint8_t>& scratch, Emit&& emit) const {
  std::shared_lock lock(mutex_);
  const std::span<const std::uint8_t> payload = payload_.span();
  std::size_t count = 0;
  auto flush = [&] {
    scratch[0] = static_cast<std::uint8_t>(count);
    scratch.insert(scratch.end(), payload.begin(), payload.end());
    emit(std::span<const std::uint8_t>(scratch));
    count = 0;
  };
  scratch.assign(1, 0);
  for (const rtp::Header& header : Headers()) {
    if (header.Validate()) continue;
    const std::size_t size = header.MarshalSize();
    // The payload counts in the bound and again here, so a full chunk ends well below the MTU;
    // the first header of a chunk always goes in.
    if (count > 0 && (scratch.size() + payload.size() + size > maxHeadersLengthByte_ || count == kMaxHeadersPerChunk)) {
      flush();
      scratch.assign(1, 0);
    }
    header.AppendValidated(scratch);
    ++count;
  }
  if (count > 0) flush();
}

}  // namespace udpconnectors
