#include "pkg/udpconnectors/direct_udp_answerer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/inner_id.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/routing.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;

namespace {

// The link whose reader runs on this thread (compared, never dereferenced).
thread_local const DirectUDPAnswerer* tlsReaderOf = nullptr;

// An IP address with IPv4-mapped IPv6 addresses folded to IPv4, so that a dual-stack listener
// compares equal to an IPv4 peer.
struct IP {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const IP&, const IP&) = default;
};

IP IPOf(const sockaddr_storage& ss) {
  IP ip;
  if (ss.ss_family == AF_INET) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ip.family = AF_INET;
      std::memcpy(ip.bytes.data(), a6.s6_addr + 12, 4);
    } else {
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), a6.s6_addr, 16);
    }
  }
  return ip;
}

std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, host, sizeof host);
      return fmt::format("{}:{}", host, port);
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  }
  return fmt::format("[{}]:{}", host, port);
}

Error SocketError(std::string_view what, int port, int err) {
  return Error::New(fmt::format("listen udp :{}: {}: {}", port, what, std::strerror(err)));
}

// A blocking datagram socket on port of every local address: IPv6 with IPv4 mapped in when
// the host has IPv6, else IPv4 alone.
Result<int> ListenUDPAllAddresses(int port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    return SocketError("bind", port, err);
  }
  if (errno != EAFNOSUPPORT) return SocketError("socket", port, errno);
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return SocketError("socket", port, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  const int err = errno;
  ::close(fd);
  return SocketError("bind", port, err);
}

std::shared_ptr<std::vector<std::uint8_t>> NewReadBuffer() {
  return std::make_shared<std::vector<std::uint8_t>>(DirectUDPAnswerer::kReadBufferBytes);
}

}  // namespace

Result<DirectUDPAnswererCreated> CreateDirectUDPAnswerer(int mtuNetworkByte, const logger::Sugared& logger,
                                                         std::shared_ptr<portgetter::FreePortGetter> portGetter,
                                                         std::string_view sfuAddress) {
  std::shared_ptr<DirectUDPAnswerer> link(
      new DirectUDPAnswerer(mtuNetworkByte, logger.Named("directUDPAnswerer"), std::move(portGetter)));
  const logger::Sugared& log = link->logger_;
  log.Info("start CreateDirectUDPConnector!!");
  struct EndLine {
    const logger::Sugared& log;
    ~EndLine() { log.Info("end CreateDirectUDPConnector!!"); }
  } endLine{log};

  auto fail = [&](Error err) -> Result<DirectUDPAnswererCreated> {
    link->Stop();
    return err;
  };
  if (!link->portGetter_) return fail(Error::New("no udp port allocator"));
  auto port = link->portGetter_->GetFreePort();
  if (!port.ok()) return fail(port.error());
  link->portListenerFromOfferer_ = *port;

  auto listener = ListenUDPAllAddresses(*port);
  if (!listener.ok()) return fail(listener.error());
  link->listenerFromOfferer_ = *listener;

  auto conn = tools::CreateDialUDPConnection(sfuAddress);
  if (!conn.ok()) return fail(conn.error());
  link->writerToOfferer_ = std::move(*conn);
  socklen_t len = sizeof link->sfuAddress_;
  if (::getpeername(link->writerToOfferer_.Fd(), reinterpret_cast<sockaddr*>(&link->sfuAddress_), &len) != 0)
    return fail(Error::New(fmt::format("dial udp {}: getpeername: {}", sfuAddress, std::strerror(errno))));

  link->reader_ = std::thread(&DirectUDPAnswerer::ReadLoop, std::weak_ptr<DirectUDPAnswerer>(link), link.get(),
                              link->listenerFromOfferer_);
  return DirectUDPAnswererCreated{link, *port};
}

Result<DirectAnswererAdded> UDPConnManager::AddUdpConnectorAnswererDirect(const std::string& key,
                                                                          std::string_view sfuAddress) {
  DirectAnswererAdded added;
  Error err = AddWithReplace(key, [&](const LinkContext& ctx) -> Result<UDPConnectorPtr> {
    auto made = CreateDirectUDPAnswerer(ctx.mtuNetworkByte, ctx.logger, ctx.portGetter, sfuAddress);
    if (!made.ok()) return made.error();
    added.link = made->link;
    added.port = made->port;
    return UDPConnectorPtr(made->link);
  });
  if (err) return err;
  return added;
}

