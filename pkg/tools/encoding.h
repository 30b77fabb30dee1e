// Text form of values carried inside gRPC fields (session descriptions): JSON, optionally
// gzip, then standard base64. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"
#include "pkg/tools/json_convert.h"

namespace tools {

// Unzip refuses to inflate past this: a peer's few kilobytes must not become gigabytes.
// Far above any session description.
inline constexpr std::size_t kMaxUnzippedBytes = std::size_t{8} << 20;

extern const customErrors::Error ErrGzipHeader;      // "gzip: invalid header"
extern const customErrors::Error ErrGzipChecksum;    // "gzip: invalid checksum"
extern const customErrors::Error ErrUnexpectedEOF;   // "unexpected EOF"
extern const customErrors::Error ErrUnzipTooLarge;   // inflated data above the limit
extern const customErrors::Error ErrBase64;          // wrapped with the offending position

// Byte strings are std::string. gzip at the default level, with a sync flush before the close.
customErrors::Result<std::string> Zip(std::string_view data);
// Reads every gzip member to the end; a damaged stream or a bad checksum is an error.
customErrors::Result<std::string> Unzip(std::string_view gz, std::size_t maxSize = kMaxUnzippedBytes);

// Standard alphabet with '=' padding, no line breaks.
std::string Base64Encode(std::string_view data);
// Padding is required; CR and LF are skipped, any other stray byte is an error.
customErrors::Result<std::string> Base64Decode(std::string_view text);

customErrors::Result<std::string> EncodeJSON(const nlohmann::json& value, bool zip);
customErrors::Result<nlohmann::json> DecodeJSON(std::string_view text, bool zip);

// Any value with a nlohmann to_json.
template <class T>
customErrors::Result<std::string> Encode(const T& value, bool zip) {
  auto j = ToJSON(value);
  if (!j.ok()) return j.error();
  return EncodeJSON(*j, zip);
}

// The inverse of Encode into dst (any type with a nlohmann from_json); dst is left untouched
// on error.
template <class T>
customErrors::Error Decode(std::string_view text, bool zip, T& dst) {
  auto j = DecodeJSON(text, zip);
  if (!j.ok()) return j.error();
  return FromJSON(*j, dst);
}

}  // namespace tools
