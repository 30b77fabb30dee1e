#include "tools/pkg/httpserver/httpserver.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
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
  raw.Send("GET /%65cho?q=a+b%2Bc%zz HTTP/1.1\r\nHost: x\r\nx-TEST: v2\r\nConnection: close\r\n\r\n");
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
      {"head too large", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      // Neither counts towards the head or the body; the read buffer's bound stops both.
      {"chunk extension beyond the read buffer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" + std::string(8000, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"trailer beyond the read buffer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + std::string(8000, 't'),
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

// A body's framing that the server could read otherwise than a proxy in front of it is
// refused and the connection closed, so nothing sent after the head is served as a request of
// its own: a final transfer coding that is not chunked is a bad request, any other coding one
// the server does not implement; Transfer-Encoding beside Content-Length, or in an HTTP/1.0
// request, is a bad request. So is an HTTP/1.1 request without Host, or any with two.
TEST(HttpServer, AmbiguousFramingAndHostAreRefusedAndClosed) {
  Served srv({}, EchoRoutes);
  const std::string smuggled = "GET /echo?q=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // without its blank line
    std::string statusLine;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request", unimplemented = "HTTP/1.1 501 Not Implemented";
  const Case cases[] = {
      {"a coding that is not chunked", post + "Transfer-Encoding: xchunked", bad},
      {"identity after chunked", post + "Transfer-Encoding: chunked, identity", bad},
      {"identity", post + "Transfer-Encoding: identity", bad},
      {"gzip", post + "Transfer-Encoding: gzip", bad},
      {"no coding", post + "Transfer-Encoding: ", bad},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked", bad},
      {"chunked twice in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", bad},
      {"gzip after chunked in a second field", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", bad},
      {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked", unimplemented},
      {"gzip before chunked in two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       unimplemented},
      {"chunked and Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3", bad},
      {"Content-Length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked", bad},
      {"gzip and Content-Length", post + "Transfer-Encoding: gzip\r\nContent-Length: 3", bad},
      {"Transfer-Encoding in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked",
       "HTTP/1.0 400 Bad Request"},
      {"no Host", "GET /echo HTTP/1.1\r\nX-Test: v", bad},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y", bad},
      {"two Hosts in HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: x\r\nHost: y", "HTTP/1.0 400 Bad Request"},
  };
  for (const Case& c : cases) {
    RawConnection conn(srv.Port());
    // Read as having no body, the head is followed by a request of its own.
    ASSERT_TRUE(conn.Send(c.head + "\r\n\r\n" + smuggled)) << c.name;
    bool closed = false;
    const std::string answer = conn.ReadUntilClosed(5s, &closed);
    EXPECT_EQ(answer.rfind(c.statusLine + "\r\n", 0), 0u) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("HTTP/", 1), std::string::npos) << c.name << ": a second answer: " << answer;
    EXPECT_TRUE(closed) << c.name;
  }

  // What clients send stays served: chunked alone, in any case, an HTTP/1.0 request without
  // Host, and cpp-httplib's.
  struct Accepted {
    const char* name;
    std::string request, body;
  };
  const Accepted accepted[] = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "body=abc"},
      {"Chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "body=abc"},
      {"an empty list element", post + "Transfer-Encoding: , chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "body=abc"},
      {"HTTP/1.0 without Host", "GET /echo?q=old HTTP/1.0\r\n\r\n", "q=old"},
  };
  for (const Accepted& c : accepted) {
    RawConnection conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    const std::string answer = conn.ReadUntil(c.body, 5s);
    EXPECT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << c.name << ": " << answer;
  }
  auto r = srv.Client().Post("/echo", "from httplib", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body=from httplib");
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

// A queued request whose client has gone gives its place in the queue back at once: with the
// pool's thread held by a live client and the queue's places taken by clients that left, a new
// live request waits for the thread instead of being refused.
TEST(HttpServer, DepartedClientsGiveTheirPlacesInTheQueueBack) {
  Waiter w;
  httpserver::Limits limits;
  limits.poolThreads = 1;
  limits.poolQueue = 2;
  Served srv(limits, [&](httpserver::Server& s) {
    w.Routes(s);
    s.Get("/mark", [](const httpserver::Request&, httpserver::Response& res) { res.status = 204; },
          httpserver::Runs::kOnLoop);
  });
  auto ask = [&](const std::string& id) {
    auto c = std::make_unique<RawConnection>(srv.Port());
    c->Send("GET /wait?id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  };
  // Open before the others: its answer comes after the loop has handled what an open
  // connection sent before it.
  RawConnection marker(srv.Port());
  auto mark = [&] {
    marker.Send("GET /mark HTTP/1.1\r\nHost: x\r\n\r\n");
    return marker.ReadUntil("\r\n\r\n", 5s).find("204") != std::string::npos;
  };
  ASSERT_TRUE(mark());
  auto running = ask("running");
  ASSERT_TRUE(w.Started("running"));
  {
    auto gone1 = ask("gone1");
    auto gone2 = ask("gone2");
    ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 4; }));
    ASSERT_TRUE(mark());  // both queued
  }
  ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 2; }));
  auto live = ask("live");
  ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 3 || live->ClosedByServer(); }));
  ASSERT_TRUE(mark());  // queued or refused
  running.reset();  // frees the thread
  auto started = [&] {
    std::lock_guard lock(w.mu);
    return w.started.count("live") > 0;
  };
  ASSERT_TRUE(tools::testkit::Eventually([&] { return started() || live->ClosedByServer(); }));
  EXPECT_TRUE(started()) << "refused while the queue held only departed clients' requests";
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.started, (std::multiset<std::string>{"running", "live"}));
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

