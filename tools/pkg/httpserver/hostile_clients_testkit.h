// Test support: raw TCP clients of an HTTP server on 127.0.0.1 that behave as idle, slow or
// hostile clients do (connect and say nothing, send half a request, announce a body and never
// send it), and a timer of plain GETs on fresh connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace httpserver::testkit {

// How long a plain GET may take while hostile clients are held. A starved server answers in
// seconds or not at all; a sanitizer build on a small busy machine can take over 100 ms on its
// own, so it gets more room without hiding starvation.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kPromptAnswer{500};
#else
inline constexpr std::chrono::milliseconds kPromptAnswer{100};
#endif

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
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

  int fd_ = -1;
  bool connected_ = false;
};

// The ways a client holds a connection without finishing a request.
enum class Hold {
  kSilent,        // connects and sends nothing
  kHalfHead,      // sends the start of a request head
  kBodyNeverSent  // a whole head announcing a body that never comes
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

}  // namespace httpserver::testkit
