// 16-bit mono PCM WAV files: what the try-it client writes for each listener and its test reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tryit {

struct Wav {
  int rate = 48000;
  std::vector<std::int16_t> samples;
};

// False when the file could not be written whole.
bool WriteWav(const std::string& path, const Wav& wav);
// Only the plain form WriteWav makes (PCM, mono, 16-bit, one data chunk); nullopt otherwise.
std::optional<Wav> ReadWav(const std::string& path);

}  // namespace tryit
