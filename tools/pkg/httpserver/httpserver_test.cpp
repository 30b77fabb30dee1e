#include "tools/pkg/httpserver/httpserver.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/tools/tcp_port_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace {

using httpserver::testkit::Hold;
using httpserver::testkit::RawConnection;
using namespace std::chrono_literals;

// A server on a free loopback port for one test.
class Served {
 public:
  explicit Served(httpserver::Limits limits = {}, std::function<void(httpserver::Server&)> routes = {})
      : server_(std::make_unique<httpserver::Server>(limits)) {
    if (routes) routes(*server_);
    auto port = server_->Bind("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << port.error().Text();
    port_ = port.ok() ? *port : 0;
    thread_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
  }
  ~Served() {
    server_->Stop();
    thread_.join();
  }
  int Port() const { return port_; }
  httpserver::Server& Server() { return *server_; }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tools::testkit::kPatience, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

void EchoRoutes(httpserver::Server& s) {
  s.Get("/echo", [](const httpserver::Request& req, httpserver::Response& res) {
    std::string out = req.method + " " + req.path + " q=" + req.get_param_value("q") +
                      " has-x=" + (req.has_param("x") ? "1" : "0") + " h=" + req.get_header_value("x-test");
    res.set_content(out, "text/plain");
  });
  s.Post("/echo", [](const httpserver::Request& req, httpserver::Response& res) {
    res.set_content("body=" + req.body, "text/plain");
  });
  s.Get("/empty", [](const httpserver::Request&, httpserver::Response& res) {
    res.status = 204;
    res.body = "dropped";
  });
  s.Get("/throws", [](const httpserver::Request&, httpserver::Response&) { throw std::runtime_error("boom"); });
}

TEST(HttpServer, RoutesQueryHeadersBodiesAndDefaults) {
  Served srv({}, EchoRoutes);
  auto cli = srv.Client();
  cli.set_keep_alive(true);
  auto r = cli.Get("/echo?q=a%20b&x", {{"X-Test", "v1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /echo q=a b has-x=1 h=v1");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
  RawConnection raw(srv.Port());
  raw.Send("GET /%65cho?q=a+b%2Bc%zz HTTP/1.1\r\nx-TEST: v2\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.ReadUntilClosed(5s).find("GET /echo q=a b+c%zz has-x=0 h=v2"), std::string::npos);

  // The same connection again, with a body this time.
  auto post = cli.Post("/echo", "payload", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "body=payload");

  auto empty = cli.Get("/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");

  for (const char* method : {"GET", "POST"}) {
    auto res = std::string(method) == "GET" ? cli.Get("/nope") : cli.Post("/empty", "", "text/plain");
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 404) << method;
    EXPECT_EQ(res->body, "404 page not found") << method;
  }
  auto fault = cli.Get("/throws");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(srv.Client().Get("/echo")->status, 200) << "serving goes on after a fault";
}

TEST(HttpServer, FaultHandlerRunsInsideTheCatch) {
  Served srv({}, [](httpserver::Server& s) {
    EchoRoutes(s);
    s.SetFaultHandler([](const httpserver::Request& req, httpserver::Response& res, std::exception_ptr) {
      try {
        throw;
      } catch (const std::exception& e) {
        res.set_content(std::string("caught ") + e.what() + " at " + req.path, "text/plain");
      }
    });
  });
  auto r = srv.Client().Get("/throws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "caught boom at /throws");
}

TEST(HttpServer, ExpectContinueAndPipelinedRequests) {
  Served srv({}, EchoRoutes);
  RawConnection c(srv.Port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_NE(c.ReadUntil("body=abc", 5s).find("body=abc"), std::string::npos);

  RawConnection p(srv.Port());
  ASSERT_TRUE(p.Send("GET /echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string both = p.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  const auto first = both.find("q=1");
  ASSERT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find("q=2", first), std::string::npos) << both;
}

TEST(HttpServer, MalformedAndOversizedRequestsAreAnsweredAndClosed) {
  httpserver::Limits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 16;
  Served srv(limits, EchoRoutes);
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head too large", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    RawConnection conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    bool closed = false;
    const std::string answer = conn.ReadUntilClosed(5s, &closed);
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << c.name << ": " << answer;
    EXPECT_TRUE(closed) << c.name;
  }
}

// A request trickled in byte by byte keeps the connection busy only until its deadline,
// counted from its first byte; a kept-alive connection is closed once idle for its time.
TEST(HttpServer, RequestDeadlineFromTheFirstByteAndIdleTimeout) {
  httpserver::Limits limits;
  limits.requestTimeout = 400ms;
  limits.idleTimeout = 300ms;
  Served srv(limits, EchoRoutes);

  RawConnection slow(srv.Port());
  const auto start = std::chrono::steady_clock::now();
  const std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Trickle: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  bool closedWhileSending = false;
  for (char ch : head) {
    if (!slow.Send(std::string(1, ch))) {
      closedWhileSending = true;
      break;
    }
    bool closed = false;
    slow.ReadUntilClosed(50ms, &closed);  // paces the bytes; sees the close once it comes
    if (closed) {
      closedWhileSending = true;
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closedWhileSending) << "every byte came in time, the request still ran past its deadline";
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 400ms + 1500ms);

  RawConnection idle(srv.Port());
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.ReadUntil("h=", 5s).find("200 OK"), std::string::npos);
  const auto answered = std::chrono::steady_clock::now();
  bool closed = false;
  idle.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 300ms - 20ms);
}

// A connection that never sends a request is closed at the request timeout, not held for the
// idle one that a kept-alive connection gets between its requests.
TEST(HttpServer, SilentNewConnectionsGetTheRequestTimeoutKeptAliveOnesTheIdleOne) {
  httpserver::Limits limits;
  limits.requestTimeout = 300ms;
  limits.idleTimeout = 10s;
  Served srv(limits, EchoRoutes);

  RawConnection silent(srv.Port());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  silent.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed) << "a silent connection was held past the request timeout";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms - 20ms);

  RawConnection kept(srv.Port());
  ASSERT_TRUE(kept.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(kept.ReadUntil("h=", 5s).find("200 OK"), std::string::npos);
  closed = false;
  kept.ReadUntilClosed(1s, &closed);
  EXPECT_FALSE(closed) << "a kept-alive connection was closed before its idle timeout";
}

// Connections beyond the cap are refused at once, not queued behind the ones held; a slot that
// frees up serves again.
TEST(HttpServer, ConnectionsBeyondTheCapAreRefused) {
  httpserver::Limits limits;
  limits.maxConnections = 4;
  Served srv(limits, EchoRoutes);
  auto held = httpserver::testkit::HoldConnections(srv.Port(), Hold::kSilent, 4);
  ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 4; }));
  RawConnection extra(srv.Port());
  bool closed = false;
  const std::string answer = extra.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << answer;

