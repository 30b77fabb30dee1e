// The HTTP endpoints for orchestration and monitoring: liveness, readiness over the external
// components, the identity check that Consul's registered check calls, the version and the
// metrics exposition. The routes that answer from memory run on the server's event loop, the
// ones that call peers on its pool; idle, slow, stalled or departed clients hold up neither
// kind (httpserver).
#pragma once

#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/metrics/metrics.h"
#include "logger/logger.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/healthCheck/healthCheck.h"
#include "tools/pkg/httpserver/httpserver.h"

namespace router {

class Router {
 public:
  explicit Router(std::unique_ptr<httpserver::Server> server);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds host:port (empty host: all addresses) without SO_REUSEPORT, so a port another
  // process holds is an error; gives the bound port (port 0 picks one).
  customErrors::Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop; prints the listening notice first.
  customErrors::Error Serve();
  // Ends Serve, also one that has not begun yet.
  void Stop();

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::string address_;
};

// The handler set on a server with limits. Registers the metrics on registry; that registration
// is the only failure.
customErrors::Result<std::unique_ptr<Router>> NewRouter(const configs::Config& cfg,
                                                        std::shared_ptr<healthCheck::ObjectStoreProbe> s3,
                                                        consul::ConsulPtr cnsul, logger::Sugared log,
                                                        metrics::Registry& registry,
                                                        httpserver::Limits limits = {});

}  // namespace router
