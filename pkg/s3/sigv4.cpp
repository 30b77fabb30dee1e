#include "pkg/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace s3 {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string ToHex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

using Mac = std::array<unsigned char, 32>;

Mac Hmac(std::span<const unsigned char> key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Header values are signed trimmed, with inner runs of blanks folded to one.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string FormatUtc(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xF]);
    }
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};
Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
void Sha256::Update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }
std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  return ToHex(md, n);
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  return ToHex(md, sizeof md);
}

std::string Sha256Hex(std::string_view data) {
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string FormatAmzDate(std::chrono::system_clock::time_point t) { return FormatUtc(t, "%Y%m%dT%H%M%SZ"); }

std::string CanonicalQuery(const std::map<std::string, std::string>& query) {
  std::map<std::string, std::string> encoded;
  for (const auto& [k, v] : query) encoded.emplace(UriEncode(k, false), UriEncode(v, false));
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

Signature Sign(const CanonicalRequest& req, const SigningKey& key, std::chrono::system_clock::time_point t) {
  Signature sig;
  sig.amzDate = FormatAmzDate(t);
  const std::string day = FormatUtc(t, "%Y%m%d");

  std::string headers, signedHeaders;
  for (const auto& [name, value] : req.headers) {  // std::map: sorted by name
    headers += fmt::format("{}:{}\n", name, CanonicalHeaderValue(value));
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders += name;
  }
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.encodedPath,
                                            CanonicalQuery(req.query), headers, signedHeaders, req.payloadSha256);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, key.region, key.service);
  const std::string toSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", sig.amzDate, scope, Sha256Hex(canonical));

  const std::string secret = "AWS4" + key.secretKey;
  Mac k = Hmac(std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), day);
  k = Hmac(k, key.region);
  k = Hmac(k, key.service);
  k = Hmac(k, "aws4_request");
  const Mac mac = Hmac(k, toSign);
  sig.signatureHex = ToHex(mac.data(), mac.size());
  sig.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", key.accessKey,
                                  scope, signedHeaders, sig.signatureHex);
  return sig;
}

}  // namespace s3
