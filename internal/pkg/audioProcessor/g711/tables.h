// G.711 code tables (ITU-T G.711), built at compile time. Entry i of the µ-law table is the code
// of the positive linear value 4*i, entry i of the A-law table the code of 16*i; the last entries
// cover 32768 so that the magnitude of -32768 has a code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace audioProcessor::g711 {

inline constexpr std::size_t kUlawTableSize = 8193;
inline constexpr std::size_t kAlawTableSize = 2049;

namespace detail {

// Index of the segment whose end bounds value; 8 when value is beyond the last.
constexpr int Segment(int value, const std::array<int, 8>& ends) {
  for (int seg = 0; seg < 8; ++seg) {
    if (value <= ends[seg]) return seg;
  }
  return 8;
}

// µ-law code of a non-negative 14-bit magnitude (the 16-bit value shifted right by 2).
constexpr std::uint8_t UlawCode(int magnitude14) {
  constexpr int kClip = 8159;
  constexpr int kBias = 0x84 >> 2;
  constexpr std::array<int, 8> kEnds = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int v = magnitude14 > kClip ? kClip : magnitude14;
  v += kBias;
  const int seg = Segment(v, kEnds);
  if (seg >= 8) return 0x7F ^ 0xFF;
  return static_cast<std::uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0xF)) ^ 0xFF);
}

// A-law code of a non-negative 13-bit magnitude (the 16-bit value shifted right by 3).
constexpr std::uint8_t AlawCode(int magnitude13) {
  constexpr std::array<int, 8> kEnds = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  const int seg = Segment(magnitude13, kEnds);
  if (seg >= 8) return 0x7F ^ 0xD5;
  int code = seg << 4;
  code |= (seg < 2 ? magnitude13 >> 1 : magnitude13 >> seg) & 0xF;
  return static_cast<std::uint8_t>(code ^ 0xD5);
}

constexpr std::array<std::uint8_t, kUlawTableSize> MakeUlawTable() {
  std::array<std::uint8_t, kUlawTableSize> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = UlawCode(static_cast<int>(4 * i) >> 2);
  return t;
}

constexpr std::array<std::uint8_t, kAlawTableSize> MakeAlawTable() {
  std::array<std::uint8_t, kAlawTableSize> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = AlawCode(static_cast<int>(16 * i) >> 3);
  return t;
}

}  // namespace detail

inline constexpr std::array<std::uint8_t, kUlawTableSize> kUlawTable = detail::MakeUlawTable();
inline constexpr std::array<std::uint8_t, kAlawTableSize> kAlawTable = detail::MakeAlawTable();

// Codes of one 16-bit sample; a negative sample takes its magnitude's code with bit 7 cleared.
constexpr std::uint8_t UlawOf(std::int16_t s) {
  return s >= 0 ? kUlawTable[s >> 2] : kUlawTable[(-static_cast<int>(s)) >> 2] & 0x7F;
}
constexpr std::uint8_t AlawOf(std::int16_t s) {
  return s >= 0 ? kAlawTable[s >> 4] : kAlawTable[(-static_cast<int>(s)) >> 4] & 0x7F;
}

}  // namespace audioProcessor::g711
