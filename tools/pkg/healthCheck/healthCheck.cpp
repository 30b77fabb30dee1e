#include "tools/pkg/healthCheck/healthCheck.h"

#include <future>

namespace healthCheck {

using customErrors::Error;

const Error ErrComponentNotInitialized = Error::New("component not initialized");

void to_json(nlohmann::json& j, const HCResponse& r) { j = nlohmann::json{{"status", r.Status}, {"health", r.Health}}; }

ExpiringCache::ExpiringCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool ExpiringCache::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(key);
  return it != until_.end() && clock_() < it->second;
}

void ExpiringCache::Set(const std::string& key, std::chrono::steady_clock::duration ttl) {
  std::lock_guard lock(mu_);
  until_[key] = clock_() + ttl;
}

ConsulHealthCheckService::ConsulHealthCheckService(consul::ConsulPtr client, HCStatus errorStatus,
                                                   logger::Sugared log, Clock clock)
    : client_(std::move(client)), cache_(std::move(clock)), errorStatus_(std::move(errorStatus)),
      logger_(std::move(log)) {}

Error ConsulHealthCheckService::Check() {
  if (!client_) return ErrComponentNotInitialized;
  if (cache_.Has("consul")) return {};
  if (Error err = client_->AgentSelf()) {
    logger_.Named("ConsulHealthCheck").Error(err.Text());
    return Error::Wrap(err, "consul health check failed");
  }
  cache_.Set("consul", kPassTTL);
  return {};
}

S3HealthCheckService::S3HealthCheckService(std::shared_ptr<ObjectStoreProbe> client, HCStatus errorStatus,
                                           logger::Sugared log, Clock clock)
    : client_(std::move(client)), cache_(std::move(clock)), errorStatus_(std::move(errorStatus)),
      logger_(std::move(log)) {}

Error S3HealthCheckService::Check() {
  if (!client_) return ErrComponentNotInitialized;
  if (cache_.Has("s3")) return {};
  if (!client_->IsOnline()) {
    logger_.Named("HealthCheck").Error("s3 connection failed");
    return Error::New("s3 connection failed");
  }
  cache_.Set("s3", kPassTTL);
  return {};
}

ExtendedHealthCheckService::ExtendedHealthCheckService(logger::Sugared log,
                                                       std::vector<std::shared_ptr<MonitoredService>> components)
    : components_(std::move(components)), logger_(std::move(log)) {
  if (components_.empty()) logger_.Warn("No components provided to ExtendedHealthCheckService");
}

HCResponse ExtendedHealthCheckService::CheckReady() const {
  struct Outcome {
    std::mutex mu;
    HCStatus status = kStatusOK;
    nlohmann::json errors = nlohmann::json::array();
    nlohmann::json health = nlohmann::json::object();
  } out;

  // A task per component: a slow store probe does not hold up the Consul check. These are
  // short-lived request tasks, kept off the worker pool that runs the hubs' ticks.
  std::vector<std::future<void>> tasks;
  tasks.reserve(components_.size());
  for (const auto& c : components_) {
    tasks.push_back(std::async(std::launch::async, [&out, c] {
      const Error err = c->Check();
      if (err.Is(ErrComponentNotInitialized)) return;
      std::lock_guard lock(out.mu);
      const ComponentName name = c->Name();
      out.health[name] = !err;
      if (!err) return;
      out.errors.push_back(name + ": " + err.Text());
      const HCStatus es = c->ErrorStatus();
      if (es == kStatusFail) {
        out.status = kStatusFail;
      } else if (es == kStatusWarn && out.status != kStatusFail) {
        out.status = kStatusWarn;
      }
    }));
  }
  for (auto& t : tasks) t.get();
  out.health["errors"] = std::move(out.errors);
  return {out.status, std::move(out.health)};
}

}  // namespace healthCheck
