// An HTTP/1.1 server that no client can starve or exhaust. One event loop (Boost.Beast over
// Asio) reads and writes every connection and never blocks. Routes that answer from memory run
// on that loop and so never wait for a thread; routes that may wait (on a peer, a timer) run on
// a small pool of threads behind a bounded queue, and routes that take long to render their
// answer on a second one. A request must arrive whole within a short
// time of its first byte and within a bounded read buffer, a head whose body's framing or
// Host is ambiguous (RFC 9112) is refused and its connection closed, an idle kept-alive
// connection is closed, and at the connection cap, or when the process is out of descriptors,
// a new connection takes the place of the one that has waited longest for its client; only
// when every open connection has a request in progress is it refused.
// Threads: Serve runs the event loop on the calling thread; pool handlers run on the pool's
// threads. Routes are added before Serve; Stop may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/customErrors/error.h"

namespace httpserver {

// Members are named as cpp-httplib names them, so handlers read alike with either.
struct Request {
  std::string method;
  std::string target;                              // as sent
  std::string path;                                // percent-decoded; of an absolute target too
  std::multimap<std::string, std::string> params;  // the decoded query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;
  // Stop is requested once the client has gone (its connection read an end or an error while
  // the handler ran) or the server stops. A handler that waits should wait on it: its answer
  // would be read by no one.
  std::stop_token connection_closed;

  // Header names are compared without regard to case.
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;  // the first; "" when absent
  bool has_param(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;  // the first; "" when absent
  bool is_connection_closed() const { return connection_closed.stop_requested(); }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Dropped for the statuses that have none (1xx, 204, 304); an answer to HEAD keeps its
  // Content-Length but sends no body.
  std::string body;

  void set_header(std::string name, std::string value);  // replaces one of the same name
  void set_content(std::string content, std::string contentType);
  std::string get_header_value(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;
// Runs inside the catch of what a handler threw, where that handler ran; the response is fresh
// (status 500).
using FaultHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;

// Where a route's handler runs.
enum class Runs {
  // On a thread of the pool: the handler may wait (call a peer, sleep). When every thread is
  // busy the request waits in the queue; when the queue is full it is answered 503.
  kOnPool,
  // On the event loop itself, at once: the handler answers from memory and returns quickly.
  // Such routes answer whatever the pool is doing.
  kOnLoop,
  // On a pool of its own: the handler answers from memory but takes long enough (rendering
  // thousands of lines) that it must neither hold up the loop nor wait behind handlers that
  // wait on peers.
  kOnRenderPool,
};

struct Limits {
  // From the first byte of a request to its last one, head and body together.
  std::chrono::milliseconds requestTimeout{5000};
  // A kept-alive connection that sends no new request for this long is closed.
  std::chrono::milliseconds idleTimeout{30000};
  // Writing one answer.
  std::chrono::milliseconds writeTimeout{15000};
  // Open connections. At the cap a new one takes the place of the open one that has waited
  // longest for its client (to send a request whole, or to read its answer); when every open
  // one has a request in progress (its handler runs or waits for a thread), the new one is
  // answered 503 and closed.
  std::size_t maxConnections = 512;
  // The head; a connection's read buffer holds at most this plus one read, so a chunk
  // extension or a trailer that does not fit is refused too (400).
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1024 * 1024;
  // Pool routes: threads that run them, and requests that may wait for a thread. With the
  // render pool's they bound the connections that have a request in progress, so the cap
  // always leaves room.
  std::size_t poolThreads = 16;
  std::size_t poolQueue = 128;
  // The same for render-pool routes.
  std::size_t renderThreads = 2;
  std::size_t renderQueue = 32;
};

class Server {
 public:
  explicit Server(Limits limits = {});
  // Stops, ends the requests waiting in the queue, and waits for the pool's handlers still
  // running (their requests see connection_closed), so none outlives what it uses. Serve must
  // have returned (or never run).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Get(std::string path, Handler handler, Runs runs = Runs::kOnPool);
  void Post(std::string path, Handler handler, Runs runs = Runs::kOnPool);
  // Answers every request that no route takes, whatever its method, on the loop; by default
  // 404 with "404 page not found".
  void SetFallback(Handler handler);
  // By default a fault is answered 500 with no body.
  void SetFaultHandler(FaultHandler handler);

  // Binds host:port (empty host: all addresses, IPv6 and IPv4) with SO_REUSEADDR only, so a
  // port another listener holds, even one that allows sharing, is an error: "listen tcp
  // <addr>: bind: <cause>". Gives the bound port (port 0 picks one).
  customErrors::Result<int> Bind(const std::string& host, int port);
  // Serves the bound socket on the calling thread until Stop; then the socket is closed.
  customErrors::Error Serve();
  // Ends Serve and asks every handler in progress to end; a Stop before Serve makes Serve
  // return at once.
  void Stop();

  // Connections open now (for tests and the server's own cap).
  std::size_t OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
