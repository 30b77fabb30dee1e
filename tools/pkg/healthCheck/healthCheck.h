// Checks of the service's external components (object store, Consul) for the readiness
// endpoint. A passing check is remembered for 10 s, so a healthy component is probed about
// once per 10 s however often the endpoints are polled; a failing one is probed every time.
// Every check may run on any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

class ExtendedHealthCheckService {
 public:
  ExtendedHealthCheckService(logger::Sugared log, std::vector<std::shared_ptr<MonitoredService>> components);
  // Runs every component's check in a task of its own and waits for all of them.
  HCResponse CheckReady() const;

 private:
  std::vector<std::shared_ptr<MonitoredService>> components_;
  logger::Sugared logger_;
};

}  // namespace healthCheck
