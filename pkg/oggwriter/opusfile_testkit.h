// Test support: an Ogg Opus file as the format's reference library (libopusfile) reads it:
// whether it opens, the length it declares and what decoding every sample gives. It applies
// the format's rules strictly (granule positions, pre-skip, page order), where players and
// ffmpeg are lenient.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace oggwriter::testkit {

struct OpusFileRead {
  int openError = 0;          // 0, or the library's code (OP_EBADTIMESTAMP, ...)
  int readError = 0;          // the first failed read's code, 0 when every read worked
  int channels = 0;
  std::int64_t pcmTotal = 0;  // samples per channel the file declares, pre-skip removed
  std::int64_t decoded = 0;   // samples per channel decoded from start to end
  double peak = 0;            // of the decoded samples, in [0, 1]
  bool Ok() const { return openError == 0 && readError == 0; }
  std::string Describe() const;
};

OpusFileRead ReadOpusFile(const std::filesystem::path& path);

}  // namespace oggwriter::testkit
