#include "internal/pkg/router/router.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/pkg/metrics/metrics.h"
#include "tools/pkg/net/net.h"
#include "tools/pkg/version/version.h"

namespace router {

namespace {

using customErrors::Error;
using httpserver::Request;
using httpserver::Response;

constexpr const char* kJSON = "application/json";
constexpr std::size_t kPanicStackBytes = 4096;

template <class J>
void WriteJSON(Response& res, int status, const J& value) {
  res.status = status;
  res.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", kJSON);
}

void WriteStatus(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace

Router::Router(std::unique_ptr<httpserver::Server> server) : server_(std::move(server)) {}

Router::~Router() { Stop(); }

customErrors::Result<int> Router::Bind(const std::string& host, int port) {
  auto bound = server_->Bind(host, port);
  if (!bound.ok()) return bound.error();
  address_ = net::JoinHostPort(host.empty() ? "::" : host, *bound);
  return bound;
}

Error Router::Serve() {
  std::fprintf(stdout, "http server started on %s\n", address_.c_str());
  std::fflush(stdout);
  if (Error err = server_->Serve()) return Error::Wrap(err, "http server on " + address_);
  return {};
}

void Router::Stop() {
  if (server_) server_->Stop();
}

customErrors::Result<std::unique_ptr<Router>> NewRouter(const configs::Config& cfg,
                                                        std::shared_ptr<healthCheck::ObjectStoreProbe> s3,
                                                        consul::ConsulPtr cnsul, logger::Sugared log,
                                                        metrics::Registry& registry, httpserver::Limits limits) {
  auto server = std::make_unique<httpserver::Server>(limits);
  // Shared by readiness and /app-healthcheck: one probe of the store at a time.
  auto s3Check = std::make_shared<healthCheck::SharedCheck>(
      std::make_shared<healthCheck::S3HealthCheckService>(std::move(s3), healthCheck::kStatusFail, log));
  auto consulCheck =
      std::make_shared<healthCheck::ConsulHealthCheckService>(std::move(cnsul), healthCheck::kStatusWarn, log);
  auto ready = std::make_shared<healthCheck::ExtendedHealthCheckService>(
      log, std::vector<std::shared_ptr<healthCheck::MonitoredService>>{s3Check, consulCheck});

  // A fault in a handler answers 500 and the server goes on.
  server->SetFaultHandler([](const Request& req, Response& res, std::exception_ptr ep) {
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

  // Cross-origin access from any origin, on every answer.
  constexpr const char* kMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";
  // Routes answer from memory on the server's loop unless they call peers, so the agent's /ping
  // and the orchestrator's probes never wait behind the ones that do.
  auto route = [&server](const char* path, httpserver::Handler h,
                         httpserver::Runs runs = httpserver::Runs::kOnLoop) {
    server->Get(
        path,
        [h = std::move(h)](const Request& req, Response& res) {
          h(req, res);
          if (req.has_header("Origin")) res.set_header("Access-Control-Allow-Origin", "*");
        },
        runs);
  };
  constexpr auto kCallsPeers = httpserver::Runs::kOnPool;
  // Preflights of any path; every other request no route takes gets the default 404.
  server->SetFallback([kMethods](const Request& req, Response& res) {
    if (req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) {
      res.set_header("Access-Control-Allow-Methods", kMethods);
      if (req.has_header("Access-Control-Request-Headers"))
        res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
      res.set_header("Access-Control-Allow-Origin", "*");
      WriteStatus(res, 204);
      return;
    }
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    if (req.has_header("Origin")) res.set_header("Access-Control-Allow-Origin", "*");
  });

  route("/api/v1/health", [](const Request&, Response& res) { WriteJSON(res, 200, nlohmann::json("")); });
  route(
      "/api/v1/ready",
      [ready](const Request& req, Response& res) {
        const auto r = ready->CheckReady(req.connection_closed);
        if (!r) return;  // the client has gone
        WriteJSON(res, r->Status == healthCheck::kStatusFail ? 504 : 200, nlohmann::json(*r));
      },
      kCallsPeers);
  const nlohmann::ordered_json info(version::NewServiceInfo(cfg.ServiceVersion));
  route("/service-info", [info](const Request&, Response& res) { WriteJSON(res, 200, info); });

  if (Error err = metrics::RegisterMetrics(registry)) return err;
  // From memory too, but an instance with thousands of series takes milliseconds to render
  // them: scrapers back to back on the loop would hold up /ping, and a stalled readiness
  // check holding the peers' pool must not hold up the scrape.
  route(
      "/metrics",
      [&registry](const Request&, Response& res) {
        res.set_content(metrics::ExpositionText(registry), std::string(metrics::kContentType));
      },
      httpserver::Runs::kOnRenderPool);

  route("/ping", [id = cfg.ServiceNodeID](const Request& req, Response& res) {
    if (req.has_param("service_node_id") && req.get_param_value("service_node_id") == id) {
      WriteStatus(res, 204);
      return;
    }
    WriteJSON(res, 400, nlohmann::json("service_node_id is not equal to executed one in this instance"));
  });
  route("/healthCheck", [](const Request&, Response& res) { WriteStatus(res, 204); });
  route(
      "/app-healthcheck",
      [s3Check](const Request& req, Response& res) {
        const auto err = s3Check->Check(req.connection_closed);
        if (!err) return;  // the client has gone
        if (*err) {
          WriteJSON(res, 500, nlohmann::json(err->Text()));
          return;
        }
        WriteJSON(res, 200, nlohmann::json(""));
      },
      kCallsPeers);
  return std::make_unique<Router>(std::move(server));
}

}  // namespace router
