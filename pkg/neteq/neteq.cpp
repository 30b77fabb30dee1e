/*
 * Runs each NetEq call through a C-style handle API. InitNetEQ builds the object and initialises
 * cNetEq_. Every later call takes mutex_ and checks the handle: when it is null, it refuses with
 * ErrNetEqDestroyed or returns 0. Otherwise it passes &cNetEq_ to the wrapper function and turns a
 * nonzero result into an error. Close releases the handle through destroy, and the destructor
 * calls Close.
 */
#include "pkg/neteq/neteq.h"

#include <fmt/format.h>

namespace neteq {

using customErrors::Error;
using customErrors::Result;

const Error ErrNetEqDestroyed = Error::New("netEq destroyed!");

namespace {
const Error ErrGetAudio = Error::New("error get audio!");
const Error ErrGetStats = Error::New("neteq_get_stats err");
}  // namespace

Result<std::unique_ptr<NetEq>> InitNetEQ(const NetEqConfig& config, ManualClock* clock) {
  // Built with new because the constructor is private and only this friend can reach it;
  // make_unique could not.
  std::unique_ptr<NetEq> n(new NetEq(config));
  const int32_t res = init_neteq(&n->cNetEq_, config.inClockRate, config.payloadType,
                                 config.enableFastAccelerate, config.enableMutedState,
                                 config.maxPacketsInBuffer, config.maxDelayMs,
                                 static_cast<int>(config.codec), clock);
  // On failure n goes out of scope here, and its destructor runs Close.
  if (res != 0) return Error::New(fmt::format("can't init neteq! resInit={}", res));
  return n;
}

NetEq::~NetEq() { Close(); }

Error NetEq::InsertPacket(const RtpHeader& header, std::span<const uint8_t> payload) {
  std::lock_guard lock(mutex_);
  if (cNetEq_ == nullptr) return ErrNetEqDestroyed;
  // config_.payloadType is passed in place of header.payloadType. An empty payload passes size 0.
  const int32_t res =
      neteq_insert_packet(&cNetEq_, header.marker, config_.payloadType, header.sequenceNumber,
                          header.timestamp, header.ssrc, payload.data(), payload.size());
  if (res != 0) return Error::New(fmt::format("can't insert packet!!! res={}", res));
  return {};
}

Result<Audio> NetEq::PullPieces(std::span<int16_t> out, int pieces) {
  std::lock_guard lock(mutex_);
  if (cNetEq_ == nullptr) return ErrNetEqDestroyed;
  Audio audio;
  int vad = 0;
  int speech = 0;
  // Each call writes one 10 ms piece at offset audio.samples, so the pieces lie back to back: at
  // 48 kHz the first fills 0..479 and the second 480..959.
  for (int i = 0; i < pieces; ++i) {
    const int32_t n = neteq_get_audio(&cNetEq_, out.data() + audio.samples, 1, &audio.muted, &vad,
                                      &speech);
    // A failing piece discards the whole pull, although samples of earlier pieces are already in
    // out.
    if (n <= 0) return ErrGetAudio;
    audio.samples += static_cast<size_t>(n);
  }
  // vad and speech are overwritten by every piece, so only the last piece's codes reach the
  // result.
  audio.vadActivity = static_cast<VADActivity>(vad);
  audio.speechType = static_cast<SpeechType>(speech);
  return audio;
}

Result<Audio> NetEq::GetAudio20ms(std::span<int16_t> out) {
  // The decoders top out at 48 kHz mono, 480 samples per piece, so this room always suffices.
  if (out.size() < kAudio20msRoom) return ErrGetAudio;
  return PullPieces(out, 2);
}

Result<Audio> NetEq::GetAudioDefault(std::span<int16_t> out) {
  // One 10 ms piece at 48 kHz mono is 480 samples, within the 500 checked here.
  if (out.size() < kAudioDefaultRoom) return ErrGetAudio;
  return PullPieces(out, 1);
}

Result<Stats> NetEq::GetStats() {
  std::lock_guard lock(mutex_);
  if (cNetEq_ == nullptr) return ErrNetEqDestroyed;
  Stats stats;
  if (neteq_get_stats(&cNetEq_, &stats.JitterBufferDelay, &stats.JitterBufferEmittedCount) != 0) {
    return ErrGetStats;
  }
  return stats;
}

int NetEq::FlushBuffers() {
  std::lock_guard lock(mutex_);
  if (cNetEq_ == nullptr) return 0;
  return flushBuffers(&cNetEq_);
}

int NetEq::GetBufSize() {
  std::lock_guard lock(mutex_);
  if (cNetEq_ == nullptr) return 0;
  return neteq_get_buffer_size(&cNetEq_);
}

int NetEq::Close() {
  std::lock_guard lock(mutex_);
  if (cNetEq_ == nullptr) return 0;
  // Because destroy nulls the handle, a second Close, or the destructor after Close, returns 0
  // without calling the wrapper.
  return destroy(&cNetEq_);  // clears cNetEq_
}

}  // namespace neteq
