// Start-up of the service: the logger, the object store, the Consul registration, the HTTP
// endpoints, the peer-service clients and last the gRPC server, whose serving loop holds the
// calling thread for the life of the process.
#pragma once

#include <memory>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "logger/logger.h"
#include "pkg/s3/client.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/httpserver/httpserver.h"

namespace app {

class App {
 public:
  // httpLimits: the HTTP server's connection cap and pools, as they fit the descriptor limit.
  explicit App(std::shared_ptr<const configs::Config> cfg, httpserver::Limits httpLimits = {})
      : config_(std::move(cfg)), httpLimits_(httpLimits) {}

  // Returns only with the error of the step that failed ("app - Run - ...: cause"), or with
  // none when the gRPC server stops serving. A failure of the HTTP server after its start
  // ends the process with a fatal line.
  customErrors::Error Start();

 private:
  std::shared_ptr<const configs::Config> config_;
  const httpserver::Limits httpLimits_;
  consul::ConsulPtr cnsul_;
  logger::Sugared logger_;
};

// What start-up registers in Consul; deployAt is the registration time in RFC 3339.
consul::ServiceSettings RegistrationOf(const configs::Config& cfg, const std::string& deployAt);
// RFC 3339 with whole seconds and the local offset ("Z" in UTC).
std::string LocalRFC3339(std::time_t t);
// The structured logger's settings from the configuration.
logger::Config LoggerConfigOf(const configs::Config& cfg);
// The object-store client's settings: endpoint, static credentials, region "dc1", TLS; the
// client's own connect timeout and low-speed limit.
s3::ClientOptions ObjectStoreOptionsOf(const configs::Config& cfg);
// The object-store client, once the configured bucket is known to exist: the request's error,
// or "bucket <name> does not exists".
customErrors::Result<std::shared_ptr<s3::Client>> ConnectObjectStore(const configs::Config& cfg);

}  // namespace app