// A route on the loop that holds the loop until the test lets it go, so that what clients do
// meanwhile reaches the loop in one poll.
struct LoopHold {
  Gate gate;
  void Route(httpserver::Server& s) {
    s.Get("/hold", [this](const httpserver::Request&, httpserver::Response& res) {
      gate.Wait();
      res.status = 204;
    }, httpserver::Runs::kOnLoop);
  }
};

// The longest-waiting client sends its whole request and a new connection arrives at the cap
// while the loop is held: the loop reads the request, then the accept evicts that connection
// before the request's handling (posted by the parser) runs. The evicted connection does
// nothing more: its request is not handled, it never waits again, and the next connections at
// the cap find every open one evictable.
TEST(HttpServer, AConnectionEvictedAfterItsRequestWasReadDoesNothingMore) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"route on the loop", "GET /echo?q=evicted HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unknown route", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"pool route", "GET /wait?id=evicted HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LoopHold hold;
    Waiter w;
    httpserver::Limits limits;
    limits.maxConnections = 2;
    Served srv(limits, [&](httpserver::Server& s) {
      s.Get("/echo", [](const httpserver::Request& req, httpserver::Response& res) {
        res.set_content("q=" + req.get_param_value("q"), "text/plain");
      }, httpserver::Runs::kOnLoop);
      hold.Route(s);
      w.Routes(s);
    });
    struct OpenAtExit {
      Gate& g;
      ~OpenAtExit() { g.Open(); }
    } openAtExit{hold.gate};

    RawConnection longest(srv.Port());
    ASSERT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 1; }));
    RawConnection holder(srv.Port());
    ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(hold.gate.WaitForWaiters(1));
    // Both are in the kernel once these return: the bytes in the socket's buffer, the new
    // connection in the listener's backlog.
    ASSERT_TRUE(longest.Send(k.request));
    RawConnection fresh(srv.Port());
    ASSERT_TRUE(fresh.Connected());
    ASSERT_TRUE(fresh.Send("GET /echo?q=fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
    hold.gate.Open();

    EXPECT_NE(holder.ReadUntil("\r\n\r\n", 5s).find("204"), std::string::npos);
    EXPECT_NE(fresh.ReadUntil("q=fresh", 5s).find("q=fresh"), std::string::npos);
    bool closed = false;
    EXPECT_EQ(longest.ReadUntilClosed(5s, &closed), "") << "the evicted connection's request was answered";
    EXPECT_TRUE(closed);
    // At the cap (holder and fresh, both kept alive) each new connection takes the place of
    // the longest-waiting one; a freed connection left among them would refuse one.
    std::vector<std::unique_ptr<RawConnection>> next;
    for (int i = 0; i < 4; ++i) {
      next.push_back(std::make_unique<RawConnection>(srv.Port()));
      const std::string q = "next" + std::to_string(i);
      next.back()->Send("GET /echo?q=" + q + " HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string answer = next.back()->ReadUntil("q=" + q, 5s);
      EXPECT_NE(answer.find("q=" + q), std::string::npos) << i << ": " << answer;
    }
    EXPECT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 2; }));
    std::lock_guard lock(w.mu);
    EXPECT_EQ(w.started.count("evicted"), w.heard.count("evicted"))
        << "the evicted client's pool handler ran and was never told it had gone";
  }
}

