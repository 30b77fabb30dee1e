// Checks of the service's external components (object store, Consul) for the readiness
// endpoint. A passing check is remembered for 10 s, so a healthy component is probed about
// once per 10 s however often the endpoints are polled; a failing one is probed every time.
// Every check may run on any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"
#include "logger/logger.h"
#include "tools/pkg/consul/consul.h"

namespace healthCheck {

using HCStatus = std::string;
inline const HCStatus kStatusOK = "OK";
inline const HCStatus kStatusWarn = "WARN";
inline const HCStatus kStatusFail = "FAIL";
using ComponentName = std::string;

// "component not initialized": the component's client is absent.
extern const customErrors::Error ErrComponentNotInitialized;

class MonitoredService {
 public:
  virtual ~MonitoredService() = default;
  // None when the component is usable.
  virtual customErrors::Error Check() = 0;
  // The overall status a failure of this component causes.
  virtual HCStatus ErrorStatus() const = 0;
  virtual ComponentName Name() const = 0;
};

struct HCResponse {
  HCStatus Status;
  nlohmann::json Health;  // "errors": list of texts, then one boolean per examined component
};
void to_json(nlohmann::json& j, const HCResponse& r);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Entries that expire; no default expiry and no clean-up task (it holds one key).
class ExpiringCache {
 public:
  explicit ExpiringCache(Clock clock = {});
  bool Has(const std::string& key) const;
  void Set(const std::string& key, std::chrono::steady_clock::duration ttl);

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> until_;  // guarded by mu_
};

// How long a passing check is remembered.
inline constexpr std::chrono::seconds kPassTTL{10};

class ConsulHealthCheckService final : public MonitoredService {
 public:
  ConsulHealthCheckService(consul::ConsulPtr client, HCStatus errorStatus, logger::Sugared log, Clock clock = {});
  customErrors::Error Check() override;
  HCStatus ErrorStatus() const override { return errorStatus_; }
  ComponentName Name() const override { return "Consul"; }

 private:
  consul::ConsulPtr client_;
  ExpiringCache cache_;
  HCStatus errorStatus_;
  logger::Sugared logger_;
};

// The object store's reachability probe, implemented by the object-store client: one
// bucket-location request for a random bucket name, limited to 3 s; reachable when it
// succeeds or the store answers that the bucket does not exist or that access is denied.
class ObjectStoreProbe {
 public:
  virtual ~ObjectStoreProbe() = default;
  virtual bool IsOnline() = 0;
};

class S3HealthCheckService final : public MonitoredService {
 public:
  S3HealthCheckService(std::shared_ptr<ObjectStoreProbe> client, HCStatus errorStatus, logger::Sugared log,
                       Clock clock = {});
  customErrors::Error Check() override;
  HCStatus ErrorStatus() const override { return errorStatus_; }
  ComponentName Name() const override { return "S3"; }

 private:
  std::shared_ptr<ObjectStoreProbe> client_;
  ExpiringCache cache_;
  HCStatus errorStatus_;
  logger::Sugared logger_;
};

// One run of a component's check at a time: callers that come while it runs share that run's
// result instead of starting their own, so a slow component sees one check at a time however
// many requests wait for it, and each of them still answers what a check returned. The run is
// on a thread of its own, so a caller may stop waiting without ending it.
class SharedCheck final : public MonitoredService {
 public:
  explicit SharedCheck(std::shared_ptr<MonitoredService> component);
  // Waits for a run still going.
  ~SharedCheck() override;
  SharedCheck(const SharedCheck&) = delete;
  SharedCheck& operator=(const SharedCheck&) = delete;

  customErrors::Error Check() override { return *Check(std::stop_token()); }
  // The result of the run in progress, or of one started now; none when stop is requested
  // first. What the component's check threw is thrown here.
  std::optional<customErrors::Error> Check(std::stop_token stop);
  HCStatus ErrorStatus() const override { return component_->ErrorStatus(); }
  ComponentName Name() const override { return component_->Name(); }

 private:
  friend class ExtendedHealthCheckService;
  struct Run {
    bool done = false;
    std::uint64_t endedAs = 0;  // rank among the runs of all checks, in the order they ended
    customErrors::Error result;
    std::exception_ptr fault;
  };
  // The run in progress, or a new one.
  std::shared_ptr<Run> Join();
  // Whether the run ended before stop was requested.
  bool Wait(const std::shared_ptr<Run>& run, std::stop_token stop);

  const std::shared_ptr<MonitoredService> component_;
  std::mutex mu_;
  std::condition_variable_any ended_;
  std::shared_ptr<Run> current_;  // guarded by mu_
  std::thread runner_;            // guarded by mu_; the last run's thread
};

class ExtendedHealthCheckService {
 public:
  // Each component's check is shared (SharedCheck) by the requests that meet it in progress.
  ExtendedHealthCheckService(logger::Sugared log, std::vector<std::shared_ptr<MonitoredService>> components);
  // Every component's check at once, each in a task of its own, and waits for all of them.
  HCResponse CheckReady() const { return *CheckReady(std::stop_token()); }
  // None when stop is requested before every check has ended; the checks go on.
  std::optional<HCResponse> CheckReady(std::stop_token stop) const;

 private:
  std::vector<std::shared_ptr<SharedCheck>> components_;
  logger::Sugared logger_;
};

}  // namespace healthCheck
