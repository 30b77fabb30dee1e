// The RTP header state of everything a hub sends to one listener: sequence numbers, the
// 20 ms timestamp rhythm, the talkspurt marker and the 400 ms silence keepalive.
// Not thread-safe: the owner's send lock orders every change.
#pragma once

#include <cstdint>

#include "pkg/rtp/packet.h"

namespace mixhall {

class SendState {
 public:
  // 400 ms at 48 kHz between keepalives of a silent Opus listener.
  static constexpr std::uint32_t kKeepaliveSpan = 19200;

  SendState(std::uint8_t payloadType, std::uint32_t ssrc, std::uint32_t timestampStep)
      : timestampStep_(timestampStep) {
    template_.PayloadType = payloadType;
    template_.SSRC = ssrc;
  }

  // The next packet's header: sequence number advanced, then the send copy.
  rtp::Header CountedHeader() {
    ++template_.SequenceNumber;
    return SendCopy();
  }

  // For an Opus listener with nothing to hear: a keepalive header (marker 0) once 400 ms of
  // RTP time passed since the last header, else nothing. Either way the next real packet
  // starts a talkspurt (marker 1).
  bool KeepaliveCheck(rtp::Header& out) {
    const bool due = template_.Timestamp - lastSendedTimeStamp_ >= kKeepaliveSpan;  // mod 2^32
    if (due) {
      template_.Marker = false;
      ++template_.SequenceNumber;
      out = SendCopy();
    }
    template_.Marker = true;
    return due;
  }

  // Every tick, sent or not: RTP time runs on through gaps.
  void AdvanceTimestamp() { template_.Timestamp += timestampStep_; }

  const rtp::Header& Template() const { return template_; }
  std::uint32_t LastSendedTimeStamp() const { return lastSendedTimeStamp_; }
  // For tests of long runs: jump the counters.
  void SetCounters(std::uint16_t seq, std::uint32_t ts) {
    template_.SequenceNumber = seq;
    template_.Timestamp = ts;
  }

 private:
  rtp::Header SendCopy() {
    rtp::Header copy = template_;
    lastSendedTimeStamp_ = template_.Timestamp;
    template_.Marker = false;
    return copy;
  }

  const std::uint32_t timestampStep_;
  rtp::Header template_;
  std::uint32_t lastSendedTimeStamp_ = 0;
};

}  // namespace mixhall
