#include "tools/pkg/httpserver/httpserver.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/tools/tcp_port_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/httpserver/hostile_clients_testkit.h"

namespace {

using httpserver::testkit::Hold;
using httpserver::testkit::ProcStatus;
using httpserver::testkit::RawConnection;
using namespace std::chrono_literals;

// A server of the given limits and routes on a free loopback port for one test.
class Served : public httpserver::testkit::Serving {
 public:
  explicit Served(httpserver::Limits limits = {}, const std::function<void(httpserver::Server&)>& routes = {})
      : Serving(Build(limits, routes)) {}
  httplib::Client Client() const { return httplib::Client("127.0.0.1", Port()); }

 private:
  static std::unique_ptr<httpserver::Server> Build(httpserver::Limits limits,
                                                   const std::function<void(httpserver::Server&)>& routes) {
    auto s = std::make_unique<httpserver::Server>(limits);
    if (routes) routes(*s);
    return s;
  }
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
      // Neither counts towards the head or the body; the read buffer's bound stops both.
      {"chunk extension beyond the read buffer",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" + std::string(8000, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"trailer beyond the read buffer",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + std::string(8000, 't'),
       "HTTP/1.1 400 Bad Request"},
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

// Handlers that never return hold up no route that runs on the loop, and only as many pool
// requests as the pool has threads and queue: one more is refused at once, and the threads stay
// the pool's. The server's end drops the queued ones and waits for the running ones, so none
// outlives what it uses.
TEST(HttpServer, StalledHandlersHoldNobodyUp) {
  Gate gate;
  std::atomic<int> finished{0};
  std::thread open;
  httpserver::Limits limits;
  limits.poolThreads = 4;
  limits.poolQueue = 4;
  const long threadsBefore = ProcStatus("Threads");
  {
    struct OpenAtExit {
      Gate& g;
      std::thread& opener;
      ~OpenAtExit() {
        if (!opener.joinable()) g.Open();  // a failed step left it shut
      }
    };
    Served srv(limits, [&](httpserver::Server& s) {
      s.Get("/stall", [&](const httpserver::Request&, httpserver::Response& res) {
        gate.Wait();
        ++finished;
        res.status = 204;
      });
      s.Get("/fast", [](const httpserver::Request&, httpserver::Response& res) { res.status = 204; },
            httpserver::Runs::kOnLoop);
    });
    OpenAtExit openAtExit{gate, open};  // destroyed before the server, whose end waits for handlers
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(srv.Port()));
      stalled.back()->Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(gate.WaitForWaiters(4));
    ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 8; }));
    RawConnection extra(srv.Port());
    extra.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    const std::string refused = extra.ReadUntilClosed(5s, &closed);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << refused;
    EXPECT_TRUE(closed);

    const auto t = httpserver::testkit::TimeGets(srv.Port(), "/fast", "HTTP/1.1 204", 20, 2s);
    EXPECT_EQ(t.answered, 20u) << t.firstOther;
    EXPECT_LT(t.slowest, httpserver::testkit::kPromptAnswer);
    // The loop's own thread, the test's, and the pool's four.
    EXPECT_LE(ProcStatus("Threads"), threadsBefore + 1 + 4);
    // Most likely opened while the server is being destroyed.
    open = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      gate.Open();
    });
  }
  EXPECT_EQ(finished.load(), 4) << "a queued request ran after the server ended";
  open.join();
}

// Waits for connection_closed (at most 30 s) and tells what it saw.
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  std::multiset<std::string> started, heard;

  void Routes(httpserver::Server& s) {
    s.Get("/wait", [this](const httpserver::Request& req, httpserver::Response& res) {
      std::unique_lock lock(mu);
      started.insert(req.get_param_value("id"));
      cv.notify_all();
      cv.wait_for(lock, req.connection_closed, 30s, [] { return false; });
      if (req.is_connection_closed()) heard.insert(req.get_param_value("id"));
      res.status = 204;
    });
  }
  bool Started(const std::string& id) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, tools::testkit::kPatience, [&] { return started.count(id) > 0; });
  }
  std::size_t Heard(const std::string& id) {
    std::lock_guard lock(mu);
    return heard.count(id);
  }
};

