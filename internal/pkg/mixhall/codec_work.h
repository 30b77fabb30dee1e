// What a tick's codec work costs with nothing around it, and the speech-like Opus stream that
// benchmarks and the load bench feed: the floor a whole tick (or a whole server) is measured
// against. Single-threaded unless given a pool; no gtest, no benchmark library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/audioProcessor/encoder.h"
#include "internal/pkg/mixhall/mix.h"
#include "pkg/neteq/manual_clock.h"
#include "pkg/neteq/neteq.h"
#include "pkg/rnnoise/rnnoise.h"
#include "pkg/rtp/packet.h"
#include "pkg/tools/worker_pool.h"

namespace mixhall::benchkit {

inline constexpr int kPacketCount = 150;  // 3 s of speech-like signal, replayed

// The speech-like signal itself: kPacketCount frames of two tones under a little noise.
std::vector<Frame> SpeechLikeFrames();

// Speech-like input, pre-encoded in Opus (at the bitrate of the first call's settings): two
// tones under a little noise, so the encoder and the decoder do the work of a voice, not of a
// pure sine.
const std::vector<rtp::SharedBytes>& Packets(const configs::Config& cfg);

// One speaker's RTP stream: the packets in a loop with running sequence numbers and timestamps.
class Feed {
 public:
  Feed(const configs::Config& cfg, std::uint32_t ssrc, int offset);
  const rtp::Packet& Next();

 private:
  const std::vector<rtp::SharedBytes>& packets_;
  rtp::Packet packet_;
  int offset_;
  std::uint64_t frame_ = 0;
};

// The codec work of one hub's tick, alone on the calling thread: per speaker an insert and a
// 20 ms pull (the decode) and, with the denoiser on, its two blocks; then the all-mix encode
// (when some microphone-off listener needs it) and one own encode per speaker who has somebody
// to hear (a lone Opus speaker gets a keepalive, not an encode).
class CodecWork {
 public:
  // With the hub's settings (bitrate, jitter buffer); denoise as IsUseRnnoise would.
  CodecWork(const configs::Config& cfg, int speakers, bool allMix = true);
  void Tick();
  // Spreads the own encodes over a pool, as the hub does.
  void SetPool(tools::WorkerPool* pool) { pool_ = pool; }
  // Bytes encoded so far: the work is seen to be done.
  std::uint64_t Encoded() const;

 private:
  struct Speaker {
    std::unique_ptr<neteq::NetEq> jitter;
    std::unique_ptr<rnnoise::Rnnoise> denoiser;
    Feed feed;
    Frame frame;
  };
  tools::WorkerPool* pool_ = nullptr;
  neteq::ManualClock clock_;
  std::vector<Speaker> speakers_;
  std::unique_ptr<audioProcessor::Encoder> allMixEncoder_;
  std::vector<std::unique_ptr<audioProcessor::Encoder>> ownEncoders_;
  std::array<std::int16_t, neteq::NetEq::kAudio20msRoom> pulled_{};
  Frame allMix_{};
  std::vector<std::uint8_t> buf_;
  std::uint64_t encoded_ = 0;
  std::vector<std::uint64_t> ownEncoded_;  // per own encoder: no two tasks write one word
};

}  // namespace mixhall::benchkit
