// The HTTP endpoints for orchestration and monitoring: liveness, readiness over the external
// components, the identity check that Consul's registered check calls, the version and the
// metrics exposition. Requests run on the HTTP library's own threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/metrics/registry.h"
#include "logger/logger.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/healthCheck/healthCheck.h"

namespace httplib {
class Server;
}

namespace router {

class Router {
 public:
  explicit Router(std::unique_ptr<httplib::Server> server);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds host:port (empty host: all addresses) without SO_REUSEPORT, so a port another
  // process holds is an error; gives the bound port (port 0 picks one).
  customErrors::Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop; prints the listening notice first.
  customErrors::Error Serve();
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  // The server's own stop does nothing until its accept loop runs, so a Stop that came
  // between the start of Serve and that loop would leave Serve blocked for ever. Serve
  // announces itself before it looks at stopRequested_, Stop the other way round (both
  // sequentially consistent): either Serve sees the request and returns, or Stop sees
  // Serve and waits for the loop (or for Serve's return) before stopping it.
  std::atomic<bool> serving_{false};
  std::atomic<bool> serveReturned_{false};
  std::atomic<bool> stopRequested_{false};
};

// The handler set. Registers the metrics on registry; that registration is the only failure.
customErrors::Result<std::unique_ptr<Router>> NewRouter(const configs::Config& cfg,
                                                        std::shared_ptr<healthCheck::ObjectStoreProbe> s3,
                                                        consul::ConsulPtr cnsul, logger::Sugared log,
                                                        metrics::Registry& registry);

}  // namespace router