// Clients that leave at every stage of an exchange, for a bounded number of steps each, in an
// order drawn at random: a small server's loop, pools and cap under all of it at once.
class Storm {
 public:
  static constexpr int kClients = 8;
  static constexpr int kSteps = 150;
  static constexpr auto kLongest = 20s;  // the storm ends by then, however far it got

  // The routes the storm asks; a pool handler ends when its client goes.
  void Routes(httpserver::Server& s) {
    s.Get("/loop", [](const httpserver::Request& req, httpserver::Response& res) {
      // Holds the loop a moment, so that several clients' moves reach it in one poll.
      std::this_thread::sleep_for(std::chrono::microseconds(std::stoi("0" + req.get_param_value("us"))));
      res.set_content("loop", "text/plain");
    }, httpserver::Runs::kOnLoop);
    s.Get("/big", [](const httpserver::Request&, httpserver::Response& res) {
      res.set_content(std::string(512 * 1024, 'b'), "text/plain");
    }, httpserver::Runs::kOnLoop);
    auto pool = [this](const httpserver::Request& req, httpserver::Response& res) {
      ++started;
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      cv.wait_for(lock, req.connection_closed, std::chrono::milliseconds(std::stoi("0" + req.get_param_value("ms"))),
                  [] { return false; });
      res.set_content("pool", "text/plain");
      ++ended;
    };
    s.Get("/pool", pool);
    s.Post("/pool", pool);
    s.Get("/render", pool, httpserver::Runs::kOnRenderPool);
  }

  // Runs the storm from kClients threads, each with a generator of its own.
  void Run(int port, unsigned seed) {
    const auto end = std::chrono::steady_clock::now() + kLongest;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([=, this] {
        std::mt19937 rng(seed + static_cast<unsigned>(i));
        for (int step = 0; step < kSteps && !stop && std::chrono::steady_clock::now() < end; ++step) {
          Step(port, rng);
          ++steps;
        }
      });
    }
    for (auto& t : clients) t.join();
  }

  std::atomic<int> started{0}, ended{0}, steps{0};
  std::atomic<bool> stop{false};  // no step begins once set
  // Answers 503 to requests that no pool takes: only a connection refused at the cap gets one,
  // and with the pools' bounds below the cap no connection ever should be.
  std::atomic<int> refused{0};
  std::string firstRefused;  // guarded by mu
  std::mutex mu;

 private:
  void Step(int port, std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    RawConnection c(port);
    const std::string host = "Host: x\r\n";
    switch (pick(10)) {
      case 0:  // leaves before sending
        break;
      case 1:  // leaves mid-head
        c.Send("GET /loop HTTP/1.1\r\n" + host + "X-Half: ");
        break;
      case 2:  // leaves mid-body
        c.Send("POST /pool HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nhalf");
        break;
      case 3:  // leaves while its request is queued or its handler runs
        c.Send("GET /pool?ms=50 HTTP/1.1\r\n" + host + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(5)));
        break;
      case 4:  // waits for its pool answers, on one connection
        for (int i = 0, n = 1 + pick(3); i < n; ++i) {
          c.Send("GET /" + std::string(pick(2) ? "pool" : "render") + "?ms=" + std::to_string(pick(5)) +
                 " HTTP/1.1\r\n" + host + "\r\n");
          // A 503 (the pool's places taken) closes the connection.
          if (c.ReadUntil("pool", 5s).find("pool") == std::string::npos) break;
        }
        break;
      case 5:  // leaves mid-answer
        c.Send("GET /big HTTP/1.1\r\n" + host + "\r\n");
        c.ReadUntil("bbbb", 5s);
        break;
      case 6:  // pipelines, with a HEAD among them
        c.Send("GET /loop?us=" + std::to_string(pick(2000)) + " HTTP/1.1\r\n" + host + "\r\nHEAD /big HTTP/1.1\r\n" +
               host + "\r\nGET /nope HTTP/1.1\r\n" + host + "\r\nGET /render HTTP/1.1\r\n" + host + "\r\n");
        Expect(c.ReadUntil("pool", 5s), "pipelined");
        break;
      case 7:  // a HEAD, then the next request on the same connection
        c.Send("HEAD /big HTTP/1.1\r\n" + host + "\r\nGET /loop HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        Expect(c.ReadUntilClosed(5s), "HEAD");
        break;
      case 8:  // framing that is refused
        c.Send("POST /pool HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /loop HTTP/1.1\r\n" + host + "\r\n");
        Expect(c.ReadUntilClosed(5s), "refused framing");
        break;
      default:  // the loop held a moment
        c.Send("GET /loop?us=" + std::to_string(pick(3000)) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        Expect(c.ReadUntilClosed(5s), "loop");
        break;
    }
  }
  // What came for requests of which no pool takes the first: never a 503.
  void Expect(const std::string& answer, const char* what) {
    if (answer.rfind("HTTP/1.1 503", 0) != 0) return;
    ++refused;
    std::lock_guard lock(mu);
    if (firstRefused.empty()) firstRefused = std::string(what) + ": " + answer;
  }
};

