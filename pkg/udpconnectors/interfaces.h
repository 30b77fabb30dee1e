// Media links: what the engine sees of a link to an SFU or a peer hub (UDPConnector), and what
// a link sees of the engine's receivers (Writer). Incoming RTP is handed to writers on the
// link's receiving thread; outgoing writes come from the mixing tick's worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"
#include "pkg/rtp/packet.h"
#include "pkg/tools/done.h"

namespace udpconnectors {

class MixedMsg;

// The receiver of incoming RTP for one SSRC (the engine's track).
class Writer {
 public:
  virtual ~Writer() = default;
  // Closed once when the receiver stops; links drop their registration then. Its callbacks may
  // release a link's reference to the writer, so whoever closes it must hold a reference.
  virtual tools::DonePtr Done() const = 0;
  // Unique to this receiver instance.
  virtual const std::string& InnerID() const = 0;
  // Called from the link's receiving threads, possibly at once and out of order. The payload
  // stays valid as long as the packet (or a copy of it) is kept; it must not be changed.
  // Must stay short and must not call into the link's registry: a link's Stop, which runs under
  // the registry's lock, waits for its reader to leave this call.
  virtual customErrors::Error WriteRTP(const rtp::Packet& packet) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// A hub's loudest voice-active speaker; an empty SpeakerID means nobody speaks.
struct VADResult {
  std::string SpeakerID;
  std::string UserID;
  double Power = 0;
};

// Answers a peer hub's question for the loudest speaker.
using UDPVADRequestHandler = std::function<VADResult()>;

// How a WebRTC link sends the hub's mixes.
using WriteMode = std::string_view;
inline constexpr WriteMode kWriteModeDCH = "dch";      // chunks on a data channel (SFUs)
inline constexpr WriteMode kWriteModeTrack = "track";  // RTP on the local audio track (peer hubs)

// One media link. Every method may be called from any thread.
class UDPConnector {
 public:
  virtual ~UDPConnector() = default;
  // Routes incoming packets with this SSRC to writer, replacing an earlier one; the entry goes
  // when the writer's done signal closes. Fails with ErrAlreadyDone once the link stopped.
  virtual customErrors::Error AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) = 0;
  // Closed exactly once, by Stop.
  virtual tools::DonePtr Done() const = 0;
  // The writer registered for ssrc, or ErrWriterNotExist.
  virtual customErrors::Result<WriterPtr> GetRemoteWriter(std::uint32_t ssrc) const = 0;
  // A UUID made when the link was created.
  virtual const std::string& InnerID() const = 0;
  // True once the done signal is closed; never waits.
  virtual bool IsStopped() const = 0;
  // Stops the link and releases its sockets or connection; later calls do nothing.
  virtual void Stop() = 0;
  // Sends one mixed message (all its chunks).
  virtual customErrors::Error WriteData(const MixedMsg& msg) = 0;
  // Sends one listener's packet: header and encoded frame. The payload is only read during
  // the call.
  virtual customErrors::Error WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) = 0;
};
using UDPConnectorPtr = std::shared_ptr<UDPConnector>;

// The view the engine keeps of a peer hub's link.
class UDPVADGetter {
 public:
  virtual ~UDPVADGetter() = default;
  // Asks the peer hub for its loudest active speaker.
  virtual customErrors::Result<VADResult> GetVAD() = 0;
};

// A link to a peer hub: a UDPConnector that also carries voice-activity questions.
class UDPConnectorVAD : public UDPConnector, public UDPVADGetter {
 public:
  // Stores the handler that answers the peer's questions (set once, before traffic).
  virtual void OnVADRequest(UDPVADRequestHandler handler) = 0;
};

}  // namespace udpconnectors