DirectUDPAnswerer::DirectUDPAnswerer(int mtuNetworkByte, logger::Sugared logger,
                                     std::shared_ptr<portgetter::FreePortGetter> portGetter)
    : innerID_(NewInnerID()),
      logger_(std::move(logger)),
      mtuNetworkByte_(mtuNetworkByte),
      done_(tools::MakeDone()),
      portGetter_(std::move(portGetter)) {}

DirectUDPAnswerer::~DirectUDPAnswerer() {
  Stop();
  if (reader_.joinable()) {
    if (tlsReaderOf == this) {
      reader_.detach();  // the reader's last reference ended here; it returns right after
    } else {
      reader_.join();
    }
  }
}

void DirectUDPAnswerer::ReadLoop(std::weak_ptr<DirectUDPAnswerer> weak, const DirectUDPAnswerer* identity, int fd) {
  tlsReaderOf = identity;
  auto buffer = NewReadBuffer();
  LogLimiter foreignWarnings(kForeignWarnInterval);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer->data(), kReadBufferBytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    const int readErr = errno;
    {
      auto self = weak.lock();
      if (!self || self->IsStopped()) return;
      if (n < 0) {
        if (readErr != EINTR) {
          self->logger_.Warnf("error read from listenerFromAnswerer err={}", std::strerror(readErr));
          self->Stop();
          return;
        }
      } else {
        self->OnDatagram(buffer, static_cast<std::size_t>(n), from, foreignWarnings);
        // A packet still kept by a writer keeps its buffer; otherwise the buffer is reused.
        if (buffer.use_count() != 1) buffer = NewReadBuffer();
      }
    }
    // When that was the last reference, the link is gone and its socket closed.
    if (weak.expired()) return;
  }
}

void DirectUDPAnswerer::OnDatagram(const std::shared_ptr<std::vector<std::uint8_t>>& buffer, std::size_t size,
                                   const sockaddr_storage& from, LogLimiter& foreignWarnings) {
  if (!FromSfu(from)) {
    const std::uint64_t total = foreignDropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t heldBack = 0;
    if (foreignWarnings.Allow(heldBack)) {
      logger_.Warnf("drop datagram from {}: only the sfu {} may send here ({} dropped so far)", AddressText(from),
                    AddressText(sfuAddress_), total);
    }
    return;
  }
  const rtp::SharedBytes data(buffer, std::span<const std::uint8_t>(buffer->data(), size));
  if (Error err = ProcessMsgFromUser(*this, logger_, data)) logger_.Warn(err.Text());
}

bool DirectUDPAnswerer::FromSfu(const sockaddr_storage& from) const { return IPOf(from) == IPOf(sfuAddress_); }

Error DirectUDPAnswerer::AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) {
  return remoteWriters_.Add(ssrc, std::move(writer), *done_);
}

Result<WriterPtr> DirectUDPAnswerer::GetRemoteWriter(std::uint32_t ssrc) const { return remoteWriters_.Get(ssrc); }

void DirectUDPAnswerer::Stop() {
  // Held through the steps: a watcher may drop the last other reference (none in the destructor).
  auto keep = weak_from_this().lock();
  if (!done_->Close()) return;
  const bool onReader = tlsReaderOf == this;
  if (listenerFromOfferer_ >= 0) ::shutdown(listenerFromOfferer_, SHUT_RDWR);  // wakes the reader
  if (writerToOfferer_.IsOpen()) ::shutdown(writerToOfferer_.Fd(), SHUT_RDWR);
  if (!onReader && reader_.joinable()) reader_.join();
  if (listenerFromOfferer_ >= 0) {
    ::close(listenerFromOfferer_);
    listenerFromOfferer_ = -1;
  }
  if (portGetter_) portGetter_->DeletePort(portListenerFromOfferer_);
  logger_.Info("DirectUDPAnswerer stopped");
}

Error DirectUDPAnswerer::WriteData(const MixedMsg& msg) {
  thread_local std::vector<std::uint8_t> scratch;
  std::string failures;
  msg.ForEachChunk(scratch, [&](std::span<const std::uint8_t> chunk) {
    if (Error err = writerToOfferer_.Write(chunk.data(), chunk.size())) {
      failures += err.Text();
      failures += ' ';
    }
  });
  if (failures.empty()) return {};
  return Error::New(std::move(failures));
}

Error DirectUDPAnswerer::WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  thread_local std::vector<std::uint8_t> scratch;
  if (Error err = MarshalSingleChunk(header, payload, scratch)) return err;
  if (Error err = writerToOfferer_.Write(scratch.data(), scratch.size())) return Error::New(err.Text() + " ");
  return {};
}

}  // namespace udpconnectors