// The storm at a cap of 6 with pools that hold at most 5 requests: afterwards no connection is
// left open, no handler runs, each pool takes exactly its threads and queue, and with only idle
// connections open a new one is served; then the server is stopped and destroyed mid-storm.
// The sanitizer build checks that nothing is used after it is freed.
TEST(HttpServer, StormOfClientsLeavingAtEveryStageLeavesTheBooksBalanced) {
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  httpserver::Limits limits;
  limits.maxConnections = 6;
  limits.poolThreads = 2;
  limits.poolQueue = 1;
  limits.renderThreads = 1;
  limits.renderQueue = 1;
  limits.requestTimeout = 2s;
  Storm storm;
  Gate gate;
  const long threadsBefore = ProcStatus("Threads");
  {
    Served srv(limits, [&](httpserver::Server& s) {
      storm.Routes(s);
      s.Get("/gate", [&](const httpserver::Request&, httpserver::Response& res) {
        gate.Wait();
        res.status = 204;
      });
      s.Get("/gate-render", [&](const httpserver::Request&, httpserver::Response& res) {
        gate.Wait();
        res.status = 204;
      }, httpserver::Runs::kOnRenderPool);
    });
    struct OpenAtExit {
      Gate& g;
      ~OpenAtExit() { g.Open(); }
    } openAtExit{gate};
    storm.Run(srv.Port(), seed);
    RecordProperty("steps", storm.steps.load());
    EXPECT_EQ(storm.refused.load(), 0) << storm.firstRefused;
    EXPECT_TRUE(tools::testkit::Eventually([&] { return srv.Server().OpenConnections() == 0; }))
        << srv.Server().OpenConnections() << " connections left open";
    EXPECT_TRUE(tools::testkit::Eventually([&] { return storm.ended == storm.started; }))
        << storm.started - storm.ended << " handlers still running";
    EXPECT_LE(ProcStatus("Threads"), threadsBefore + 1 + 2 + 1) << "the loop's and the pools' threads only";

    // Each pool takes its threads and its queue, and refuses the next.
    RawConnection marker(srv.Port());
    std::vector<std::unique_ptr<RawConnection>> held;
    int waiters = 0;
    for (auto [path, threads, queued] : {std::tuple{"/gate", 2, 1}, {"/gate-render", 1, 1}}) {
      for (int i = 0; i < threads + queued; ++i) {
        held.push_back(std::make_unique<RawConnection>(srv.Port()));
        held.back()->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      }
      waiters += threads;
      ASSERT_TRUE(gate.WaitForWaiters(waiters)) << path;
      // Its answer comes once the loop has handled the requests sent before it.
      marker.Send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_NE(marker.ReadUntil("loop", 5s).find("loop"), std::string::npos);
      RawConnection extra(srv.Port());
      extra.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(extra.ReadUntilClosed(5s).rfind("HTTP/1.1 503", 0), 0u) << path << " took more than its bounds";
    }
    gate.Open();
    for (auto& c : held) EXPECT_NE(c->ReadUntil("\r\n\r\n", 5s).find(" 204 "), std::string::npos);
    held.clear();

    // With only idle connections open, a new one is always served.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < limits.maxConnections + 3; ++i) {
      idle.push_back(std::make_unique<RawConnection>(srv.Port()));
      idle.back()->Send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string answer = idle.back()->ReadUntil("loop", 5s);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
    }
  }

  // Stopped and destroyed mid-storm.
  Storm again;
  auto srv = std::make_unique<Served>(limits, [&](httpserver::Server& s) { again.Routes(s); });
  const int port = srv->Port();
  std::thread storming([&] { again.Run(port, seed + 1000); });
  tools::testkit::Eventually([&] { return again.steps >= Storm::kClients * Storm::kSteps / 3; });
  srv.reset();
  again.stop = true;  // its port is free for others now
  storming.join();
  EXPECT_EQ(again.ended.load(), again.started.load()) << "a handler outlived the server";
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
    // Asked at least once: the senders can be done before the first question.
    ASSERT_TRUE(tools::testkit::Eventually([&] { return ping.Now().asked > 0; })) << f.name;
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

