#include "tools/pkg/httpserver/httpserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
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

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The path and query of a target in absolute form ("http://host:port/p?q" gives "/p?q"); any
// other target as it is.
std::string OriginForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(target);
  for (std::size_t i = 0; i < sep; ++i)
    if (!IsSchemeChar(target[i])) return std::string(target);
  std::string_view rest = target.substr(sep + 3);
  const auto end = rest.find_first_of("/?");
  if (end == std::string_view::npos) return "/";
  rest.remove_prefix(end);
  return rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
}

void ParseTarget(Request& req) {
  const std::string origin = OriginForm(req.target);
  const std::string_view target = origin;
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

// The status of a head whose framing or Host RFC 9112 has a server refuse (sections 3.2 and
// 6.1), or 0. The parser refuses Transfer-Encoding beside Content-Length and chunked in two
// fields, but reads a request whose last coding is not chunked as having no body, so what
// follows the head would be served as a request of its own.
int RefusedFraming(const http::request_header<>& head) {
  const std::size_t hosts = head.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  // HTTP/1.0 has no transfer codings: its framing is faulty, whatever else it says.
  if (head.version() < 11 || head.count(http::field::content_length) > 0) return 400;
  std::vector<std::string_view> codings;
  for (auto f = first; f != last; ++f) {
    std::string_view list = View(f->value());
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);  // empty list elements are allowed
    }
  }
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view c : codings) {
    if (EqualFold(c, "chunked")) return 400;  // chunked only once
  }
  return codings.empty() ? 0 : 501;  // the only coding this server decodes is chunked
}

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
    for (Pool* pool : {&waits_, &renders_}) {
      std::vector<std::thread> workers;
      {
        std::lock_guard lock(pool->mu);
        workers.swap(pool->workers);
        pool->queue.clear();
      }
      // A worker ends after the handler it runs; its answer, if any, waits in the stopped loop.
      for (auto& t : workers) t.join();
    }
    // Connections close here, while the loop's services still exist.
    waiting_.clear();
    auto sessions = std::move(sessions_);
    sessions.clear();
  }

  void Route(std::string method, std::string path, Handler h, Runs runs) {
    routes_[{std::move(method), std::move(path)}] = RouteEntry{std::move(h), runs};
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
    ReopenReserve();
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
    // Every exchange in progress or queued hears it through its callback on this source.
    stopping_.request_stop();
    ioc_.stop();
    for (Pool* pool : {&waits_, &renders_}) {
      {
        std::lock_guard lock(pool->mu);
        pool->closed = true;
      }
      pool->wake.notify_all();
    }
  }

  std::size_t OpenConnections() const { return open_.load(); }

 private:
  class Session;

  struct RouteEntry {
    Handler handler;
    Runs runs = Runs::kOnPool;
  };

  // One request handed to the pool. It never owns its connection: a worker that drops the
  // last reference must not close a socket off the loop.
  struct Pool;
  struct Exchange {
    Request req;
    const Handler* handler = nullptr;
    Pool* pool = nullptr;
    std::weak_ptr<Session> session;
    std::stop_source stop;  // the client has gone, or the server stops
    // Declared after stop, which it refers to.
    std::optional<std::stop_callback<std::function<void()>>> onServerStop;
  };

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
    if (reserve_ >= 0) ::close(reserve_);
    reserve_ = -1;
  }

  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket);
  // Out of descriptors or memory: accepting resumes a little later.
  void RetryAcceptLater();
  // Out of descriptors: a client that waits in the backlog takes the place of the
  // longest-waiting connection, as at the cap, or is refused at once.
  void OnNoDescriptors();
  bool ConnectionPending();
  // Accepts one connection on the reserve descriptor and refuses it; false when there was no
  // reserve to give up or it could not be had back.
  bool RefuseWithReserve();
  void ReopenReserve();
  const RouteEntry* Find(const std::string& method, const std::string& path) const {
    auto it = routes_.find({method, path});
    return it == routes_.end() ? nullptr : &it->second;
  }
  // Never throws.
  Response Handle(const Handler& handler, const Request& req) const;
  // Threads that run one kind of pool route, grown on demand up to their bound, behind a
  // bounded queue.
  struct Pool {
    Pool(std::size_t threads, std::size_t queued) : maxThreads(threads), maxQueued(queued) {}
    const std::size_t maxThreads, maxQueued;
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Exchange>> queue;  // guarded by mu
    std::vector<std::thread> workers;             // guarded by mu
    std::size_t idle = 0;                         // guarded by mu
    std::size_t running = 0;                      // guarded by mu
    // Requests from their enqueueing until the loop is done with them (their answer taken,
    // or their client gone), so that the connections with a request in progress never
    // outnumber the pools' bounds, not even while a worker's answer is on its way to the loop.
    std::size_t taken = 0;  // guarded by mu
    bool closed = false;    // guarded by mu
  };
  Pool& PoolOf(Runs runs) { return runs == Runs::kOnRenderPool ? renders_ : waits_; }
  // Hands the exchange to the pool; false when its places are taken or it has stopped.
  bool Enqueue(Pool& pool, std::shared_ptr<Exchange> ex);
  // The loop only, once per enqueued exchange: gives its place back, and takes it out of the
  // queue when no worker has taken it yet.
  void Release(Exchange& ex);
  void Work(Pool& pool);

  // The loop only: connections that wait for their client, longest first, which is the order
  // in which they began to wait.
  void EnterWaiting(Session* s);
  void LeaveWaiting(Session* s);

  // Declared before the loop, so that what the loop's destruction frees (sessions, exchanges
  // with their callbacks on stopping_) finds them.
  const Limits limits_;
  std::map<std::pair<std::string, std::string>, RouteEntry> routes_;  // fixed once Serve runs
  Handler fallback_;
  FaultHandler onFault_;
  // Changed on the loop with sessions_; read by OpenConnections on any thread, which only
  // reports.
  std::atomic<std::size_t> open_{0};
  std::list<std::shared_ptr<Session>> sessions_;  // every open connection; the loop only
  std::list<Session*> waiting_;                   // the loop only
  // Set by Stop on any thread, read on the loop: a read that misses it costs one more accepted
  // connection or kept-alive answer, as the loop's own stop ends all of them.
  std::atomic<bool> stopped_{false};
  std::stop_source stopping_;

  Pool waits_{limits_.poolThreads, limits_.poolQueue};
  Pool renders_{limits_.renderThreads, limits_.renderQueue};

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptRetry_{ioc_};
  // The loop only. Kept while serving and given up to accept one connection when the process
  // is out of descriptors, so that its client is answered rather than left in the backlog.
  int reserve_ = -1;
  // A connection was closed to make room for one that accept could not take; if it still
  // cannot, closing more would not help (another thread took the descriptor, or the limit
  // is below it).
  bool evictedForDescriptor_ = false;
};

