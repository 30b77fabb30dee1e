// Test support: a server on a loopback port; raw TCP clients of an HTTP server on 127.0.0.1 that behave as idle, slow or
// hostile clients do (connect and say nothing, send half a request, announce a body and never
// send it, send a chunk extension that never ends, keep the connection cap full), a timer of
// plain GETs on fresh connections, one that asks at a steady pace while a flood runs, and the
// resident memory and threads of a process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pkg/httpserver/httpserver.h"

namespace httpserver::testkit {

// A server serving on a free loopback port, on a thread of its own, for one test.
class Serving {
 public:
  explicit Serving(std::unique_ptr<httpserver::Server> server) : server_(std::move(server)) {
    auto port = server_->Bind("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << port.error().Text();
    port_ = port.ok() ? *port : 0;
    thread_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
  }
  ~Serving() {
    server_->Stop();
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  int Port() const { return port_; }
  httpserver::Server& Server() { return *server_; }

 private:
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// How long a plain GET may take while hostile clients are held: the agent's check gives up on
// /ping after 1 s. A starved server answers in seconds or not at all, while a busy machine
// (or a sanitizer build on one) slows a sound one by a few hundred milliseconds.
inline constexpr std::chrono::milliseconds kPromptAnswer{1000};
// How long a test waits for one such answer: a late one is then measured against
// kPromptAnswer rather than taken for none.
inline constexpr std::chrono::milliseconds kAnswerWait{5000};

class RawConnection {
 public:
  // Connects at once; with connectNow false only its descriptor is taken, and Connect connects.
  explicit RawConnection(int port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectNow) Connect();
  }
  bool Connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends piece again and again, up to total bytes, until the server stops taking them (it
  // closed the connection, or took nothing for stall); the bytes it took.
  std::size_t SendRepeated(const std::string& piece, std::size_t total,
                           std::chrono::milliseconds stall = std::chrono::seconds(5)) {
    std::size_t sent = 0;
    while (sent < total) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
      const std::size_t n = std::min(piece.size(), total - sent);
      const ssize_t w = ::send(fd_, piece.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    return sent;
  }
  // Whether the server has closed the connection, without waiting; what it sent is dropped.
  bool ClosedByServer() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      if (p.revents & (POLLERR | POLLHUP)) return true;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EINTR;
    }
  }
  // What the server sends until it closes the connection or timeout passes; closed tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    const bool ended = Read(out, timeout, {});
    if (closed) *closed = ended;
    return out;
  }
  // Reads until the text has come (or the connection closed, or timeout passed).
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    std::string out;
    Read(out, timeout, text);
    return out;
  }

 private:
  // Appends what comes until text (when not empty) is in out or timeout passed; true when the
  // server closed the connection first.
  bool Read(std::string& out, std::chrono::milliseconds timeout, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.empty() || out.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
};

// The ways a client holds a connection without finishing a request.
enum class Hold {
  kSilent,        // connects and sends nothing
  kHalfHead,      // sends the start of a request head
  kBodyNeverSent  // a whole head announcing a body that never comes
};

// Connections that keep a server's cap full: n of them, and each one the server closes is
// opened again (and given what opened it) at the next Refill, as a client that reconnects.
class Flood {
 public:
  using Opener = std::function<void(RawConnection&)>;
  Flood(int port, std::size_t n, Opener open = {}) : port_(port), open_(std::move(open)) {
    for (std::size_t i = 0; i < n; ++i) conns_.push_back(Open());
  }
  // Opens again those the server has closed; how many.
  std::size_t Refill() {
    std::size_t reopened = 0;
    for (auto& c : conns_) {
      if (c->ClosedByServer()) {
        c = Open();
        ++reopened;
      }
    }
    return reopened;
  }
  std::vector<std::unique_ptr<RawConnection>>& Connections() { return conns_; }
  // The clients go.
  void Close() { conns_.clear(); }

 private:
  std::unique_ptr<RawConnection> Open() {
    auto c = std::make_unique<RawConnection>(port_);
    if (open_) open_(*c);
    return c;
  }
  int port_;
  Opener open_;
  std::vector<std::unique_ptr<RawConnection>> conns_;
};

inline std::vector<std::unique_ptr<RawConnection>> HoldConnections(int port, Hold how, std::size_t n) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    if (how == Hold::kHalfHead) c->Send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    if (how == Hold::kBodyNeverSent) c->Send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    out.push_back(std::move(c));
  }
  return out;
}

struct Timed {
  std::size_t answered = 0;  // answers with the expected status line
  std::chrono::milliseconds slowest{0};
  std::string firstOther;  // the first answer that was not the expected one
};

// n GETs of target, each on a fresh connection as the Consul agent's check makes them, each
// waited for at most timeout.
inline Timed TimeGets(int port, const std::string& target, const std::string& statusLine, int n,
                      std::chrono::milliseconds timeout) {
  Timed t;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawConnection c(port);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = c.ReadUntil("\r\n\r\n", timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (took > t.slowest) t.slowest = took;
    if (answer.rfind(statusLine, 0) == 0) {
      ++t.answered;
    } else if (t.firstOther.empty()) {
      t.firstOther = answer.empty() ? "(nothing)" : answer;
    }
  }
  return t;
}

// A client that asks target every period on a fresh connection, as an agent's check does,
// until it is destroyed; each answer is waited for at most timeout. onEach runs after each
// question, on the client's thread.
class Prober {
 public:
  Prober(int port, std::string target, std::string statusLine, std::chrono::milliseconds period,
         std::chrono::milliseconds timeout, std::function<void()> onEach = {})
      : thread_([=, this] {
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            const Timed t = TimeGets(port, target, statusLine, 1, timeout);
            {
              std::lock_guard lock(mu_);
              ++result_.asked;
              result_.answered += t.answered;
              result_.slowest = std::max(result_.slowest, t.slowest);
              if (result_.firstOther.empty()) result_.firstOther = t.firstOther;
            }
            if (onEach) onEach();
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  struct Result {
    int asked = 0;
    std::size_t answered = 0;
    std::chrono::milliseconds slowest{0};
    std::string firstOther;
  };
  Result Now() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  mutable std::mutex mu_;
  Result result_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A field of /proc/<pid>/status ("VmRSS", in kB; "Threads"); -1 when it cannot be read.
inline long ProcStatus(const std::string& field, pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Floods open a thousand descriptors or more: the soft limit raised to the hard one.
inline void RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace httpserver::testkit
