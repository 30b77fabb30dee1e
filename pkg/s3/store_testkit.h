// Test support: a real local object store that checks signatures (the npm S3 server behind a
// small front, testdata/s3_server.js), started on a free loopback port with a fresh data
// folder, a bucket and random credentials. The front can fail or stall the next requests, or
// go away for a while, and counts what it served, so tests see retries and concurrency from
// the store's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/s3/client.h"
#include "pkg/tools/child_process_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace s3::testkit {

struct StoreStats {
  int requests = 0;  // object and bucket requests, faults included
  int puts = 0;
  int inFlight = 0;
  int maxInFlight = 0;  // since start or the last Reset
  std::int64_t bytesReceived = 0;  // by the requests that were failed or stalled
};

class LocalStore {
 public:
  // Why a store cannot run here (no node, no npm package), or nothing when it can.
  static std::optional<std::string> Unavailable();
  // Starts the store with one bucket; a failure is a test failure and leaves Ok() false.
  explicit LocalStore(std::string bucket = "records");
  ~LocalStore();

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Bucket() const { return bucket_; }
  const std::string& AccessKey() const { return accessKey_; }
  const std::string& SecretKey() const { return secretKey_; }
  ClientOptions Options() const;
  std::shared_ptr<Client> NewClient() const;

  // The next count object requests read their whole body and are answered with status.
  void FailNext(int count, int status = 503);
  // The next count object requests read their whole body and are never answered.
  void StallNext(int count);
  // The next count object requests wait, unread, until Release passes them on to the store.
  void HoldNext(int count);
  void Release();
  // From its return on, nothing listens on the port for d (connections are refused, open ones
  // closed); then the store takes the port again with its data: a store that restarts.
  void DownFor(std::chrono::milliseconds d);
  StoreStats Stats();
  // Drops armed faults and zeroes the counters.
  void Reset();
  // Ends the process: later requests find nothing listening on the port.
  void Kill();

 private:
  StoreStats Control(const std::string& what);

  std::string bucket_;
  std::string accessKey_;
  std::string secretKey_;
  tools::testkit::ScopedTempDir dir_{"s3-store"};
  std::optional<tools::testkit::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace s3::testkit
