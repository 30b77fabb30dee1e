#include "tools/pkg/httpserver/httpserver.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <strings.h>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tools/pkg/net/net.h"

namespace httpserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using customErrors::Error;

constexpr std::size_t kReadChunk = 4096;
// Pause of the accept loop when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded (a malformed one is kept as it is); '+' is a blank in a query.
std::string Decode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void ParseTarget(Request& req) {
  const std::string_view target = req.target;
  const auto q = target.find('?');
  req.path = Decode(target.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      req.params.emplace(Decode(pair.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool HasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

std::string Request::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Request::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string contentType) {
  body = std::move(content);
  set_header("Content-Type", std::move(contentType));
}

std::string Response::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

class Server::Impl {
 public:
  explicit Impl(Limits limits) : limits_(limits) {
    fallback_ = [](const Request&, Response& res) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
    };
  }

  ~Impl() {
    Stop();
    // A handler's thread ends with its completion posted to the loop; after this wait no
    // thread but the caller's touches this server.
    std::unique_lock lock(handlersMutex_);
    handlersDone_.wait(lock, [this] { return handlersRunning_ == 0; });
  }

  void Route(std::string method, std::string path, Handler h) {
    routes_[{std::move(method), std::move(path)}] = std::move(h);
  }
  void SetFallback(Handler h) { fallback_ = std::move(h); }
  void SetFaultHandler(FaultHandler h) { onFault_ = std::move(h); }

  customErrors::Result<int> Bind(const std::string& host, int port) {
    boost::system::error_code ec;
    if (host.empty()) {
      // Dual-stack first; a machine without IPv6 gets IPv4's wildcard.
      if (!Listen(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), ec)) {
        Listen(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), ec);
      }
    } else {
      const auto addr = asio::ip::make_address(host, ec);
      if (!ec) Listen(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
    }
    if (ec) {
      if (Error cause = net::ProbeTCPListen(host, port)) return cause;
      return Error::New("listen tcp " + net::JoinHostPort(host, port) + ": bind: " + ec.message());
    }
    return static_cast<int>(acceptor_.local_endpoint().port());
  }

  Error Serve() {
    if (!acceptor_.is_open()) return Error::New("http server: not bound");
    Accept();
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      CloseAcceptor();
      return Error::New(std::string("http server stopped: ") + e.what());
    }
    CloseAcceptor();
    return {};
  }

  void Stop() {
    stopped_ = true;
    ioc_.stop();
  }

  std::size_t OpenConnections() const { return open_.load(); }

 private:
  class Session;

  bool Listen(const tcp::endpoint& at, boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptor_.open(at.protocol(), ec);
    if (ec) return false;
    if (at.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ignored);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor_.close(ignored);
    return !ec;
  }

  void CloseAcceptor() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket);
  // Runs on a handler thread; never throws.
  Response Handle(const Request& req) const;
  // Starts the request's handler on a thread of its own; false when no thread can be had.
  bool RunHandler(std::shared_ptr<Session> session, Request req);

  // Declared before the loop, so that sessions the loop's destruction frees find them.
  const Limits limits_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // fixed once Serve runs
  Handler fallback_;
  FaultHandler onFault_;
  // Changed by sessions on the loop (or while the loop is destroyed); read by the loop's cap
  // check, which runs on the same thread, and by OpenConnections, which only reports.
  std::atomic<std::size_t> open_{0};
  // Set by Stop on any thread, read on the loop: a read that misses it costs one more accepted
  // connection or kept-alive answer, as the loop's own stop ends all of them.
  std::atomic<bool> stopped_{false};
  std::mutex handlersMutex_;
  std::condition_variable handlersDone_;
  std::size_t handlersRunning_ = 0;  // guarded by handlersMutex_

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptRetry_{ioc_};
};

