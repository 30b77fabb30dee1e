/*
 * Converts bytes to lower-case hex text and back. The decoder checks whole pairs first, then a
 * lone last character.
 */
#include "tools/pkg/crypto/hex.h"

#include <fmt/format.h>

namespace crypto {

using customErrors::Error;

std::string EncodeHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high nibble comes first, so 0xa0 gives "a0".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace {

// -1 marks any character outside the three digit ranges.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

customErrors::Result<Bytes> DecodeHex(std::string_view text) {
  // A bad character is reported before an odd length, as far as it lies in whole pairs.
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = DigitValue(text[i]);
    const int lo = DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: "0Q" reports offset 1 because hi is valid.
      return Error::New(fmt::format("invalid hexadecimal character at offset {}", hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A leftover character means odd length, but it is checked as a digit first, so a bad last
  // character reports its offset.
  if (i < text.size()) {
    if (DigitValue(text[i]) < 0) return Error::New(fmt::format("invalid hexadecimal character at offset {}", i));
    return Error::New(fmt::format("odd length hexadecimal text: {} characters", text.size()));
  }
  return out;
}

}  // namespace crypto
