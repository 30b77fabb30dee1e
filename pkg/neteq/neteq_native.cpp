/*
 * Implements the plain-argument entry points on top of the jitter buffer library. init_neteq
 * validates the codec, sample rate and limits, then builds the jitter buffer from a shared decoder
 * factory and a clock (the given ManualClock or the real-time clock). It registers the one payload
 * type and hands a heap-allocated NativeNetEq back through the handle. The other calls check the
 * handle and forward to the library, reusing the state's RTP header and audio frame on every
 * insert and pull. destroy deletes the state and nulls the handle.
 */
#include "pkg/neteq/neteq_native.h"

#include <optional>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_format.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/neteq/neteq.h"
#include "api/rtp_headers.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "pkg/neteq/decoder_setup.h"
#include "pkg/neteq/manual_clock.h"
#include "pkg/neteq/native_state.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/clock.h"

namespace neteq {

namespace native {

// The library's built-in decoder factory lacks Opus and aborts on the first Opus packet;
// this one carries exactly the system's codecs.
const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& DecoderFactory() {
  // The function-local static is built once, on first use, and every handle shares it; returning a
  // const reference means no reference-count change per call.
  static const rtc::scoped_refptr<webrtc::AudioDecoderFactory> factory =
      webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                        webrtc::AudioDecoderG711>();
  return factory;
}

// The sampleRate passed in is the RTP clock rate and goes into the format unchanged, so a pair the
// codec cannot serve, such as pcmu at 48000, is left for the factory check in init_neteq to
// refuse.
std::optional<webrtc::SdpAudioFormat> FormatFor(CodecType codec, int sampleRate) {
  switch (codec) {
    case CodecType::Opus:
      return webrtc::SdpAudioFormat("opus", sampleRate, 2,
                                    {{"stereo", "0"},
                                     {"minptime", "10"},
                                     {"maxptime", "20"},
                                     {"useinbandfec", "1"},
                                     {"sprop-stereo", "0"},
                                     {"cbr", "0"},
                                     {"ptime", "20"}});
    case CodecType::PCMU:
      return webrtc::SdpAudioFormat("pcmu", sampleRate, 1);
    case CodecType::PCMA:
      return webrtc::SdpAudioFormat("pcma", sampleRate, 1);
    case CodecType::G722:
      return webrtc::SdpAudioFormat("g722", sampleRate, 1);
  }
  // Reached only for ints cast into CodecType outside its cases, for example 9 or -1; nullopt
  // makes init_neteq fail.
  return std::nullopt;
}

}  // namespace native

namespace {

// The library logs to stderr by default; the service has its own logger.
void SilenceLibraryLogging() {
  static std::once_flag once;
  // call_once sets the level a single time even when several first inits race.
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}

// Any other rate, for example 44100 or 0, is refused before the library sees it.
bool ValidSampleRate(int hz) { return hz == 8000 || hz == 16000 || hz == 32000 || hz == 48000; }

}  // namespace

// Every refusal returns before *handle is written, so on failure the caller's value stays as it
// was.
int32_t init_neteq(NetEqHandle* handle, int sample_rate, uint8_t payload_type, bool fast_accelerate,
                   bool muted_state, int max_packets_in_buffer, int max_delay_ms, int codec,
                   ManualClock* clock) {
  if (handle == nullptr) return -1;
  SilenceLibraryLogging();

  // Refuse up front what the library would otherwise coerce, assert on or abort with.
  const std::optional<webrtc::SdpAudioFormat> format =
      native::FormatFor(static_cast<CodecType>(codec), sample_rate);
  // payload_type is uint8_t, so only 128 to 255 fail the > 127 check, since the RTP payload type
  // field has 7 bits.
  if (!ValidSampleRate(sample_rate) || max_packets_in_buffer <= 0 || max_delay_ms < 0 ||
      payload_type > 127 || !format) {
    return -1;
  }
  const auto& factory = native::DecoderFactory();
  // An unsupported codec and rate pair is refused here, at init.
  if (!factory->IsSupportedDecoder(*format)) return -1;

  webrtc::NetEq::Config config;
  config.sample_rate_hz = sample_rate;
  config.max_packets_in_buffer = static_cast<size_t>(max_packets_in_buffer);
  config.max_delay_ms = max_delay_ms;
  config.min_delay_ms = 0;
  config.enable_fast_accelerate = fast_accelerate;
  config.enable_muted_state = muted_state;
  config.enable_rtx_handling = false;

  // Without a given clock the library runs on real time; with a ManualClock, time moves only when
  // its owner advances it.
  webrtc::Clock* library_clock = clock != nullptr ? static_cast<webrtc::Clock*>(clock->native())
                                                  : webrtc::Clock::GetRealTimeClock();
  // The state stays in a unique_ptr until every step succeeds, so each early return below frees it
  // and leaves *handle alone.
  auto state = std::make_unique<NativeNetEq>();
  state->neteq = webrtc::DefaultNetEqFactory().CreateNetEq(config, factory, library_clock);
  if (!state->neteq) return -1;
  if (!state->neteq->RegisterPayloadType(payload_type, *format)) return -1;
  state->neteq->DisableNack();

  *handle = state.release();
  return 0;
}

// The header is kept in the state and reused, so only the five fields set below change per call;
// the rest keep their earlier values.
int32_t neteq_insert_packet(NetEqHandle* handle, bool marker, uint8_t payload_type,
                            uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc,
                            const uint8_t* payload, size_t payload_len) {
  if (handle == nullptr || *handle == nullptr) return -2;
  NativeNetEq& s = **handle;
  webrtc::RTPHeader& h = s.header;
  h.markerBit = marker;
  h.payloadType = payload_type;
  h.sequenceNumber = sequence_number;
  h.timestamp = timestamp;
  h.ssrc = ssrc;
  // A zero length selects an empty-packet insert even with a valid pointer, and so does a null
  // pointer with a nonzero length.
  if (payload_len > 0 && payload != nullptr) {
    return s.neteq->InsertPacket(h, rtc::ArrayView<const uint8_t>(payload, payload_len));
  }
  s.neteq->InsertEmptyPacket(h);
  return 0;
}

// The result is samples per channel of one library frame, so out must hold n samples when channels
// is 1 and 2n otherwise.
int32_t neteq_get_audio(NetEqHandle* handle, int16_t* out, int channels, bool* muted,
                        int* vad_activity, int* speech_type) {
  if (handle == nullptr || *handle == nullptr || out == nullptr || muted == nullptr ||
      vad_activity == nullptr || speech_type == nullptr) {
    return -1;
  }
  NativeNetEq& s = **handle;
  webrtc::AudioFrame& frame = s.frame;
  if (s.neteq->GetAudio(&frame, muted) != webrtc::NetEq::kOK) return -1;

  // Mono by configuration: the decoders are built mono, so one channel is the piece.
  const size_t n = frame.samples_per_channel_;
  // Either muted flag zeroes the output, over the same span the copy paths would write: n samples
  // for mono, 2n interleaved otherwise.
  if (*muted || frame.muted()) {
    std::memset(out, 0, n * sizeof(int16_t) * (channels == 1 ? 1 : 2));
  } else {
    const int16_t* data = frame.data();
    // A frame reporting zero channels is read as mono, so indexes are never multiplied by zero.
    const size_t stride = frame.num_channels_ > 0 ? frame.num_channels_ : 1;
    if (channels == 1) {
      // A mono frame is copied in one memcpy; a multi-channel frame gives its first channel, for
      // example indexes 0, 2, 4, ... with stride 2.
      if (stride == 1) {
        std::memcpy(out, data, n * sizeof(int16_t));
      } else {
        for (size_t i = 0; i < n; ++i) out[i] = data[i * stride];
      }
    } else {
      // Any channel count other than 1 writes two channels, each a copy of the frame's first
      // channel: out[0] = out[1] = data[0], out[2] = out[3] = data[stride], and so on.
      for (size_t i = 0; i < n; ++i) {
        out[2 * i] = data[i * stride];
        out[2 * i + 1] = data[i * stride];
      }
    }
  }
  *vad_activity = static_cast<int>(frame.vad_activity_);
  *speech_type = static_cast<int>(frame.speech_type_);
  // For example, a 10 ms frame at 48000 Hz gives 480.
  return static_cast<int32_t>(n);
}

int32_t neteq_get_stats(NetEqHandle* handle, uint64_t* delay_total_ms, uint64_t* emitted_count) {
  if (handle == nullptr || *handle == nullptr || delay_total_ms == nullptr ||
      emitted_count == nullptr) {
    return -1;
  }
  const webrtc::NetEqLifetimeStatistics stats = (*handle)->neteq->GetLifetimeStatistics();
  *delay_total_ms = stats.jitter_buffer_delay_ms;
  *emitted_count = stats.jitter_buffer_emitted_count;
  return 0;
}

int32_t neteq_get_buffer_size(NetEqHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  return (*handle)->neteq->SyncBufferSizeMs();
}

int32_t destroy(NetEqHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  (*handle)->neteq->FlushBuffers();
  delete *handle;
  *handle = nullptr;
  return 0;
}

int32_t flushBuffers(NetEqHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  (*handle)->neteq->FlushBuffers();
  return 0;
}

}  // namespace neteq
