/*
 * Brings the service up in a fixed order inside App::Start: the logger first, since Consul, the
 * router, the repository and the gRPC server all take it; then the object store when enabled,
 * whose client feeds both the HTTP readiness probe and the S3 repository; then the Consul
 * registration; then the HTTP router on a detached thread; then the peer gRPC clients, gathered
 * into one Clients value; and last the gRPC server. Any failing step returns at once through
 * StepFailed with its own label, and the later steps are never started. The free helpers only map
 * configuration fields into the settings each library takes.
 */
#include "internal/app/app.h"

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "internal/pkg/grpcServer/grpcServer.h"
#include "internal/pkg/grpcclients/event_service.h"
#include "internal/pkg/grpcclients/kms.h"
#include "internal/pkg/grpcclients/media_controller.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/repositories/s3_repository.h"
#include "internal/pkg/router/router.h"
#include "tools/pkg/healthCheck/healthCheck.h"

namespace app {

namespace {

using customErrors::Error;

// Wraps the cause with a text that names the step; for example, a missing bucket reads "app - Run
// - can't connect to s3: bucket b does not exists".
Error StepFailed(const char* what, const Error& cause) {
  return Error::WrapText(cause, fmt::format("app - Run - {}: {}", what, cause.Text()));
}

// The readiness probe of the object store, answered by its client.
class ObjectStoreProbe final : public healthCheck::ObjectStoreProbe {
 public:
  explicit ObjectStoreProbe(std::shared_ptr<s3::Client> client) : client_(std::move(client)) {}
  // Asks the client each time the probe is polled; nothing is cached here.
  bool IsOnline() override { return client_->IsOnline(); }

