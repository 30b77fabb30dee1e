// The state behind a native handle. Only the native layer and its own tests include it: it
// brings in the library's headers.
#pragma once

#include <memory>

#include "api/audio/audio_frame.h"
#include "api/neteq/neteq.h"
#include "api/rtp_headers.h"
#include "pkg/neteq/neteq_native.h"

namespace neteq {

struct NativeNetEq {
  std::unique_ptr<webrtc::NetEq> neteq;
  // Reused by every call: an AudioFrame is 15 KB and an RTP header carries extension state.
  webrtc::AudioFrame frame;
  webrtc::RTPHeader header;
};

}  // namespace neteq
