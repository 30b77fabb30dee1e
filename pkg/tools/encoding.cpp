/*
 * Implements the gzip, base64 and JSON conversions on zlib, OpenSSL's block base64 and
 * nlohmann::json. EncodeJSON dumps the value, optionally zips it, then base64-encodes; DecodeJSON
 * runs the same steps backwards. Zip and Unzip each hold one z_stream for the call and end it on
 * every return after a successful init.
 */
#include "pkg/tools/encoding.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <fmt/format.h>

namespace tools {

using customErrors::Error;
using customErrors::Result;

const Error ErrGzipHeader = Error::New("gzip: invalid header");
const Error ErrGzipChecksum = Error::New("gzip: invalid checksum");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrUnzipTooLarge = Error::New("gzip: inflated data too large");
const Error ErrBase64 = Error::New("illegal base64 data");

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper only
constexpr std::size_t kChunk = 16 * 1024;

// Prefers the stream's own message and falls back to zlib's text for the return code.
Error zlibError(const char* what, int code, const z_stream& zs) {
  return Error::New(fmt::format("gzip: {}: {}", what, zs.msg ? zs.msg : zError(code)));
}

// Sorts zlib's data errors into the classes a caller can act on.
Error inflateError(const z_stream& zs) {
  // These are compared with zlib's exact message strings; any other data error becomes a generic
  // corrupt-input error.
  std::string_view msg = zs.msg ? zs.msg : "";
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "header crc mismatch")
    return ErrGzipHeader;
  if (msg == "incorrect data check" || msg == "incorrect length check") return ErrGzipChecksum;
  return Error::New(fmt::format("flate: corrupt input: {}", msg));
}

}  // namespace

Result<std::string> Zip(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("init", rc, zs);

  // Sized from deflateBound for the whole input, so the loop below seldom has to grow the buffer.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');  // +64: the sync flush's block
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    for (;;) {
      // The write position is recomputed from total_out on each pass because a resize may move the
      // buffer.
      if (zs.total_out == out.size()) out.resize(out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
      zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
      rc = deflate(&zs, flush);
      if (flush == Z_FINISH && rc == Z_STREAM_END) break;
      // A flush is through once it left room; Z_BUF_ERROR then means nothing was pending.
      if (flush != Z_FINISH && (rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out > 0) break;
      // Output full with input or flush data still pending: the buffer doubles and the same flush
      // mode is called again.
      if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0) continue;  // grow and go on
      Error err = zlibError(flush == Z_FINISH ? "close" : "flush", rc, zs);
      deflateEnd(&zs);
      return err;
    }
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> Unzip(std::string_view gz, std::size_t maxSize) {
  // Empty input is rejected before zlib is set up.
  if (gz.empty()) return Error::New("EOF");  // no header at all

  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return zlibError("init", rc, zs);

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());

  std::string out;
  char buf[kChunk];
  Error err;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - zs.avail_out;
    // Checked before appending, so out never exceeds maxSize: with maxSize 10 and 12 bytes from
    // one call, nothing of them is kept.
    if (out.size() + produced > maxSize) {
      err = Error::WrapText(ErrUnzipTooLarge,
                            fmt::format("gzip: inflated data exceeds {} bytes", maxSize));
      break;
    }
    out.append(buf, produced);

    if (rc == Z_STREAM_END) {
      // Concatenated members form one stream; anything after a member must be another one.
      if (zs.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so the next member is read from where the previous
      // one ended.
      rc = inflateReset(&zs);
      if (rc != Z_OK) {
        err = zlibError("reset", rc, zs);
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // zlib wanted more input and none is left: the data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = ErrUnexpectedEOF;  // the stream stops before its end
      break;
    }
    if (rc == Z_DATA_ERROR) {
      err = inflateError(zs);
      break;
    }
    err = zlibError("read", rc, zs);
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Four characters per started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // OpenSSL's block decoder takes '=' anywhere and trims whitespace; the checks here make it
  // the strict standard decoding.
  std::string clean;
  // A copy is made only when a CR or LF is present.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') clean.push_back(c);
    text = clean;
  }
  if (text.empty()) return std::string();
  // The reported position is the start of the last incomplete group: 6 characters report 4.
  if (text.size() % 4 != 0)
    return Error::WrapText(ErrBase64, fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4));
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::size_t body = text.size() - pad;
  // Any '=' before the padding, or any byte outside the alphabet, is rejected here with its
  // position.
  for (std::size_t i = 0; i < body; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return Error::WrapText(ErrBase64, fmt::format("illegal base64 data at input byte {}", i));
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error::WrapText(ErrBase64, "illegal base64 data");
  // EVP_DecodeBlock counts padded positions as zero bytes, so a four-character input ending in one
  // '=' gives 3, and subtracting pad leaves 2.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<std::string> EncodeJSON(const nlohmann::json& value, bool zip) {
  std::string text;
  try {
    // Compact output without ASCII escaping; invalid UTF-8 in strings is replaced rather than
    // thrown.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!zip) return Base64Encode(text);
  auto gz = Zip(text);
  if (!gz.ok()) return gz.error();
  return Base64Encode(gz.value());
}

Result<nlohmann::json> DecodeJSON(std::string_view text, bool zip) {
  auto raw = Base64Decode(text);
  if (!raw.ok()) return raw.error();
  std::string data = std::move(raw).value();
  if (zip) {
    // Runs with the default size limit, so an oversized payload fails with ErrUnzipTooLarge.
    auto plain = Unzip(data);
    if (!plain.ok()) return plain.error();
    data = std::move(plain).value();
  }
  try {
    return nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace tools