// One connection; lives as long as an operation of the loop or a handler holds it.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) { ++server_.open_; }
  ~Session() { --server_.open_; }

  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadHead();  // the next request came with the last one
    // A connection that has not sent its first request yet is no kept-alive one: it has as long
    // to begin as a request has to arrive, so silent connections cannot hold the cap for long.
    stream_.expires_after(answered_ ? server_.limits_.idleTimeout
                                    : std::min(server_.limits_.idleTimeout, server_.limits_.requestTimeout));
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  // Called on the loop with the answer of the request's handler.
  void Answer(const Response& r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    // A status that is not three digits would throw here, on the loop.
    res->result(r.status >= 100 && r.status <= 999 ? static_cast<unsigned>(r.status) : 500u);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    if (!HasNoBody(r.status)) res->body() = r.body;
    res->keep_alive(keepAlive_ && !server_.stopped_);
    res->prepare_payload();
    answered_ = true;
    stream_.expires_after(server_.limits_.writeTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](boost::system::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->Close();
      self->WaitForRequest();
    });
  }

 private:
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.maxHeaderBytes));
    parser_->body_limit(server_.limits_.maxBodyBytes);
    // Head and body share one deadline from the request's first byte: a request trickled in
    // byte by byte still ends at it.
    deadline_ = std::chrono::steady_clock::now() + server_.limits_.requestTimeout;
    stream_.expires_at(deadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) return self->Fail(ec);
                              self->OnHead();
                            });
  }

  void OnHead() {
    const auto& head = parser_->get();
    if (!parser_->is_done() && EqualFold(View(head[http::field::expect]), "100-continue")) {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
      http::async_write(stream_, *go, [self = shared_from_this(), go](boost::system::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    stream_.expires_at(deadline_);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->Fail(ec);
      self->Dispatch();
    });
  }

  void Dispatch() {
    stream_.expires_never();  // the handler takes as long as it takes
    auto msg = parser_->release();
    parser_.reset();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    Request req;
    req.method = View(msg.method_string());
    req.target = View(msg.target());
    ParseTarget(req);
    for (const auto& field : msg) req.headers.emplace_back(View(field.name_string()), View(field.value()));
    req.body = std::move(msg.body());
    boost::system::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) req.remote_addr = peer.address().to_string();
    if (!server_.RunHandler(shared_from_this(), std::move(req))) {
      keepAlive_ = false;
      Response busy;
      busy.status = 503;
      Answer(busy);
    }
  }

  // A request that cannot be read: a closed or timed-out connection ends quietly, a
  // malformed request gets its status first.
  void Fail(boost::system::error_code ec) {
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!malformed) return Close();  // closed, reset or timed out
    int status = 400;
    if (ec == http::error::body_limit) status = 413;
    if (ec == http::error::header_limit) status = 431;
    parser_.reset();
    keepAlive_ = false;
    Response bad;
    bad.status = status;
    Answer(bad);
  }

  void Close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point deadline_;
  unsigned version_ = 11;
  bool answered_ = false;  // the loop only
  bool keepAlive_ = false;
};

void Server::Impl::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (stopped_ || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory (or a connection reset before it was taken): try again a
    // little later rather than spin.
    acceptRetry_.expires_after(kAcceptRetry);
    acceptRetry_.async_wait([this](boost::system::error_code) {
      if (!stopped_) Accept();
    });
    return;
  }
  if (open_.load() >= limits_.maxConnections) {
    // Refused, never queued: a full server must not delay the next connection either.
    ::send(socket.native_handle(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    std::make_shared<Session>(*this, std::move(socket))->WaitForRequest();
  }
  Accept();
}

Response Server::Impl::Handle(const Request& req) const {
  Response res;
  auto it = routes_.find({req.method, req.path});
  const Handler& handler = it != routes_.end() ? it->second : fallback_;
  try {
    handler(req, res);
  } catch (...) {
    res = Response{};
    res.status = 500;
    if (onFault_) {
      try {
        onFault_(req, res, std::current_exception());
      } catch (...) {
        res = Response{};
        res.status = 500;
      }
    }
  }
  return res;
}

bool Server::Impl::RunHandler(std::shared_ptr<Session> session, Request req) {
  {
    std::lock_guard lock(handlersMutex_);
    ++handlersRunning_;
  }
  try {
    std::thread([this, session = std::move(session), req = std::move(req)]() mutable {
      auto res = std::make_shared<Response>(Handle(req));
      asio::post(ioc_, [session = std::move(session), res] { session->Answer(*res); });
      // Notified under the lock: the destructor's wait may free this server right after it.
      std::lock_guard lock(handlersMutex_);
      --handlersRunning_;
      handlersDone_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(handlersMutex_);
    --handlersRunning_;
    return false;
  }
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
Server::~Server() = default;

void Server::Get(std::string path, Handler handler) { impl_->Route("GET", std::move(path), std::move(handler)); }
void Server::Post(std::string path, Handler handler) { impl_->Route("POST", std::move(path), std::move(handler)); }
void Server::SetFallback(Handler handler) { impl_->SetFallback(std::move(handler)); }
void Server::SetFaultHandler(FaultHandler handler) { impl_->SetFaultHandler(std::move(handler)); }
customErrors::Result<int> Server::Bind(const std::string& host, int port) { return impl_->Bind(host, port); }
customErrors::Error Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }
std::size_t Server::OpenConnections() const { return impl_->OpenConnections(); }

}  // namespace httpserver