// The process's descriptor table, lowered to a little above what is open now and filled, for
// one test; all of it given back at the end.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    lowered_ = Limit(static_cast<rlim_t>(highest + 64));
    Fill();
  }
  ~FullDescriptorTable() {
    Free();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Lowered() const { return lowered_; }
  std::size_t Taken() const { return fds_.size(); }
  // Takes every descriptor left.
  void Fill() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    EXPECT_EQ(errno, EMFILE) << std::strerror(errno);
  }
  // Below every descriptor but the standard three, so that none closed now can be had again.
  bool Exhaust() {
    rlim_t lowestFree = 0;
    while (::fcntl(static_cast<int>(lowestFree), F_GETFD) >= 0) ++lowestFree;
    return Limit(std::min<rlim_t>(3, lowestFree));
  }
  void Free() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    Limit(saved_.rlim_cur);
  }

 private:
  bool Limit(rlim_t soft) {
    rlimit r = saved_;
    r.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }

  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> fds_;
};

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Out of descriptors the server still answers: a new client takes the place of the
// longest-waiting connection, as at the cap; with none to spare it is refused at once rather
// than left in the listener's backlog; with no descriptor to be had at all the loop waits
// without spinning, and once descriptors are free again the client is served.
TEST(HttpServer, OutOfDescriptorsClientsAreServedOrRefusedAndServingResumes) {
  Served srv({}, EchoRoutes);
  RawConnection kept(srv.Port());
  ASSERT_TRUE(kept.Send("GET /echo?q=kept HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(kept.ReadUntil("q=kept", 5s).find("q=kept"), std::string::npos);
  // The clients' own descriptors, taken before the table fills.
  RawConnection evicting(srv.Port(), false), refused(srv.Port(), false), waiting(srv.Port(), false);
  const std::string ask = "GET /echo?q=asked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  FullDescriptorTable table;
  ASSERT_TRUE(table.Lowered());
  ASSERT_TRUE(evicting.Connect());
  ASSERT_TRUE(evicting.Send(ask));
  EXPECT_NE(evicting.ReadUntilClosed(5s).find("q=asked"), std::string::npos)
      << "out of descriptors, a waiting connection did not make room";
  bool closed = false;
  kept.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed) << "the waiting connection was not the one closed";

  // What the answered connection gives back, once the server has closed it (its client can
  // see the end before that).
  const std::size_t taken = table.Taken();
  ASSERT_TRUE(tools::testkit::Eventually([&] {
    table.Fill();
    return table.Taken() == taken + 1;
  }));
  ASSERT_TRUE(refused.Connect());
  ASSERT_TRUE(refused.Send(ask));
  const std::string answer = refused.ReadUntilClosed(5s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << answer;
  EXPECT_TRUE(closed);

  ASSERT_TRUE(table.Exhaust());
  ASSERT_TRUE(waiting.Connect());
  ASSERT_TRUE(waiting.Send(ask));
  // A second with the client in the backlog and no descriptor to take it: a loop that retried
  // accept at once would use a core.
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  EXPECT_FALSE(waiting.ClosedByServer());

  table.Free();
  EXPECT_LT(cpu, wall / 4) << "the loop spun while out of descriptors";
  RecordProperty("cpu_ms_while_exhausted", static_cast<int>(cpu * 1000));
  EXPECT_NE(waiting.ReadUntilClosed(5s).find("q=asked"), std::string::npos)
      << "the client in the backlog was not served once descriptors were free";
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
