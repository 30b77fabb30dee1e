/*
 * Readiness checks of external components. Each component check probes its client only when no
 * pass is remembered, and it remembers a pass for kPassTTL. SharedCheck runs a component's check
 * on a thread of its own and hands that one run to every caller that joins while it is in
 * progress. ExtendedHealthCheckService wraps each component in a SharedCheck, starts all runs
 * before waiting on any, and merges the results in the order the runs ended. The overall status
 * rises from OK to WARN to FAIL according to each failing component's ErrorStatus.
 */
#include "tools/pkg/healthCheck/healthCheck.h"

#include <algorithm>
#include <atomic>
#include <numeric>

namespace healthCheck {

using customErrors::Error;

const Error ErrComponentNotInitialized = Error::New("component not initialized");

namespace {

// Ranks the runs of every shared check in the order they ended.
std::atomic<std::uint64_t> runsEnded{0};

}  // namespace

void to_json(nlohmann::json& j, const HCResponse& r) { j = nlohmann::json{{"status", r.Status}, {"health", r.Health}}; }

// An empty Clock falls back to steady_clock::now, so services get real time unless a test passes a
// manual clock.
ExpiringCache::ExpiringCache(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool ExpiringCache::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(key);
  // The comparison is strict: a key set at t=0 with 10 s is present at 9.999 s and absent at
  // exactly 10 s. A key never set is absent.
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

// A missing client returns before the cache is consulted. A remembered pass skips AgentSelf. Only
// success is stored, so a failing agent is asked on every call.
Error ConsulHealthCheckService::Check() {
  if (!client_) return ErrComponentNotInitialized;
  if (cache_.Has("consul")) return {};
  if (Error err = client_->AgentSelf()) {
    logger_.Named("ConsulHealthCheck").Error(err.Text());
    // The caller sees "consul health check failed: " followed by the agent error's text.
    return Error::Wrap(err, "consul health check failed");
  }
  cache_.Set("consul", kPassTTL);
  return {};
}

S3HealthCheckService::S3HealthCheckService(std::shared_ptr<ObjectStoreProbe> client, HCStatus errorStatus,
                                           logger::Sugared log, Clock clock)
    : client_(std::move(client)), cache_(std::move(clock)), errorStatus_(std::move(errorStatus)),
      logger_(std::move(log)) {}

// Same order as the Consul check, but the probe gives only a boolean, so the error text is fixed.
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

SharedCheck::SharedCheck(std::shared_ptr<MonitoredService> component) : component_(std::move(component)) {}

SharedCheck::~SharedCheck() {
  // Nobody else is left to start a run; the runner does not touch runner_.
  if (runner_.joinable()) runner_.join();
}

// Under mu_, a run in progress is returned as it is, so concurrent callers share it. Otherwise the
// previous thread must be joined first, because assigning to a joinable std::thread calls
// std::terminate.
std::shared_ptr<SharedCheck::Run> SharedCheck::Join() {
  std::lock_guard lock(mu_);
  if (current_) return current_;
  auto run = std::make_shared<Run>();
  // The last run has published its result under mu_ and only ends now: a short wait.
  if (runner_.joinable()) runner_.join();
  // The lambda holds run by shared_ptr, so the result outlives callers that stopped waiting. It
  // also uses this, which is why the destructor joins.
  runner_ = std::thread([this, run] {
    Error result;
    std::exception_ptr fault;
    // The exception is caught and stored, so it does not end the process from this thread and is
    // rethrown to each caller instead.
    try {
      result = component_->Check();
    } catch (...) {
      fault = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      run->result = std::move(result);
      run->fault = fault;
      // The rank comes from the counter shared by all SharedChecks. Resetting current_ under the
      // same lock makes the next Join start a new run rather than return a finished one.
      run->endedAs = ++runsEnded;
      run->done = true;
      current_.reset();
    }
    ended_.notify_all();
  });
  current_ = run;
  return run;
}

bool SharedCheck::Wait(const std::shared_ptr<Run>& run, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Returns the predicate's value: false when stop is requested while run->done is still false.
  // The run itself continues.
  return ended_.wait(lock, stop, [&] { return run->done; });
}

std::optional<Error> SharedCheck::Check(std::stop_token stop) {
  const auto run = Join();
  if (!Wait(run, std::move(stop))) return std::nullopt;
  // Every caller that shared this run rethrows the same exception.
  if (run->fault) std::rethrow_exception(run->fault);
  return run->result;
}

ExtendedHealthCheckService::ExtendedHealthCheckService(logger::Sugared log,
                                                       std::vector<std::shared_ptr<MonitoredService>> components)
    : logger_(std::move(log)) {
  // A component that is already a SharedCheck is used as is rather than wrapped again, so callers
  // passing the same SharedCheck share its runs.
  for (auto& c : components) {
    auto shared = std::dynamic_pointer_cast<SharedCheck>(c);
    components_.push_back(shared ? std::move(shared) : std::make_shared<SharedCheck>(std::move(c)));
  }
  if (components_.empty()) logger_.Warn("No components provided to ExtendedHealthCheckService");
}

std::optional<HCResponse> ExtendedHealthCheckService::CheckReady(std::stop_token stop) const {
  // Every check starts (or is joined) before any is waited for, so they run side by side: a
  // slow store probe does not hold up the Consul check.
  std::vector<std::shared_ptr<SharedCheck::Run>> runs;
  runs.reserve(components_.size());
  for (const auto& c : components_) runs.push_back(c->Join());
  // Waiting follows list order; a stop returns none while the remaining runs go on.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!components_[i]->Wait(runs[i], stop)) return std::nullopt;
  }
  // Components are visited in the order their runs ended. For example, if Consul ended with rank 5
  // and S3 with rank 7, Consul's error comes first in "errors".
  std::vector<std::size_t> order(runs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return runs[a]->endedAs < runs[b]->endedAs; });

  HCStatus status = kStatusOK;
  nlohmann::json errors = nlohmann::json::array();
  nlohmann::json health = nlohmann::json::object();
  for (std::size_t i : order) {
    const SharedCheck::Run& run = *runs[i];
    // A check that threw makes CheckReady throw, but only after every run has ended.
    if (run.fault) std::rethrow_exception(run.fault);
    const Error& err = run.result;
    // A component without a client adds neither a health entry nor an error, and leaves the status
    // as it is.
    if (err.Is(ErrComponentNotInitialized)) continue;
    const ComponentName name = components_[i]->Name();
    health[name] = !err;
    if (!err) continue;
    errors.push_back(name + ": " + err.Text());
    const HCStatus es = components_[i]->ErrorStatus();
    // FAIL is never lowered, and WARN applies only while the status is not FAIL. A failing Consul
    // (WARN) plus a failing S3 (FAIL) gives FAIL in either order; any other ErrorStatus leaves the
    // status unchanged.
    if (es == kStatusFail) {
      status = kStatusFail;
    } else if (es == kStatusWarn && status != kStatusFail) {
      status = kStatusWarn;
    }
  }
  health["errors"] = std::move(errors);
  return HCResponse{status, std::move(health)};
}

}  // namespace healthCheck