// A handler whose client has gone frees the connection's slot at once and hears it through
// connection_closed, so it can end long before it would have; a request whose client went while
// it waited in the queue never runs.
TEST(HttpServer, AClientThatGoesFreesItsSlotAndEndsItsHandler) {
  Waiter w;
  httpserver::Limits limits;
  limits.poolThreads = 1;
  Served srv(limits, [&](httpserver::Server& s) { w.Routes(s); });
  auto ask = [&](const std::string& id) {
    auto c = std::make_unique<RawConnection>(srv.Port());
    c->Send("GET /wait?id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  };
  auto first = ask("1");
  ASSERT_TRUE(w.Started("1"));
  auto queued = ask("2");
  ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 2; }));
  queued.reset();
  EXPECT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 1; }))
      << "a queued request's departed client still holds its slot";

  const auto gone = std::chrono::steady_clock::now();
  first.reset();
  EXPECT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 0; }))
      << "a running handler's departed client still holds its slot";
  EXPECT_TRUE(tools::testkit::Eventually([&] { return w.Heard("1") == 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s);

  auto third = ask("3");
  ASSERT_TRUE(w.Started("3"));
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.started, (std::multiset<std::string>{"1", "3"})) << "the departed client's queued request ran";
}

// The server's end tells the handlers still running, so it waits for none longer than needed.
TEST(HttpServer, StopTellsRunningHandlers) {
  Waiter w;
  auto srv = std::make_unique<Served>(httpserver::Limits{}, [&](httpserver::Server& s) { w.Routes(s); });
  RawConnection c(srv->Port());
  c.Send("GET /wait?id=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(w.Started("1"));
  const auto start = std::chrono::steady_clock::now();
  srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(w.Heard("1"), 1u);
}

// At the cap a new connection takes the place of the one that has waited longest for its
// client, whether it has sent nothing, half a head, idles kept alive between requests, or does
// not read its answer.
TEST(HttpServer, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  struct Case {
    const char* name;
    std::function<void(RawConnection&)> hold;
  };
  const Case cases[] = {
      {"silent", [](RawConnection&) {}},
      {"half a head", [](RawConnection& c) { c.Send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: "); }},
      {"kept alive",
       [](RawConnection& c) {
         c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("h=", 5s);
       }},
      // More than the sockets' buffers hold, so the server's write waits for the reader.
      {"not reading its answer", [](RawConnection& c) { c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"); }},
  };
  for (const Case& k : cases) {
    httpserver::Limits limits;
    limits.maxConnections = 4;
    Served srv(limits, [](httpserver::Server& s) {
      EchoRoutes(s);
      s.Get("/big", [](const httpserver::Request&, httpserver::Response& res) {
        res.set_content(std::string(16u << 20, 'b'), "text/plain");
      }, httpserver::Runs::kOnLoop);
    });
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<RawConnection>(srv.Port()));
      k.hold(*held.back());
      // One at a time, so the server's order is this one.
      ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == i + 1; })) << k.name;
    }
    RawConnection fresh(srv.Port());
    fresh.Send("GET /echo?q=new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = fresh.ReadUntilClosed(5s);
    EXPECT_NE(answer.find("q=new"), std::string::npos) << k.name << ": " << answer;
    bool closed = false;
    held[0]->ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed) << k.name << ": the longest waiting one was not the one closed";
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->ClosedByServer()) << k.name << " " << i;
  }
}

