/*
 * Opens an Ogg Opus file with libopusfile and fills an OpusFileRead with the open error, channel
 * count and declared length. It then decodes the whole stream as interleaved stereo, counting the
 * samples per channel and tracking the largest magnitude. Describe turns these fields into one
 * line for test messages.
 */
#include "pkg/oggwriter/opusfile_testkit.h"

#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace oggwriter::testkit {

std::string OpusFileRead::Describe() const {
  return fmt::format("open error {}, read error {}, {} channels, declared {} samples, decoded {}, peak {:.3f}",
                     openError, readError, channels, pcmTotal, decoded, peak);
}

OpusFileRead ReadOpusFile(const std::filesystem::path& path) {
  OpusFileRead r;
  OggOpusFile* f = op_open_file(path.c_str(), &r.openError);
  // When opening fails, only openError is set and every other field stays 0.
  if (!f) return r;
  r.channels = op_channel_count(f, -1);
  r.pcmTotal = op_pcm_total(f, -1);
  std::vector<float> pcm(5760 * 2);
  for (;;) {
    const int n = op_read_float_stereo(f, pcm.data(), static_cast<int>(pcm.size()));
    if (n == 0) break;
    if (n < 0) {
      if (!r.readError) r.readError = n;
      if (n != OP_HOLE) break;  // a hole is reported once and decoding goes on
      continue;
    }
    r.decoded += n;
    // n counts samples per channel, so 2 * n interleaved floats were written and are scanned.
    for (int i = 0; i < 2 * n; ++i) r.peak = std::max(r.peak, static_cast<double>(std::fabs(pcm[i])));
  }
  op_free(f);
  return r;
}

}  // namespace oggwriter::testkit
