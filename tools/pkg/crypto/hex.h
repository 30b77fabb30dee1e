// Hexadecimal text of byte strings. The decoder's errors name the fault and its position but
// never the offending character: the texts decoded here are keys.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/crypto/io.h"

namespace crypto {

// Lower-case, two characters per byte.
std::string EncodeHex(std::span<const std::uint8_t> data);
// Upper- or lower-case digits, two per byte.
customErrors::Result<Bytes> DecodeHex(std::string_view text);

}  // namespace crypto