// One connection. Owned by the server's list while open, and by the loop's operations on it;
// the pool only refers to it.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), buffer_(server.limits_.maxHeaderBytes + kReadChunk) {}

  std::list<std::shared_ptr<Session>>::iterator listed;
  std::optional<std::list<Session*>::iterator> waitingAt;

  bool Closed() const { return closed_; }

  void Start() {
    server_.EnterWaiting(this);
    WaitForRequest();
  }

  // Called on the loop with the answer of a pool handler.
  void Answer(const Exchange& ex, const Response& r) {
    if (closed_ || exchange_.get() != &ex) return;
    server_.Release(*exchange_);
    exchange_.reset();
    answer_ = Build(r);
    // The watch read is cut short; its completion writes the answer.
    if (watching_) return stream_.cancel();
    WriteAnswer();
  }

  // Ends the connection and frees its slot at once; a pool handler still running for it is
  // asked to stop and its answer is dropped, a request still queued leaves the queue. Every
  // continuation of the connection's operations ends at closed_, so none of them serves it,
  // nor puts it back among the waiting ones, once it is closed.
  void Close() {
    if (closed_) return;
    closed_ = true;
    const auto self = shared_from_this();  // the server's list may hold the last reference
    if (exchange_) {
      exchange_->stop.request_stop();
      server_.Release(*exchange_);
      exchange_.reset();
    }
    server_.LeaveWaiting(this);
    server_.sessions_.erase(listed);
    --server_.open_;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadHead();  // the next request came with the last one
    // A connection that has not sent its first request yet is no kept-alive one: it has as long
    // to begin as a request has to arrive, so silent connections cannot hold the cap for long.
    stream_.expires_after(answered_ ? server_.limits_.idleTimeout
                                    : std::min(server_.limits_.idleTimeout, server_.limits_.requestTimeout));
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.maxHeaderBytes));
    parser_->body_limit(server_.limits_.maxBodyBytes);
    head_ = false;
    // Head and body share one deadline from the request's first byte: a request trickled in
    // byte by byte still ends at it.
    deadline_ = std::chrono::steady_clock::now() + server_.limits_.requestTimeout;
    stream_.expires_at(deadline_);
    // A head already in the buffer completes in a step of its own, posted: a connection
    // evicted at the cap meanwhile is closed by then.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Fail(ec, true);
                              self->OnHead();
                            });
  }

  void OnHead() {
    const auto& head = parser_->get();
    head_ = head.method() == http::verb::head;
    if (const int status = RefusedFraming(head)) {
      // The rest of the connection cannot be read as the client meant it.
      version_ = head.version();
      parser_.reset();
      return Refuse(status);
    }
    if (!parser_->is_done() && EqualFold(View(head[http::field::expect]), "100-continue")) {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
      http::async_write(stream_, *go, [self = shared_from_this(), go](boost::system::error_code ec, std::size_t) {
        if (self->closed_) return;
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
      if (self->closed_) return;
      if (ec) return self->Fail(ec, false);
      self->Dispatch();
    });
  }

  void Dispatch() {
    server_.LeaveWaiting(this);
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

    const RouteEntry* route = server_.Find(req.method, req.path);
    if (route == nullptr || route->runs == Runs::kOnLoop) {
      answer_ = Build(server_.Handle(route ? route->handler : server_.fallback_, req));
      return WriteAnswer();
    }
    auto ex = std::make_shared<Exchange>();
    ex->req = std::move(req);
    ex->handler = &route->handler;
    ex->pool = &server_.PoolOf(route->runs);
    ex->session = weak_from_this();
    ex->req.connection_closed = ex->stop.get_token();
    ex->onServerStop.emplace(server_.stopping_.get_token(), [stop = &ex->stop] { stop->request_stop(); });
    exchange_ = ex;
    if (!server_.Enqueue(*ex->pool, ex)) {
      exchange_.reset();
      keepAlive_ = false;
      Response busy;
      busy.status = 503;
      answer_ = Build(busy);
      return WriteAnswer();
    }
    Watch();
  }

  // While a pool handler runs, a read tells when the client goes. What the client sends ahead
  // meanwhile is kept for the next request, up to the buffer's bound.
  void Watch() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return;  // full: the next request waits in the buffer, the rest in the socket
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->watching_ = false;
                              if (self->closed_) return;
                              if (!ec) self->buffer_.commit(n);
                              // Cut short for the answer, or it came just before the cut.
                              if (self->answer_) return self->WriteAnswer();
                              if (ec) return self->Close();  // gone: nobody reads the answer
                              self->Watch();
                            });
  }

  // A request that cannot be read: a closed or timed-out connection ends quietly, a
  // malformed request gets its status first. A head that does not fit is 431; a chunk
  // extension or a trailer that does not fit the buffer is a bad request.
  void Fail(boost::system::error_code ec, bool inHead) {
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!malformed) return Close();  // closed, reset or timed out
    int status = 400;
    if (ec == http::error::body_limit) status = 413;
    if (inHead && (ec == http::error::header_limit || ec == http::error::buffer_overflow)) status = 431;
    parser_.reset();
    Refuse(status);
  }

  // Answers status and closes the connection after it.
  void Refuse(int status) {
    keepAlive_ = false;
    Response bad;
    bad.status = status;
    answer_ = Build(bad);
    WriteAnswer();
  }

  std::shared_ptr<http::response<http::string_body>> Build(const Response& r) const {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    // A status that is not three digits would throw here, on the loop.
    res->result(r.status >= 100 && r.status <= 999 ? static_cast<unsigned>(r.status) : 500u);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    if (HasNoBody(r.status)) {
      res->prepare_payload();
    } else if (head_) {
      res->content_length(r.body.size());  // what GET would send, without the content
    } else {
      res->body() = r.body;
      res->prepare_payload();
    }
    res->keep_alive(keepAlive_ && !server_.stopped_);
    return res;
  }

  void WriteAnswer() {
    // From now on the connection waits for its client again: to read this answer, then to send
    // the next request.
    server_.LeaveWaiting(this);
    server_.EnterWaiting(this);
    auto res = std::move(answer_);
    answered_ = true;
    stream_.expires_after(server_.limits_.writeTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](boost::system::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec || !res->keep_alive()) return self->Close();
      self->WaitForRequest();
    });
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bounded: the head limit plus one read
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<Exchange> exchange_;  // the pool request in progress
  std::shared_ptr<http::response<http::string_body>> answer_;  // ready to be written
  unsigned version_ = 11;
  bool answered_ = false;
  bool keepAlive_ = false;
  bool head_ = false;  // the request in hand is a HEAD
  bool watching_ = false;
  bool closed_ = false;
};

