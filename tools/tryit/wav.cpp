/*
 * Writes and reads 16-bit mono PCM WAV files with a fixed 44-byte little-endian header. WriteWav
 * builds the whole file in memory with the Put helpers and writes it in one call. ReadWav loads
 * the file, checks the header fields WriteWav sets and decodes the samples with the Get helpers,
 * so it accepts only that layout.
 */
#include "tools/tryit/wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tryit {

namespace {

constexpr std::size_t kHeaderSize = 44;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool WriteWav(const std::string& path, const Wav& wav) {
  // Two bytes per sample: 3 s at 48000 Hz gives 144000 samples and 288000 bytes.
  const auto dataBytes = static_cast<std::uint32_t>(wav.samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + dataBytes);
  for (char c : std::string("RIFF")) out.push_back(static_cast<std::uint8_t>(c));
  // The RIFF size counts all bytes after its own 8: the other 36 header bytes plus the data.
  Put32(out, 36 + dataBytes);
  for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
  Put32(out, 16);  // PCM format chunk
  Put16(out, 1);   // PCM
  Put16(out, 1);   // mono
  Put32(out, static_cast<std::uint32_t>(wav.rate));
  // Byte rate is the rate times 2 bytes per frame, so 96000 at 48000 Hz.
  Put32(out, static_cast<std::uint32_t>(wav.rate) * 2);
  Put16(out, 2);   // bytes per frame
  Put16(out, 16);  // bits per sample
  for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
  Put32(out, dataBytes);
  // The cast keeps the two's-complement bits, so -1 is written as FF FF.
  for (std::int16_t s : wav.samples) Put16(out, static_cast<std::uint16_t>(s));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // The stream state reports a failure to open or to write.
  return static_cast<bool>(f);
}

std::optional<Wav> ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<std::uint8_t> in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // A missing file reads as empty and fails the size check.
  if (in.size() < kHeaderSize || std::memcmp(in.data(), "RIFF", 4) != 0 || std::memcmp(in.data() + 8, "WAVEfmt ", 8) != 0 ||
      Get32(in.data() + 16) != 16 || Get16(in.data() + 20) != 1 || Get16(in.data() + 22) != 1 ||
      Get16(in.data() + 34) != 16 || std::memcmp(in.data() + 36, "data", 4) != 0)
    return std::nullopt;
  const std::uint32_t dataBytes = Get32(in.data() + 40);
  // The size is at least 44 here, so the subtraction cannot wrap; bytes after the data chunk are
  // ignored.
  if (dataBytes > in.size() - kHeaderSize || dataBytes % 2 != 0) return std::nullopt;
  Wav wav;
  wav.rate = static_cast<int>(Get32(in.data() + 24));
  wav.samples.resize(dataBytes / 2);
  for (std::size_t i = 0; i < wav.samples.size(); ++i)
    wav.samples[i] = static_cast<std::int16_t>(Get16(in.data() + kHeaderSize + 2 * i));
  return wav;
}

}  // namespace tryit
