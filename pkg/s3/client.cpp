#include "pkg/s3/client.h"

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "pkg/s3/sigv4.h"

namespace s3 {

using customErrors::Error;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The text of one XML element of an error answer ("<Code>...</Code>"), or empty.
std::string XmlElement(const std::string& xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  const auto a = xml.find(open);
  if (a == std::string::npos) return {};
  const auto b = xml.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return xml.substr(a + open.size(), b - a - open.size());
}

struct Transfer {
  Body* body = nullptr;
  Error bodyError;  // the body's own failure, reported instead of curl's "aborted by callback"
  std::string response;
  std::size_t maxKept = 1 << 20;  // error documents are small; only a read keeps the whole body
  std::map<std::string, std::string> headers;  // lower-case names
};

std::size_t ReadBody(char* buf, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto n = t.body->Read(std::span(reinterpret_cast<std::uint8_t*>(buf), size * count));
  if (!n.ok()) {
    t.bodyError = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

std::size_t WriteResponse(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.response.size() < t.maxKept) t.response.append(data, std::min(n, t.maxKept - t.response.size()));
  return n;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t.headers[std::move(name)] = std::string(value);
  }
  return size * count;
}

}  // namespace

std::string Describe(const ObjectInfo& info) {
  return fmt::format("{{Bucket:{} Key:{} ETag:{} Size:{}}}", info.bucket, info.key, info.etag, info.size);
}

struct Client::Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

customErrors::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
  if (!probe) return Error::New("s3: curl init failed");
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

customErrors::Result<Client::Response> Client::Do(std::string_view method, const std::string& bucket,
                                                  const std::string& key, Body* body, std::int64_t size,
                                                  std::string_view payloadSha256,
                                                  const std::map<std::string, std::string>& query,
                                                  std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("s3: curl init failed");

  std::string path = "/" + UriEncode(bucket, false);
  if (!key.empty()) path += "/" + UriEncode(key, true);
  const std::string canonicalQuery = CanonicalQuery(query);
  const std::string url = fmt::format("{}://{}{}{}{}", options_.useSSL ? "https" : "http", options_.endpoint, path,
                                      canonicalQuery.empty() ? "" : "?", canonicalQuery);

  CanonicalRequest req;
  req.method = std::string(method);
  req.encodedPath = path;
  req.query = query;
  req.payloadSha256 = payloadSha256.empty() ? std::string(body ? "UNSIGNED-PAYLOAD" : kEmptyPayloadSha256)
                                            : std::string(payloadSha256);
  const auto now = std::chrono::system_clock::now();
  req.headers["host"] = options_.endpoint;
  req.headers["x-amz-content-sha256"] = req.payloadSha256;
  req.headers["x-amz-date"] = FormatAmzDate(now);
  const Signature sig =
      Sign(req, SigningKey{options_.accessKey, options_.secretKey, options_.region, "s3"}, now);

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.headers) raw = curl_slist_append(raw, fmt::format("{}: {}", name, value).c_str());
  raw = curl_slist_append(raw, ("Authorization: " + sig.authorization).c_str());
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Transfer t;
  t.body = body;
  if (method == "GET") t.maxKept = static_cast<std::size_t>(-1);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The path is the one that was signed: curl must not fold "." or ".." segments of a key.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedLimit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.lowSpeedTime.count()));
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.useSSL ? "https" : "http");
  if (options_.insecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteResponse);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.bodyError) return Error::Wrap(t.bodyError, fmt::format("s3: {} {}: read body", method, url));
  if (rc != CURLE_OK)
    return Error::New(fmt::format("s3: {} {}: {}", method, url, curl_easy_strerror(rc)));
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.response);
  r.headers = std::move(t.headers);
  return r;
}

namespace {

Error StatusError(std::string_view what, long status, const std::string& body) {
  const std::string code = XmlElement(body, "Code"), message = XmlElement(body, "Message");
  if (code.empty()) return Error::New(fmt::format("s3: {}: status {}", what, status));
  return Error::New(fmt::format("s3: {}: status {}: {}: {}", what, status, code, message));
}

}  // namespace

customErrors::Result<ObjectInfo> Client::PutObject(const std::string& bucket, const std::string& key, Body& body,
                                                   std::int64_t size, std::string_view payloadSha256) {
  auto r = Do("PUT", bucket, key, &body, size, payloadSha256);
  if (!r.ok()) return r.error();
  if (r->status / 100 != 2) return StatusError(fmt::format("put {}/{}", bucket, key), r->status, r->body);
  ObjectInfo info{bucket, key, r->headers["etag"], size};
  return info;
}

Error Client::RemoveObject(const std::string& bucket, const std::string& key) {
  auto r = Do("DELETE", bucket, key, nullptr, 0, {});
  if (!r.ok()) return r.error();
  if (r->status / 100 != 2) return StatusError(fmt::format("remove {}/{}", bucket, key), r->status, r->body);
  return {};
}

customErrors::Result<bool> Client::BucketExists(const std::string& bucket) {
  auto r = Do("HEAD", bucket, {}, nullptr, 0, {});
  if (!r.ok()) return r.error();
  if (r->status == 404) return false;
  if (r->status / 100 != 2) return StatusError(fmt::format("head bucket {}", bucket), r->status, r->body);
  return true;
}

bool Client::IsOnline(std::chrono::milliseconds limit) {
  // A name no bucket has: only the store's answer matters, never a bucket's content.
  std::random_device rd;
  const std::string bucket = fmt::format("probe-{:08x}{:08x}", rd(), rd());
  auto r = Do("GET", bucket, {}, nullptr, 0, {}, {{"location", ""}}, limit);
  if (!r.ok()) return false;
  if (r->status / 100 == 2) return true;
  const std::string code = XmlElement(r->body, "Code");
  return code == "NoSuchBucket" || code == "AccessDenied";
}

customErrors::Result<std::string> Client::GetObject(const std::string& bucket, const std::string& key) {
  auto r = Do("GET", bucket, key, nullptr, 0, {});
  if (!r.ok()) return r.error();
  if (r->status / 100 != 2) return StatusError(fmt::format("get {}/{}", bucket, key), r->status, r->body);
  return std::move(r->body);
}

}  // namespace s3