void Server::Impl::EnterWaiting(Session* s) {
  if (!s->Closed() && !s->waitingAt) s->waitingAt = waiting_.insert(waiting_.end(), s);
}

void Server::Impl::LeaveWaiting(Session* s) {
  if (s->waitingAt) {
    waiting_.erase(*s->waitingAt);
    s->waitingAt.reset();
  }
}

void Server::Impl::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (stopped_ || !acceptor_.is_open()) return;
  if (ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE)) {
    return OnNoDescriptors();
  }
  if (ec) return RetryAcceptLater();
  evictedForDescriptor_ = false;
  // At the cap the connection that has waited longest for its client makes room, as it is the
  // one most likely abandoned; a client that sends nothing, or lets a kept-alive connection
  // idle, cannot keep a new one out.
  if (open_.load() >= limits_.maxConnections && !waiting_.empty()) waiting_.front()->Close();
  if (open_.load() >= limits_.maxConnections) {
    // Every open connection has a request in progress: refused, never queued, so a full server
    // does not delay the next connection either.
    ::send(socket.native_handle(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    session->listed = sessions_.insert(sessions_.end(), session);
    ++open_;
    session->Start();
  }
  Accept();
}

void Server::Impl::RetryAcceptLater() {
  acceptRetry_.expires_after(kAcceptRetry);
  acceptRetry_.async_wait([this](boost::system::error_code) {
    if (stopped_) return;
    ReopenReserve();
    Accept();
  });
}

void Server::Impl::OnNoDescriptors() {
  // accept(2) takes a descriptor before it looks at the backlog, so at a full table it fails
  // whether or not a client waits.
  if (!ConnectionPending()) {
    // The next client's readiness comes after this wait is queued (the loop is this thread).
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
      if (stopped_) return;
      if (ec) return RetryAcceptLater();
      Accept();
    });
    return;
  }
  if (!evictedForDescriptor_ && !waiting_.empty()) {
    evictedForDescriptor_ = true;
    waiting_.front()->Close();  // its descriptor takes the new connection
    return Accept();
  }
  if (RefuseWithReserve()) return Accept();
  RetryAcceptLater();
}

