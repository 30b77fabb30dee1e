// The jitter buffer of one incoming track: takes RTP packets in any order and timing and
// hands out decoded 16-bit mono audio, 20 ms per pull, with loss concealment inside.
// Thread-safe: every call is serialised under one lock; after Close every call is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/pkg/customErrors/error.h"
#include "pkg/neteq/manual_clock.h"
#include "pkg/neteq/neteq_native.h"

namespace neteq {

// The jitter buffer's codec numbering (not the served CodecsEnum).
enum class CodecType : int { Opus = 0, PCMU = 1, PCMA = 2, G722 = 3 };

// The library's codes for the last 10 ms piece.
enum class SpeechType : int { Normal = 0, PLC = 1, CNG = 2, PLCCNG = 3, Undefined = 4, CodecPLC = 5 };
enum class VADActivity : int { Active = 0, Passive = 1, Unknown = 2 };

struct NetEqConfig {
  uint8_t payloadType = 0;  // every insert uses it, whatever the packet says
  bool enableFastAccelerate = false;
  bool enableMutedState = false;
  int maxPacketsInBuffer = 0;
  int maxDelayMs = 0;
  CodecType codec = CodecType::Opus;
  int inClockRate = 0;   // RTP clock rate, also the initial output rate
  int outClockRate = 0;  // rate the decoder delivers; kept for the track, not used here
};

// The RTP header fields an insert uses.
struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

struct Stats {
  uint64_t JitterBufferDelay = 0;         // ms summed over all emitted samples since creation
  uint64_t JitterBufferEmittedCount = 0;  // samples emitted since creation
};

// What a pull delivered into the caller's buffer.
struct Audio {
  size_t samples = 0;  // 20 ms: 960 at 48 kHz, 320 at 16 kHz, 160 at 8 kHz; 10 ms: half
  VADActivity vadActivity = VADActivity::Unknown;  // of the last 10 ms piece
  SpeechType speechType = SpeechType::Undefined;   // of the last 10 ms piece
  bool muted = false;  // as the library left it after the last piece; samples are zeros then
};

// "netEq destroyed!": every insert, pull or statistics call after Close.
extern const customErrors::Error ErrNetEqDestroyed;

class NetEq {
 public:
  // Room a 20 ms pull needs: two 10 ms pieces at up to 48 kHz mono, with margin.
  static constexpr size_t kAudio20msRoom = 1000;
  // Room a single 10 ms pull needs.
  static constexpr size_t kAudioDefaultRoom = 500;

  ~NetEq();  // closes when not closed yet
  NetEq(const NetEq&) = delete;
  NetEq& operator=(const NetEq&) = delete;

  // Inserts under the configured payload type. An empty payload is an empty-packet insert.
  customErrors::Error InsertPacket(const RtpHeader& header, std::span<const uint8_t> payload = {});

  // Pulls 20 ms as two 10 ms pieces into out, which must hold kAudio20msRoom samples.
  customErrors::Result<Audio> GetAudio20ms(std::span<int16_t> out);
  // Pulls one 10 ms piece into out, which must hold kAudioDefaultRoom samples.
  customErrors::Result<Audio> GetAudioDefault(std::span<int16_t> out);

  customErrors::Result<Stats> GetStats();
  // Wrapper result; 0 once closed.
  int FlushBuffers();
  // Sync-buffer length in ms; 0 once closed.
  int GetBufSize();
  // Releases the jitter buffer; later calls are refused. Wrapper result; 0 once closed.
  int Close();

  int OutClockRate() const { return config_.outClockRate; }

 private:
  friend customErrors::Result<std::unique_ptr<NetEq>> InitNetEQ(const NetEqConfig&, ManualClock*);
  explicit NetEq(const NetEqConfig& config) : config_(config) {}

  customErrors::Result<Audio> PullPieces(std::span<int16_t> out, int pieces);

  const NetEqConfig config_;
  std::mutex mutex_;
  NetEqHandle cNetEq_ = nullptr;  // guarded by mutex_; null before a good init and after Close
};

// Creates a jitter buffer for one payload type. clock == nullptr uses the real-time clock; a
// given clock must outlive the NetEq. Fails with "can't init neteq! resInit=-1" for a codec,
// rate or limit the decoders do not support.
customErrors::Result<std::unique_ptr<NetEq>> InitNetEQ(const NetEqConfig& config,
                                                       ManualClock* clock = nullptr);

}  // namespace neteq
