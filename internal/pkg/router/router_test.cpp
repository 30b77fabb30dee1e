#include "internal/pkg/router/router.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/metrics/metrics.h"
#include "pkg/tools/tcp_port_testkit.h"
#include "tools/pkg/consul/fake_agent_testkit.h"
#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace {

constexpr const char* kNodeID = "0b5c8f9e-1111-4222-8333-944445555666";

class Probe final : public healthCheck::ObjectStoreProbe {
 public:
  enum Mode { kOnline, kOffline, kThrows };
  explicit Probe(Mode m) : mode_(m) {}
  bool IsOnline() override {
    if (mode_ == kThrows) throw std::runtime_error("probe blew up");
    return mode_ == kOnline;
  }

 private:
  Mode mode_;
};

// A store whose probe waits until the test lets it go, as a store that stalls.
class StallingProbe final : public healthCheck::ObjectStoreProbe {
 public:
  bool IsOnline() override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return true;
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// A router serving on a free loopback port for one test.
class Served {
 public:
  Served(std::shared_ptr<healthCheck::ObjectStoreProbe> s3, consul::ConsulPtr cnsul) {
    configs::Config cfg;
    cfg.ServiceNodeID = kNodeID;
    cfg.ServiceVersion = "v1.4.2";
    auto r = router::NewRouter(cfg, std::move(s3), std::move(cnsul), logger::Sugared(), metrics::DefaultRegistry());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    router_ = std::move(*r);
    auto port = router_->Bind("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
    thread_ = std::thread([this] { (void)router_->Serve(); });
  }
  ~Served() {
    router_->Stop();
    thread_.join();
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }
  int Port() const { return port_; }

 private:
  std::unique_ptr<router::Router> router_;
  int port_ = 0;
  std::thread thread_;
};

consul::ConsulPtr ClientOf(const consul::testkit::FakeAgent& agent) {
  consul::Settings s;
  s.Address = agent.Address();
  s.Token = agent.Token();
  return *consul::Consul::Connect(s, logger::Sugared());
}

TEST(Router, PathsBodiesAndCodes) {
  Served srv(std::make_shared<Probe>(Probe::kOnline), nullptr);
  auto cli = srv.Client();
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    int status;
    std::string body;  // exact; "*" for any
    std::string type;
  };
  const std::string wrongID = "\"service_node_id is not equal to executed one in this instance\"\n";
  const Case cases[] = {
      {"liveness", "GET", "/api/v1/health", 200, "\"\"\n", "application/json"},
      {"readiness with the store only", "GET", "/api/v1/ready", 200, "{\"health\":{\"S3\":true,\"errors\":[]},\"status\":\"OK\"}\n",
       "application/json"},
      {"service info", "GET", "/service-info", 200,
       "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":4,\"Patch\":2},\"rawVersion\":\"v1.4.2\"}\n",
       "application/json"},
      {"ping with this instance's id", "GET", "/ping?service_node_id=0b5c8f9e-1111-4222-8333-944445555666", 204, "",
       ""},
      {"ping without the id", "GET", "/ping", 400, wrongID, "application/json"},
      {"ping with an earlier instance's id", "GET", "/ping?service_node_id=0b5c8f9e-0000-4222-8333-944445555666", 400,
       wrongID, "application/json"},
      {"ping with a prefix of the id", "GET", "/ping?service_node_id=0b5c8f9e", 400, wrongID, "application/json"},
      {"health check", "GET", "/healthCheck", 204, "", ""},
      {"store check", "GET", "/app-healthcheck", 200, "\"\"\n", "application/json"},
      {"metrics", "GET", "/metrics", 200, "*", "text/plain; version=0.0.4; charset=utf-8"},
      {"unknown path", "GET", "/nope", 404, "404 page not found", "text/plain"},
      {"GET routes only", "POST", "/api/v1/health", 404, "404 page not found", "text/plain"},
  };
  for (const Case& c : cases) {
    auto res = std::string(c.method) == "GET" ? cli.Get(c.path) : cli.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.body != "*") {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.name;
    }
  }
}

