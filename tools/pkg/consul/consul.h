// Client of the local Consul agent's HTTP API: service registration with an HTTP check, the
// catalog and health queries, catalog deregistration and the agent's self-description.
// One Consul per process; every method may be called from any thread at once (each request
// has its own connection). The re-registration loop runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/customErrors/error.h"
#include "logger/logger.h"

namespace consul {

// The largest answer body read from the agent; a larger one fails its call. Real answers
// are kilobytes, a catalog of a thousand instances about a megabyte.
inline constexpr std::size_t kMaxAnswerBytes = 4 << 20;
// How much of an error answer's body its error text carries.
inline constexpr std::size_t kMaxErrorBodyBytes = 1024;

struct Settings {
  std::string Address;  // host:port, or with an http:// or https:// scheme
  std::string Token;    // credential: sent as a header, never logged
  std::string DataCenter;
  bool SkipTLSVerify = false;
  bool AllowScrapeAllDataCenters = false;
  std::chrono::nanoseconds DatacenterListUpdateInterval{0};
};

struct Service {
  std::string ID;
  std::string Name;
  int Port = 0;
  std::string Address;
  std::string Node;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
  std::string DataCenter;
};

struct HKSettings {
  std::string Name;
  std::string HTTP;  // the address the agent calls
  std::string TCP;
  std::string Timeout;  // durations as text, "1s"
  std::string Interval;
  std::string DeregisterAfter;
  bool SkipTLSVerify = false;
  std::string Status;  // initial status, "passing"
};

struct ServiceSettings {
  consul::Service Service;
  HKSettings HealthCheck;
};

struct CatalogService {
  consul::Service Service;
  std::string Health;  // status of the instance's own check
};

// Query options of the catalog; the defaults ask the agent's own datacenter and bound each
// request by the client's own timeouts only.
struct QueryOptions {
  std::string Datacenter{};
  // The whole call, every request it makes included, fails once this point has passed.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

struct WriteOptions {
  std::optional<std::chrono::steady_clock::time_point> Deadline;  // as in QueryOptions
};

class Consul {
 public:
  // Fails on an address that cannot be used; the agent is not contacted.
  static customErrors::Result<std::shared_ptr<Consul>> Connect(Settings settings, logger::Sugared log);
  ~Consul();
  Consul(const Consul&) = delete;
  Consul& operator=(const Consul&) = delete;

  const Settings& Config() const { return config_; }

  // Registers with the local agent, replacing the checks it holds for the service id.
  customErrors::Error RegisterService(const ServiceSettings& s) const;
  // The registration step once; then, with a period above zero, the same step every period
  // on a thread of its own, failures written to the plain process log.
  customErrors::Error RegisterAndRemoveDuplicates(const ServiceSettings& s, std::chrono::nanoseconds period);
  // Ends the re-registration loop without waiting for it: a step in progress is abandoned,
  // its request in flight cut off and no further request of the loop started, so nothing the
  // loop sends after this returns can register again. Only a request already in flight may
  // still reach the agent. The destructor also joins the loop's thread.
  void StopReregistering();

  // Catalog instances of the service (only those with tag, when not empty), each with the
  // status of its own check, in the catalog's order.
  // Every answer of the agent is checked before use: an answer of another shape or with a
  // field of another type or range is an error.
  customErrors::Result<std::vector<CatalogService>> GetService(const std::string& name, const std::string& tag,
                                                               const QueryOptions* options) const;
  // The catalog query of GetService alone: its instances without their checks' status, so
  // one request whatever the size of the group, and an instance the health query does not
  // know fails nothing.
  customErrors::Result<std::vector<Service>> GetCatalogInstances(const std::string& name, const std::string& tag,
                                                                 const QueryOptions* options) const;
  // Status of the check "service:<id>" of the first health entry; "" when there is none.
  customErrors::Result<std::string> GetValidCheck(const std::string& serviceName, const std::string& serviceID,
                                                  const QueryOptions* options = nullptr) const;
  customErrors::Error DeregisterService(const std::string& node, const std::string& serviceID,
                                        const WriteOptions* options = nullptr) const;
  // The agent's description of itself (the readiness check asks for it).
  customErrors::Error AgentSelf() const;

  customErrors::Result<bool> IsExists(const std::string& serviceName, const std::string& serviceID) const;
  // Datacenters of the catalog, refreshed at most once per DatacenterListUpdateInterval.
  customErrors::Result<std::vector<std::string>> AvailableDataCenters();

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  // What ends a call early besides the client's own timeouts.
  struct Bound {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::atomic<bool>* abandoned = nullptr;  // the call gives up once it is set
  };
  Consul(Settings settings, std::string baseURL, logger::Sugared log);
  customErrors::Result<Response> Do(const char* method, const std::string& pathAndQuery, const std::string* body,
                                    const Bound& bound) const;
  // Do, with anything but 200 an error "Unexpected response code: N (body)", the body clipped
  // to kMaxErrorBodyBytes.
  customErrors::Result<std::string> Call(const char* method, const std::string& pathAndQuery,
                                         const std::string* body, const Bound& bound) const;
  customErrors::Result<std::vector<CatalogService>> GetService(const std::string& name, const std::string& tag,
                                                               const std::string& dc, const Bound& bound) const;
  customErrors::Result<std::vector<Service>> GetCatalogInstances(const std::string& name, const std::string& tag,
                                                                 const std::string& dc, const Bound& bound) const;
  customErrors::Result<std::string> GetValidCheck(const std::string& serviceName, const std::string& serviceID,
                                                  const Bound& bound) const;
  customErrors::Error RegisterService(const ServiceSettings& s, const Bound& bound) const;
  customErrors::Error DeregisterService(const std::string& node, const std::string& serviceID,
                                        const Bound& bound) const;
  customErrors::Error RegistrationStep(const ServiceSettings& s, const Bound& bound) const;

  const Settings config_;
  const std::string baseURL_;  // scheme://host:port
  logger::Sugared logger_;

  std::shared_mutex dcMutex_;
  std::vector<std::string> dataCenters_;  // guarded by dcMutex_
  // Seconds since the epoch of the last refresh; read without the lock to skip it.
  std::atomic<std::int64_t> dcRefreshedAt_{0};

  std::mutex loopMutex_;
  std::condition_variable loopWake_;
  bool loopStop_ = false;  // guarded by loopMutex_
  // Set with loopStop_, read by the loop's requests before they start and while they wait:
  // a request that read it unset before it was set is the one in flight, every later one
  // sees it set (both sides sequentially consistent).
  std::atomic<bool> loopAbandoned_{false};
  std::thread loop_;
};

using ConsulPtr = std::shared_ptr<Consul>;

// The filter expression that selects the health entries of one service id; the id is a
// string literal, its quotes and backslashes escaped.
std::string ServiceIDFilter(const std::string& serviceID);

}  // namespace consul