// Only when every open connection has a request in progress is a new one refused.
TEST(HttpServer, AtTheCapWithEveryRequestInProgressANewConnectionIsRefused) {
  Gate gate;
  httpserver::Limits limits;
  limits.maxConnections = 4;
  Served srv(limits, [&](httpserver::Server& s) {
    EchoRoutes(s);
    s.Get("/stall", [&](const httpserver::Request&, httpserver::Response& res) {
      gate.Wait();
      res.status = 204;
    });
  });
  struct OpenAtExit {
    Gate& g;
    ~OpenAtExit() { g.Open(); }
  } openAtExit{gate};
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConnection>(srv.Port()));
    busy.back()->Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(gate.WaitForWaiters(4));
  RawConnection extra(srv.Port());
  bool closed = false;
  const std::string answer = extra.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << answer;
  for (const auto& c : busy) EXPECT_FALSE(c->ClosedByServer());

  gate.Open();
  for (const auto& c : busy) EXPECT_NE(c->ReadUntil("\r\n\r\n", 5s).find("204"), std::string::npos);
  auto r = srv.Client().Get("/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// An answer to HEAD has the headers of GET's and no body: a kept-alive client would read one
// as the start of its next answer. A target in absolute form is routed by its path and query.
TEST(HttpServer, HeadAnswersHaveNoBodyAndAbsoluteTargetsAreRouted) {
  Served srv({}, EchoRoutes);
  RawConnection c(srv.Port());
  ASSERT_TRUE(c.Send("HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string both = c.ReadUntilClosed(5s);
  ASSERT_EQ(both.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << both;
  const auto end = both.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << both;
  EXPECT_NE(both.substr(0, end).find("Content-Length: 18"), std::string::npos) << both;
  EXPECT_EQ(both.substr(end + 4, 15), "HTTP/1.1 200 OK") << both;

  const std::string authority = "127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    std::string target;
    std::string statusLine, body;
  };
  const Case cases[] = {
      {"http://" + authority + "/echo?q=abs", "HTTP/1.1 200 OK", "GET /echo q=abs has-x=0"},
      {"HTTP://" + authority + "/%65cho?q=a+b&x", "HTTP/1.1 200 OK", "GET /echo q=a b has-x=1"},
      {"https://other.example/echo", "HTTP/1.1 200 OK", "GET /echo q= has-x=0"},
      {"http://" + authority + "?q=1", "HTTP/1.1 404 Not Found", "404 page not found"},
      {"http://" + authority, "HTTP/1.1 404 Not Found", "404 page not found"},
  };
  for (const Case& k : cases) {
    RawConnection one(srv.Port());
    one.Send("GET " + k.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = one.ReadUntilClosed(5s);
    EXPECT_EQ(answer.rfind(k.statusLine, 0), 0u) << k.target << ": " << answer;
    EXPECT_NE(answer.find(k.body), std::string::npos) << k.target << ": " << answer;
  }
}

// The peak resident memory since now (the kernel's high-water mark, reset).
bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// A chunk extension or a trailer that never ends is refused once it fills the connection's
// bounded read buffer: three connections sending 64 MiB each grow the process by far less, and
// a route on the loop answers throughout.
TEST(HttpServer, EndlessChunkExtensionsAndTrailersStayWithinTheReadBuffer) {
  Served srv({}, [](httpserver::Server& s) {
    EchoRoutes(s);
    s.Get("/ping", [](const httpserver::Request&, httpserver::Response& res) { res.status = 204; },
          httpserver::Runs::kOnLoop);
  });
  struct Form {
    const char* name;
    std::string start;
  };
  const Form forms[] = {
      {"chunk extension", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext="},
      {"trailer", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: "},
  };
  constexpr std::size_t kEach = 64u << 20;
  const std::string piece(64 * 1024, 'a');
  for (const Form& f : forms) {
    ASSERT_TRUE(ResetPeakMemory());
    const long before = ProcStatus("VmRSS");
    httpserver::testkit::Prober ping(srv.Port(), "/ping", "HTTP/1.1 204", 20ms, 1s);
    std::string answers[3];
    std::size_t sent[3] = {};
    {
      std::vector<std::thread> senders;
      for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
          RawConnection c(srv.Port());
          c.Send(f.start);
          sent[i] = c.SendRepeated(piece, kEach);
          answers[i] = c.ReadUntilClosed(5s);
        });
      }
      for (auto& t : senders) t.join();
    }
    const long grown = ProcStatus("VmHWM") - before;
    EXPECT_LT(grown, 20 * 1024) << f.name << ": grew by " << grown << " kB";
    RecordProperty(std::string("peak_growth_kb_") + (f.start.find("0\r\n") != std::string::npos ? "trailer" : "ext"),
                   static_cast<int>(grown));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(answers[i].rfind("HTTP/1.1 400 Bad Request", 0), 0u) << f.name << ": " << answers[i];
      EXPECT_LT(sent[i], kEach) << f.name << ": the server took all of it";
    }
    const auto p = ping.Now();
    EXPECT_GT(p.asked, 0) << f.name;
    EXPECT_EQ(p.answered, static_cast<std::size_t>(p.asked)) << f.name << ": " << p.firstOther;
    EXPECT_LT(p.slowest, httpserver::testkit::kPromptAnswer) << f.name;
  }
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