 private:
  std::shared_ptr<s3::Client> client_;
};

}  // namespace

s3::ClientOptions ObjectStoreOptionsOf(const configs::Config& cfg) {
  s3::ClientOptions o;
  o.endpoint = cfg.S3.ApiUrl;
  o.accessKey = cfg.S3.AccessKey;
  o.secretKey = cfg.S3.SecretKey;
  // The region is fixed here, not read from the configuration.
  o.region = "dc1";
  o.useSSL = cfg.S3.UseSSL;
  o.insecureSkipVerify = cfg.S3.InsecureSkipVerify;
  return o;
}

customErrors::Result<std::shared_ptr<s3::Client>> ConnectObjectStore(const configs::Config& cfg) {
  auto client = s3::Client::New(ObjectStoreOptionsOf(cfg));
  // A client that cannot be built ends here, before any request is sent.
  if (!client.ok()) return client.error();
  // Bounded by the client's connect timeout and low-speed limit: a store that does not answer
  // fails the start instead of holding it.
  auto exists = (*client)->BucketExists(cfg.S3.BucketName);
  if (!exists.ok()) return exists.error();
  // A reachable store without the bucket is still a failure, so start-up never goes on against a
  // missing bucket.
  if (!*exists) return Error::New(fmt::format("bucket {} does not exists", cfg.S3.BucketName));
  return client;
}

// Formats in the process's local zone; for t=1704164645 with the zone at +05:30, the offset of
// 19800 s gives 5 h and 30 min, so the result is "2024-01-02T08:34:05+05:30".
std::string LocalRFC3339(std::time_t t) {
  std::tm tm{};
  // The reentrant form writes only into the local tm.
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff holds the seconds east of UTC, and it is negative west of it.
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // Works on the magnitude so that hours and minutes print unsigned; -12600 becomes 12600, which
  // gives 03 and 30 after '-'.
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

logger::Config LoggerConfigOf(const configs::Config& cfg) {
  logger::Config c;
  c.NodeID = cfg.ServiceNodeID;
  c.ServiceName = cfg.Logging.ApplicationName;
  c.ServiceVersion = cfg.ServiceVersion;
  c.Level = cfg.Logging.Level;
  c.Encoding = cfg.Logging.Encoding;
  c.Development = cfg.Logging.Development;
  c.DisableCaller = cfg.Logging.DisableCaller;
  c.DisableStacktrace = cfg.Logging.DisableStacktrace;
  c.WriteToFileConfig = std::make_shared<logger::WriteToFileConfig>(
      logger::WriteToFileConfig{cfg.Logging.WriteToFile.IsEnabled, cfg.Logging.WriteToFile.Path});
  c.RequestIDFieldName = cfg.Logging.RequestIDFieldName;
  return c;
}

// The service advertises the gRPC port, while the check polls the HTTP port with this node's ID,
// so Consul checks this very instance.
consul::ServiceSettings RegistrationOf(const configs::Config& cfg, const std::string& deployAt) {
  consul::ServiceSettings s;
  s.Service.ID = cfg.ServiceNodeID;
  s.Service.Name = cfg.ConsulServiceGroup;
  s.Service.Address = cfg.NetAddr;
  s.Service.Port = cfg.GRPC.Port;
  s.Service.Tags = {"version-" + cfg.ServiceVersion};
  s.Service.Meta = {{"version", cfg.ServiceVersion},
                    {"organization", cfg.Organization},
                    {"deploy_at", deployAt},
                    {"logical_datacenter", cfg.LogicalDatacenter}};
  s.HealthCheck.Name = cfg.ConsulServiceGroup + " check";
  s.HealthCheck.HTTP = cfg.ConsulServiceCheckProtocol + "://" + cfg.NetAddr + ":" + std::to_string(cfg.HttpPort) +
                       cfg.ConsulServiceCheckEndpoint + "?service_node_id=" + cfg.ServiceNodeID;
  s.HealthCheck.Timeout = "1s";
  s.HealthCheck.Interval = "5s";
  // Consul removes an instance whose check stays critical for a minute.
  s.HealthCheck.DeregisterAfter = "1m";
  s.HealthCheck.SkipTLSVerify = cfg.ConsulInsecureSkipVerify;
  // Registers as passing, so the instance counts as healthy before Consul's first poll.
  s.HealthCheck.Status = "passing";
  return s;
}

// The order matters: the logger must exist before Consul connects with it, Consul before the
// router and the gRPC server that take cnsul_, and the S3 client before both the probe and the
// repository.
Error App::Start() {
  const configs::Config& cfg = *config_;

  auto built = logger::NewLogger(LoggerConfigOf(cfg));
  if (!built.ok()) return StepFailed("can't start logger", built.error());
  logger_ = built->ZapLogger();

  // Stays null when S3 is disabled; later steps test it to skip the probe and the repository.
  std::shared_ptr<s3::Client> s3Client;
  if (cfg.S3.Enabled) {
    auto c = ConnectObjectStore(cfg);
    if (!c.ok()) return StepFailed("can't connect to s3", c.error());
    s3Client = *c;
  }

  if (cfg.ConsulEnabled) {
    consul::Settings settings;
    settings.Address = cfg.ConsulAgentHTTPADDR;
    settings.Token = cfg.ConsulToken;
    settings.SkipTLSVerify = cfg.ConsulInsecureSkipVerify;
    auto c = consul::Consul::Connect(settings, logger_);
    if (!c.ok()) return StepFailed("can't init consul", c.error());
    // cnsul_ stays empty when Consul is disabled, and it is passed on empty to the router and the
    // server.
    cnsul_ = *c;
    // deploy_at is the current local time; the re-register period comes from the configuration, in
    // seconds.
    if (Error err = cnsul_->RegisterAndRemoveDuplicates(RegistrationOf(cfg, LocalRFC3339(std::time(nullptr))),
                                                        std::chrono::seconds(cfg.ConsulReRegisterTimeSec))) {
      return StepFailed("can't init consul", err);
    }
    logger_.Info("", {{"consul-service-instance", "registered"}});
  }

  // Without S3, the router gets a null probe.
  auto router = router::NewRouter(cfg, s3Client ? std::make_shared<ObjectStoreProbe>(s3Client) : nullptr, cnsul_,
                                  logger_, metrics::DefaultRegistry(), httpLimits_);
  if (!router.ok()) return StepFailed("can't init http server", router.error());
  // Serves for the life of the process; a port it cannot take ends the process.
  std::thread([r = std::shared_ptr<router::Router>(std::move(*router)), log = logger_, host = cfg.ListenIP,
               port = cfg.HttpPort] {
    auto bound = r->Bind(host, port);
    if (!bound.ok()) log.Fatalf("failed to start http server: {}", bound.error().Text());
    if (Error err = r->Serve()) log.Fatalf("failed to start http server: {}", err.Text());
  }).detach();

  // Unreachable services do not fail these: the connections come up in the background.
  mixhallManager::Clients clients;
  auto quillet = grpcclients::NewQuilletClient(cfg);
  if (!quillet.ok()) return StepFailed("can't init quillet grpc client", quillet.error());
  clients.quillet = *quillet;
  auto mediaController = grpcclients::NewMediaControllerGrpcClient(cfg);
  if (!mediaController.ok()) return StepFailed("can't init media controller grpc client", mediaController.error());
  clients.mediaController = *mediaController;
  // KMS is optional: an empty address list leaves clients.kms unset, while the other three clients
  // are built every time.
  if (!cfg.KMS.Addresses.empty()) {
    auto kms = grpcclients::NewKmsClient(cfg);
    if (!kms.ok()) return StepFailed("can't init kms grpc client", kms.error());
    clients.kms = *kms;
  }
  auto eventService = grpcclients::NewEventServiceClient(cfg);
  if (!eventService.ok()) return StepFailed("can't init event service grpc client", eventService.error());
  clients.eventService = *eventService;
  // Without S3, clients.s3Repository is left unset.
  if (s3Client) clients.s3Repository = repositories::NewS3Repository(config_, s3Client, logger_);
  mixhallManager::Options registry;
  registry.watchSignals = true;
  auto server = grpcServer::Server::NewServer(logger_, config_, cnsul_, clients, std::move(registry));
  if (!server.ok()) return StepFailed("can't init grpc server", server.error());
  // The server lives until the process ends: a signal exits without unwinding this frame.
  static std::unique_ptr<grpcServer::Server> serving;
  serving = std::move(*server);
  if (Error err = serving->Start()) return StepFailed("can't init grpc server", err);
  // An empty Error means that start-up succeeded.
  return {};
}

}  // namespace app
