#include "internal/pkg/router/router.h"


#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pkg/metrics/metrics.h"
#include "tools/pkg/net/net.h"
#include "tools/pkg/version/version.h"

namespace router {

namespace {

using customErrors::Error;

constexpr const char* kJSON = "application/json";
constexpr std::size_t kPanicStackBytes = 4096;

template <class J>
void WriteJSON(httplib::Response& res, int status, const J& value) {
  res.status = status;
  res.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", kJSON);
}

void WriteStatus(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

// Everything of the default but SO_REUSEPORT, which would let a second process share the port.
void SocketOptions(int fd) {
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

Router::Router(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

Router::~Router() { Stop(); }

customErrors::Result<int> Router::Bind(const std::string& host, int port) {
  server_->set_socket_options(SocketOptions);
  std::string bindHost = host.empty() ? "::" : host;
  int bound = port == 0 ? server_->bind_to_any_port(bindHost) : (server_->bind_to_port(bindHost, port) ? port : -1);
  if (bound < 0 && host.empty()) {  // no IPv6 on this machine: IPv4's wildcard
    bindHost = "0.0.0.0";
    bound = port == 0 ? server_->bind_to_any_port(bindHost) : (server_->bind_to_port(bindHost, port) ? port : -1);
  }
  if (bound < 0) {
    if (Error cause = net::ProbeTCPListen(host, port)) return cause;
    return Error::New("listen tcp " + net::JoinHostPort(host, port) + ": bind failed");
  }
  address_ = net::JoinHostPort(host.empty() ? "::" : host, bound);
  return bound;
}

Error Router::Serve() {
  std::fprintf(stdout, "http server started on %s\n", address_.c_str());
  std::fflush(stdout);
  serving_ = true;
  if (stopRequested_) {
    serveReturned_ = true;
    return {};
  }
  const bool ok = server_->listen_after_bind();
  serveReturned_ = true;
  if (!ok && !stopRequested_) return Error::New("http server on " + address_ + " stopped with an error");
  return {};
}

void Router::Stop() {
  if (!server_) return;
  stopRequested_ = true;
  if (serving_) {
    while (!server_->is_running() && !serveReturned_) std::this_thread::yield();
  }
  server_->stop();
}

customErrors::Result<std::unique_ptr<Router>> NewRouter(const configs::Config& cfg,
                                                        std::shared_ptr<healthCheck::ObjectStoreProbe> s3,
                                                        consul::ConsulPtr cnsul, logger::Sugared log,
                                                        metrics::Registry& registry) {
  auto server = std::make_unique<httplib::Server>();
  auto s3Check = std::make_shared<healthCheck::S3HealthCheckService>(std::move(s3), healthCheck::kStatusFail, log);
  auto consulCheck =
      std::make_shared<healthCheck::ConsulHealthCheckService>(std::move(cnsul), healthCheck::kStatusWarn, log);
  auto ready = std::make_shared<healthCheck::ExtendedHealthCheckService>(
      log, std::vector<std::shared_ptr<healthCheck::MonitoredService>>{s3Check, consulCheck});

  // A fault in a handler answers 500 and the server goes on.
  server->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown fault";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::string stack = logger::StackTrace();
    if (stack.size() > kPanicStackBytes) stack.resize(kPanicStackBytes);
    std::fprintf(stderr, "[PANIC RECOVER] %s %s %s\n%s\n", what.c_str(), req.method.c_str(), req.path.c_str(),
                 stack.c_str());
    WriteStatus(res, 500);
  });

  // Cross-origin access from any origin.
  constexpr const char* kMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";
  server->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin")) res.set_header("Access-Control-Allow-Origin", "*");
  });
  server->Options(R"(.*)", [kMethods](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Origin") || !req.has_header("Access-Control-Request-Method")) {
      WriteStatus(res, 404);
      return;
    }
    res.set_header("Access-Control-Allow-Methods", kMethods);
    if (req.has_header("Access-Control-Request-Headers"))
      res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
    WriteStatus(res, 204);
  });
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content("404 page not found", "text/plain");
  });

  server->Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    WriteJSON(res, 200, nlohmann::json(""));
  });
  server->Get("/api/v1/ready", [ready](const httplib::Request&, httplib::Response& res) {
    const healthCheck::HCResponse r = ready->CheckReady();
    WriteJSON(res, r.Status == healthCheck::kStatusFail ? 504 : 200, nlohmann::json(r));
  });
  const nlohmann::ordered_json info(version::NewServiceInfo(cfg.ServiceVersion));
  server->Get("/service-info", [info](const httplib::Request&, httplib::Response& res) { WriteJSON(res, 200, info); });

  if (Error err = metrics::RegisterMetrics(registry)) return err;
  server->Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.ExpositionText(), std::string(metrics::kContentType));
  });

  server->Get("/ping", [id = cfg.ServiceNodeID](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("service_node_id") && req.get_param_value("service_node_id") == id) {
      WriteStatus(res, 204);
      return;
    }
    WriteJSON(res, 400, nlohmann::json("service_node_id is not equal to executed one in this instance"));
  });
  server->Get("/healthCheck", [](const httplib::Request&, httplib::Response& res) { WriteStatus(res, 204); });
  server->Get("/app-healthcheck", [s3Check](const httplib::Request&, httplib::Response& res) {
    if (Error err = s3Check->Check()) {
      WriteJSON(res, 500, nlohmann::json(err.Text()));
      return;
    }
    WriteJSON(res, 200, nlohmann::json(""));
  });
  return std::make_unique<Router>(std::move(server));
}

}  // namespace router