TEST(Router, ReadinessStatusReachesTheHttpCode) {
  consul::testkit::FakeAgent agent;
  agent.FailSelf(true);
  {
    Served srv(std::make_shared<Probe>(Probe::kOnline), ClientOf(agent));
    auto res = srv.Client().Get("/api/v1/ready");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["status"], "WARN");
    EXPECT_EQ(j["health"]["Consul"], false);
    EXPECT_EQ(j["health"]["S3"], true);
  }
  {
    Served srv(std::make_shared<Probe>(Probe::kOffline), ClientOf(agent));
    auto res = srv.Client().Get("/api/v1/ready");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504);
    EXPECT_EQ(nlohmann::json::parse(res->body)["status"], "FAIL");
    auto app = srv.Client().Get("/app-healthcheck");
    EXPECT_EQ(app->status, 500);
    EXPECT_EQ(app->body, "\"s3 connection failed\"\n");
  }
  {
    Served srv(nullptr, nullptr);
    auto res = srv.Client().Get("/api/v1/ready");
    EXPECT_EQ(res->body, "{\"health\":{\"errors\":[]},\"status\":\"OK\"}\n");
    auto app = srv.Client().Get("/app-healthcheck");
    EXPECT_EQ(app->status, 500);
    EXPECT_EQ(app->body, "\"component not initialized\"\n");
  }
}

