// What one tick exchanges between the tracks and the mix.
#pragma once

#include "internal/pkg/mixhall/mix.h"

namespace mixhall {

// One track's 20 ms frame with the user's voice power (0 when the user is not speaking).
struct PCM {
  Frame pcm;
  double vadPower = 0;
};

}  // namespace mixhall

#include "internal/pkg/speechRecorder/frame.h"

namespace mixhall {

using Speaker = speechRecorder::Speaker;
using SpeakerPtr = speechRecorder::SpeakerPtr;

}  // namespace mixhall
