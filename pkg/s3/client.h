// A small client of an S3-compatible object store over libcurl: path-style addressing,
// signature version 4, put, remove and the bucket-exists check. Every call is one blocking
// request on the calling thread with its own curl handle, so one Client serves any number of
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/customErrors/error.h"

namespace s3 {

// A request body read front to back; Read fills the start of buf and gives how many bytes it
// wrote, 0 at the end. An error aborts the request with that error.
class Body {
 public:
  virtual ~Body() = default;
  virtual customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

struct ClientOptions {
  std::string endpoint;  // host[:port], no scheme
  std::string accessKey;
  std::string secretKey;
  std::string region = "dc1";
  bool useSSL = false;
  bool insecureSkipVerify = false;
  // A store that does not answer the connection, or a transfer that stalls (below
  // lowSpeedLimit bytes per second for lowSpeedTime), fails the request instead of holding
  // its caller forever.
  std::chrono::milliseconds connectTimeout{10000};
  long lowSpeedLimit = 1;
  std::chrono::seconds lowSpeedTime{60};
};

// What the store answered for a stored object.
struct ObjectInfo {
  std::string bucket;
  std::string key;
  std::string etag;
  std::int64_t size = 0;
};
// "{Bucket:b Key:k ETag:e Size:n}"
std::string Describe(const ObjectInfo& info);

class Client {
 public:
  // Fails only when curl cannot be set up.
  static customErrors::Result<std::shared_ptr<Client>> New(ClientOptions options);

  // Sends size bytes of body under key. payloadSha256 is the body's SHA-256 in hex (the store
  // then checks the body against the signature), or empty to send it unsigned.
  customErrors::Result<ObjectInfo> PutObject(const std::string& bucket, const std::string& key, Body& body,
                                             std::int64_t size, std::string_view payloadSha256);
  customErrors::Error RemoveObject(const std::string& bucket, const std::string& key);
  customErrors::Result<bool> BucketExists(const std::string& bucket);
  // Whether the store answers: one bucket-location request for a random bucket name, given up
  // after limit. Reachable when it succeeds or the store says that the bucket does not exist
  // or that access is denied; any other answer, and any network failure, is not.
  bool IsOnline(std::chrono::milliseconds limit = std::chrono::seconds(3));
  // The object's bytes (tests and tools; nothing on the recording path reads back).
  customErrors::Result<std::string> GetObject(const std::string& bucket, const std::string& key);

  const ClientOptions& Options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  struct Response;
  // limit 0: no bound on the whole request (the connect timeout and low-speed limit apply).
  customErrors::Result<Response> Do(std::string_view method, const std::string& bucket, const std::string& key,
                                    Body* body, std::int64_t size, std::string_view payloadSha256,
                                    const std::map<std::string, std::string>& query = {},
                                    std::chrono::milliseconds limit = {});

  const ClientOptions options_;
};

}  // namespace s3
