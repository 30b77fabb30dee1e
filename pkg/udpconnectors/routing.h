// Routing of received bytes to the link's writers by SSRC, on the calling (receiving) thread.
// Nothing is copied: every delivered payload is a view into data, kept alive by its owner.
// What cannot be delivered is counted as refused, not logged one by one (refusals.h).
#pragma once

#include <vector>

#include "pkg/rtp/packet.h"
#include "pkg/udpconnectors/interfaces.h"
#include "pkg/udpconnectors/refusals.h"

namespace udpconnectors {

// What a reader reuses from datagram to datagram, so that parsing allocates nothing once warm.
// One per reading thread. Between calls it keeps no reference to any received bytes.
struct RoutingScratch {
  rtp::Packet packet;
  std::vector<rtp::Header> headers;
};

// One single RTP packet. A parse failure is refused as kNotRTP and returned; a packet whose
// SSRC has no writer is refused as kUnknownSSRC and dropped; the writer's own result is ignored.
customErrors::Error ProcessMsgFromUser(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data,
                                       RoutingScratch& scratch);
customErrors::Error ProcessMsgFromUser(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data);

// One mixed-message chunk. Every header is parsed before anything is delivered: an empty
// message gives ErrNilMsg, bytes that end where a header should begin ErrInvalidMixhallMsg, a
// header cut short the parser's error, and then nothing of the chunk is delivered (refused as
// kNotChunk). Each packet gets a copy of its header and the bytes after the last header as its
// payload; a header whose SSRC has no writer is refused as kUnknownSSRC, the others still go.
customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data,
                                          RoutingScratch& scratch);
customErrors::Error ProcessMsgFromMixhall(UDPConnector& link, RefusalTeller& refusals, const rtp::SharedBytes& data);

}  // namespace udpconnectors