bool Server::Impl::ConnectionPending() {
  pollfd p{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Server::Impl::RefuseWithReserve() {
  if (reserve_ < 0) return false;
  ::close(reserve_);
  reserve_ = -1;
  boost::system::error_code ec;
  tcp::socket socket(ioc_);
  acceptor_.non_blocking(true, ec);
  if (!ec) acceptor_.accept(socket, ec);  // gone meanwhile: would block
  if (!ec) {
    ::send(socket.native_handle(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    socket.close(ec);
  }
  const bool taken = !ec || ec == asio::error::would_block;
  ReopenReserve();
  return taken && reserve_ >= 0;
}

void Server::Impl::ReopenReserve() {
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Response Server::Impl::Handle(const Handler& handler, const Request& req) const {
  Response res;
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

bool Server::Impl::Enqueue(Pool& pool, std::shared_ptr<Exchange> ex) {
  std::lock_guard lock(pool.mu);
  if (pool.closed) return false;
  if (pool.taken >= pool.maxThreads + pool.maxQueued) return false;
  ++pool.taken;
  pool.queue.push_back(std::move(ex));
  if (pool.queue.size() > pool.idle && pool.workers.size() < pool.maxThreads) {
    try {
      pool.workers.emplace_back([this, &pool] { Work(pool); });
    } catch (const std::system_error&) {
      // No thread to be had now: the request waits for a running one, or is refused.
      if (pool.workers.empty()) {
        pool.queue.pop_back();
        --pool.taken;
        return false;
      }
    }
  }
  pool.wake.notify_one();
  return true;
}

void Server::Impl::Release(Exchange& ex) {
  Pool& pool = *ex.pool;
  std::lock_guard lock(pool.mu);
  // A worker pops under the same lock: the exchange is either still queued here or a worker's.
  const auto queued = std::find_if(pool.queue.begin(), pool.queue.end(), [&](const auto& q) { return q.get() == &ex; });
  if (queued != pool.queue.end()) pool.queue.erase(queued);
  --pool.taken;
}

void Server::Impl::Work(Pool& pool) {
  std::unique_lock lock(pool.mu);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(lock, [&pool] { return pool.closed || !pool.queue.empty(); });
    --pool.idle;
    if (pool.closed) return;
    std::shared_ptr<Exchange> ex = std::move(pool.queue.front());
    pool.queue.pop_front();
    // Requested on the loop when the client goes (which also takes a queued exchange out of
    // the queue) or the server stops. A read that misses it runs the handler (or posts its
    // answer) for a client that has just gone; the loop drops that answer, as the connection
    // no longer expects it.
    if (ex->stop.stop_requested()) continue;
    ++pool.running;
    lock.unlock();
    auto res = std::make_shared<Response>(Handle(*ex->handler, ex->req));
    if (!ex->stop.stop_requested()) {
      asio::post(ioc_, [ex, res] {
        if (auto s = ex->session.lock()) s->Answer(*ex, *res);
      });
    }
    ex.reset();
    lock.lock();
    --pool.running;
  }
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
Server::~Server() = default;

void Server::Get(std::string path, Handler handler, Runs runs) {
  impl_->Route("GET", std::move(path), std::move(handler), runs);
}
void Server::Post(std::string path, Handler handler, Runs runs) {
  impl_->Route("POST", std::move(path), std::move(handler), runs);
}
void Server::SetFallback(Handler handler) { impl_->SetFallback(std::move(handler)); }
void Server::SetFaultHandler(FaultHandler handler) { impl_->SetFaultHandler(std::move(handler)); }
customErrors::Result<int> Server::Bind(const std::string& host, int port) { return impl_->Bind(host, port); }
customErrors::Error Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }
std::size_t Server::OpenConnections() const { return impl_->OpenConnections(); }

}  // namespace httpserver
