// What the hub hands the speech record: a speaker's identity and one 20 ms frame of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace speechRecorder {

// A speaker as the speech record knows it; tracks are keyed by UserID alone, ID is carried.
struct Speaker {
  std::string ID;
  std::string UserID;
};

using SpeakerPtr = std::shared_ptr<const Speaker>;

// One frame of the record: PCM samples, an encoded Opus frame, or a silence marker (neither).
// Frames are recycled from record to record, so the vectors keep their capacity.
struct Frame {
  SpeakerPtr speaker;
  std::chrono::nanoseconds recordTime{0};
  bool isSilent = false;
  std::vector<float> pcm;             // 960 samples at 48 kHz, or empty
  std::vector<std::uint8_t> encoded;  // one 20 ms Opus frame, or empty
};

}  // namespace speechRecorder
