/*
 * Builds a version 4 UUID from 16 random bytes, and passes on FillRandom's error when the random
 * source fails.
 */
#include "pkg/tools/uuid.h"

#include "pkg/tools/random.h"

namespace tools {

using customErrors::Error;

customErrors::Result<std::string> NewUUID() {
  unsigned char b[16];
  if (Error err = FillRandom(b, sizeof b)) return err;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping: 32 hex digits plus 4
    // dashes make the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace tools