TEST(Router, FaultInAHandlerAnswers500AndServingGoesOn) {
  Served srv(std::make_shared<Probe>(Probe::kThrows), nullptr);
  auto cli = srv.Client();
  auto res = cli.Get("/app-healthcheck");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto again = cli.Get("/api/v1/health");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Router, CrossOriginFromAnyOrigin) {
  Served srv(nullptr, nullptr);
  auto cli = srv.Client();
  auto res = cli.Get("/api/v1/health", {{"Origin", "https://example.test"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  auto pre = cli.Options("/api/v1/health", {{"Origin", "https://example.test"}, {"Access-Control-Request-Method", "PUT"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST(Router, MetricsListTheServiceFamilies) {
  Served srv(nullptr, nullptr);
  metrics::RequestTime("RouterTest").Observe(3);
  auto res = srv.Client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("# TYPE mixhall_request_processing_time_ms histogram"), std::string::npos);
  EXPECT_NE(res->body.find("mixhall_request_processing_time_ms_count{request=\"RouterTest\"}"), std::string::npos);
}

TEST(Router, PortHeldByAnotherListenerIsRefusedEvenWithReusePort) {
  // The other listener allows port sharing; only a listener that asks for it too would get in.
  tools::testkit::TCPListener other(/*reusePort=*/true);
  const int port = other.Port();

  metrics::Registry registry;
  configs::Config cfg;
  auto r = router::NewRouter(cfg, nullptr, nullptr, logger::Sugared(), registry);
  ASSERT_TRUE(r.ok());
  auto bound = (*r)->Bind("127.0.0.1", port);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// The agent's check calls /ping with a timeout of 1 s and drops an instance that stays
// critical: idle, half-sent and stalled clients must hold up none of its calls.
TEST(Router, PingAnswersWhileConnectionsAreHeldAndReadinessStalls) {
  using httpserver::testkit::Hold;
  auto store = std::make_shared<StallingProbe>();
  Served srv(store, nullptr);
  struct ReleaseAtExit {
    StallingProbe& p;
    ~ReleaseAtExit() { p.Release(); }  // before the server's end, which waits for its handlers
  } release{*store};

  std::vector<std::unique_ptr<httpserver::testkit::RawConnection>> held;
  for (auto [kind, n] : {std::pair{Hold::kSilent, 128}, {Hold::kHalfHead, 64}, {Hold::kBodyNeverSent, 64}}) {
    for (auto& c : httpserver::testkit::HoldConnections(srv.Port(), kind, n)) held.push_back(std::move(c));
  }
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<httpserver::testkit::RawConnection>(srv.Port()));
    held.back()->Send("GET /api/v1/ready HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (const auto& c : held) ASSERT_TRUE(c->Connected());
  // The sixteen readiness requests share one probe of the store.
  ASSERT_TRUE(store->WaitForWaiters(1));

  const auto ping = httpserver::testkit::TimeGets(srv.Port(), "/ping?service_node_id=" + std::string(kNodeID),
                                                  "HTTP/1.1 204", 50, httpserver::testkit::kAnswerWait);
  EXPECT_EQ(ping.answered, 50u) << ping.firstOther;
  EXPECT_LT(ping.slowest, httpserver::testkit::kPromptAnswer);
  RecordProperty("slowest_ping_ms", static_cast<int>(ping.slowest.count()));
  const auto metrics =
      httpserver::testkit::TimeGets(srv.Port(), "/metrics", "HTTP/1.1 200", 10, httpserver::testkit::kAnswerWait);
  EXPECT_EQ(metrics.answered, 10u) << metrics.firstOther;
  EXPECT_LT(metrics.slowest, httpserver::testkit::kPromptAnswer);
  EXPECT_EQ(store->Waiting(), 1) << "each readiness request probed the store on its own";
}

// The floods an attacker on the same network can make, each while the agent's check asks /ping
// at a steady pace, as it does every few seconds with a timeout of 1 s: every /ping is answered
// 204, none refused, each within the check's timeout, the server's threads stay bounded, and
// the agent sees one self-description call at a time. Each flood is the real one at a smaller
// time scale.
class Flooded : public ::testing::Test {
 protected:
  static constexpr std::size_t kConnections = 512;  // the server's cap
  static constexpr auto kProbeEvery = std::chrono::milliseconds(100);

  void SetUp() override { httpserver::testkit::RaiseOpenFileLimit(); }

  // Runs flood (which returns when it is over) while /ping is asked; checks what every flood
  // must keep.
  void During(const std::function<void()>& flood) {
    threadsBefore_ = httpserver::testkit::ProcStatus("Threads");
    {
      httpserver::testkit::Prober ping(srv_.Port(), "/ping?service_node_id=" + std::string(kNodeID), "HTTP/1.1 204",
                                       kProbeEvery, httpserver::testkit::kAnswerWait, [this] { Sample(); });
      flood();
      const auto p = ping.Now();
      // Every flood lasts two seconds or more: two questions at least, however slow the answers
      // within the check's timeout.
      EXPECT_GE(p.asked, 2);
      EXPECT_EQ(p.answered, static_cast<std::size_t>(p.asked)) << p.firstOther;
      EXPECT_LT(p.slowest, httpserver::testkit::kPromptAnswer);
      RecordProperty("slowest_ping_ms", static_cast<int>(p.slowest.count()));
    }
    // The pools' threads, one run per component check, the prober, and a few of the libraries'.
    const httpserver::Limits limits;
    EXPECT_LE(mostThreads_.load(),
              threadsBefore_ + static_cast<long>(limits.poolThreads + limits.renderThreads) + 2 + 8);
    RecordProperty("threads_over_baseline", static_cast<int>(mostThreads_.load() - threadsBefore_));
    EXPECT_LE(mostSelfCalls_.load(), 1u);
  }

  void Sample() {
    const long threads = httpserver::testkit::ProcStatus("Threads");
    if (threads > mostThreads_) mostThreads_ = threads;
    std::size_t self = 0;
    for (const auto& c : agent_.Held()) self += c.Path == "/v1/agent/self";
    if (self > mostSelfCalls_) mostSelfCalls_ = self;
  }

  // Steps every 10 ms until d has passed.
  static void For(std::chrono::milliseconds d, const std::function<void()>& step) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  consul::testkit::FakeAgent agent_;
  Served srv_{nullptr, ClientOf(agent_)};
  long threadsBefore_ = 0;
  std::atomic<long> mostThreads_{0};
  std::atomic<std::size_t> mostSelfCalls_{0};
};

// 512 connections that send nothing, each opened again as soon as the server closes it.
TEST_F(Flooded, SilentConnectionsOpenedAgain) {
  During([&] {
    httpserver::testkit::Flood flood(srv_.Port(), kConnections);
    For(std::chrono::seconds(2), [&] { flood.Refill(); });
  });
}

// 512 kept-alive connections, each renewed with one request now and then.
TEST_F(Flooded, KeptAliveConnectionsRenewed) {
  auto ask = [](httpserver::testkit::RawConnection& c) {
    c.Send("GET /healthCheck HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("\r\n\r\n", std::chrono::seconds(1));
  };
  During([&] {
    httpserver::testkit::Flood flood(srv_.Port(), kConnections, ask);
    std::size_t next = 0;
    For(std::chrono::seconds(2), [&] {
      flood.Refill();
      // Each connection renewed about every 200 steps.
      for (int i = 0; i < 3; ++i) ask(*flood.Connections()[next++ % kConnections]);
    });
  });
}

// 512 readiness requests while the agent does not answer, every client gone after a while.
TEST_F(Flooded, ReadinessRequestsWhileTheAgentHangs) {
  agent_.Hold("GET", "/v1/agent/self");
  auto ready = [](httpserver::testkit::RawConnection& c) { c.Send("GET /api/v1/ready HTTP/1.1\r\nHost: x\r\n\r\n"); };
  During([&] {
    {
      httpserver::testkit::Flood flood(srv_.Port(), kConnections, ready);
      For(std::chrono::seconds(1), [] {});
    }
    // The departed clients' handlers have stopped waiting: the pool serves at once again,
    // while the agent still hangs.
    For(std::chrono::milliseconds(200), [] {});
    const auto other = httpserver::testkit::TimeGets(srv_.Port(), "/app-healthcheck", "HTTP/1.1 500", 1,
                                                     httpserver::testkit::kAnswerWait);
    EXPECT_EQ(other.answered, 1u) << other.firstOther;
    EXPECT_LT(other.slowest, httpserver::testkit::kPromptAnswer);
    For(std::chrono::milliseconds(800), [] {});
    agent_.Release();
    For(std::chrono::milliseconds(500), [] {});
  });
  EXPECT_EQ(agent_.CountCalls("GET", "/v1/agent/self"), 1u);
  // The one check's result serves the next request.
  auto r = srv_.Client().Get("/api/v1/ready");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["health"]["Consul"], true);
  EXPECT_EQ(agent_.CountCalls("GET", "/v1/agent/self"), 1u);
}

// Scrapers asking /metrics back to back while the registry holds the series of a busy
// instance: the exposition takes milliseconds each, which must never hold up /ping.
TEST_F(Flooded, MetricsScrapedBackToBack) {
  std::vector<metrics::Series<metrics::Histogram>> tracks;
  for (int i = 0; i < 3000; ++i) {
    tracks.push_back(metrics::JitterSeries("flood-track-" + std::to_string(i), "flood-event", "flood-user"));
    tracks.back().Get().Observe(40);
  }
  During([&] {
    std::atomic<bool> over{false};
    std::atomic<int> scraped{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 4; ++i)
      scrapers.emplace_back([&] {
        httplib::Client c("127.0.0.1", srv_.Port());
        while (!over) {
          if (auto r = c.Get("/metrics"); r && r->status == 200) ++scraped;
        }
      });
    For(std::chrono::seconds(2), [] {});
    over = true;
    for (auto& t : scrapers) t.join();
    EXPECT_GT(scraped.load(), 0);
  });
}

TEST(Router, MetricsRegistrationFailureIsTheError) {
  // A registry where a service family's name is taken by a family of another kind.
  metrics::Registry registry;
  prometheus::BuildGauge().Name("mixhall_request_processing_time_ms").Help("x").Register(registry);
  configs::Config cfg;
  auto r = router::NewRouter(cfg, nullptr, nullptr, logger::Sugared(), registry);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "register mixhall_request_processing_time_ms: Family name already exists with different type");
}

}  // namespace