  held.pop_back();
  ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 3; }));
  auto r = srv.Client().Get("/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Handlers that never return hold no other request back; the server's destruction waits for
// them, so none outlives what it uses.
TEST(HttpServer, StalledHandlersHoldNobodyUp) {
  Gate gate;
  std::atomic<int> finished{0};
  std::thread open;
  {
    Served srv({}, [&](httpserver::Server& s) {
      EchoRoutes(s);
      s.Get("/stall", [&](const httpserver::Request&, httpserver::Response& res) {
        gate.Wait();
        ++finished;
        res.status = 204;
      });
    });
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 32; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(srv.Port()));
      stalled.back()->Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(gate.WaitForWaiters(32));
    const auto t = httpserver::testkit::TimeGets(srv.Port(), "/echo", "HTTP/1.1 200", 20, 2s);
    EXPECT_EQ(t.answered, 20u) << t.firstOther;
    // Most likely opened while the server is being destroyed.
    open = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      gate.Open();
    });
  }
  EXPECT_EQ(finished.load(), 32);
  open.join();
}

TEST(HttpServer, StopBeforeServeReturnsAtOnceAndFreesThePort) {
  httpserver::Server s;
  auto port = s.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  s.Stop();
  EXPECT_FALSE(s.Serve());
  httpserver::Server again;
  EXPECT_TRUE(again.Bind("127.0.0.1", *port).ok()) << "the port is free after Serve returned";
}

TEST(HttpServer, PortHeldByASharingListenerIsRefused) {
  tools::testkit::TCPListener other(/*reusePort=*/true);
  httpserver::Server s;
  auto bound = s.Bind("127.0.0.1", other.Port());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(other.Port()) + ": bind: address already in use");
}

}  // namespace
