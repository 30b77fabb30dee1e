// An HTTP/1.1 server in which no connection can hold up another. One event loop (Boost.Beast
// over Asio) reads and writes every connection and never blocks; each request's handler runs
// on a thread of its own; a request must arrive whole within a short time of its first byte,
// an idle kept-alive connection is closed, and a connection beyond the cap is refused at once
// instead of queued.
// Threads: Serve runs the event loop on the calling thread; handlers run on threads of their
// own, one per request in flight. Routes are added before Serve; Stop may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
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
  std::string path;                                // percent-decoded
  std::multimap<std::string, std::string> params;  // the decoded query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;

  // Header names are compared without regard to case.
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;  // the first; "" when absent
  bool has_param(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;  // the first; "" when absent
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // dropped for the statuses that have none (1xx, 204, 304)

  void set_header(std::string name, std::string value);  // replaces one of the same name
  void set_content(std::string content, std::string contentType);
  std::string get_header_value(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;
// Runs inside the catch of what a handler threw, on the handler's thread; the response is
// fresh (status 500).
using FaultHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;

struct Limits {
  // From the first byte of a request to its last one, head and body together.
  std::chrono::milliseconds requestTimeout{5000};
  // A kept-alive connection that sends no new request for this long is closed.
  std::chrono::milliseconds idleTimeout{30000};
  // Writing one answer.
  std::chrono::milliseconds writeTimeout{15000};
  // Open connections; one more is answered 503 and closed.
  std::size_t maxConnections = 512;
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1024 * 1024;
};

class Server {
 public:
  explicit Server(Limits limits = {});
  // Stops, then waits for the handlers still running, so none outlives what it uses.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Get(std::string path, Handler handler);
  void Post(std::string path, Handler handler);
  // Answers every request that no route takes, whatever its method; by default 404 with
  // "404 page not found".
  void SetFallback(Handler handler);
  // By default a fault is answered 500 with no body.
  void SetFaultHandler(FaultHandler handler);

  // Binds host:port (empty host: all addresses, IPv6 and IPv4) with SO_REUSEADDR only, so a
  // port another listener holds, even one that allows sharing, is an error: "listen tcp
  // <addr>: bind: <cause>". Gives the bound port (port 0 picks one).
  customErrors::Result<int> Bind(const std::string& host, int port);
  // Serves the bound socket on the calling thread until Stop; then the socket is closed.
  customErrors::Error Serve();
  // Ends Serve; a Stop before Serve makes Serve return at once.
  void Stop();

  // Connections open now (for tests and the server's own cap).
  std::size_t OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
