// Request signing with the object store's signature version 4 (HMAC-SHA256 over a canonical
// form of the request). Pure functions: no I/O, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace s3 {

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); '/' stays
// as it is when keepSlash. This is the store's encoding of paths and query parts: no
// double encoding, no folding of "." or ".." segments.
std::string UriEncode(std::string_view text, bool keepSlash);

// Lower-case hex of SHA-256.
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view data);
// SHA-256 of data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const std::uint8_t> data);
  std::string HexDigest();  // once

 private:
  struct State;
  std::unique_ptr<State> state_;
};
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningKey {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::string service = "s3";
};

// What the signature covers.
struct CanonicalRequest {
  std::string method;
  std::string encodedPath;                    // already UriEncode'd, starts with "/"
  std::map<std::string, std::string> query;   // raw names and values; encoded while signing
  std::map<std::string, std::string> headers; // lower-case names; all of them are signed
  std::string payloadSha256;                  // hex, or "UNSIGNED-PAYLOAD"
};

struct Signature {
  std::string amzDate;        // YYYYMMDD'T'HHMMSS'Z', the x-amz-date header
  std::string authorization;  // the Authorization header's value
  std::string signatureHex;
};

// "k=v&k2=v2", sorted by encoded name, every name with "=" even when its value is empty.
std::string CanonicalQuery(const std::map<std::string, std::string>& query);

// Signs req at time t. The caller must send exactly the headers in req.headers (with host and
// x-amz-date among them: x-amz-date must hold the returned amzDate, so pass it in through
// FormatAmzDate first).
Signature Sign(const CanonicalRequest& req, const SigningKey& key, std::chrono::system_clock::time_point t);

std::string FormatAmzDate(std::chrono::system_clock::time_point t);

}  // namespace s3
