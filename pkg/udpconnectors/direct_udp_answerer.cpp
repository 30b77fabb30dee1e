#include "pkg/udpconnectors/direct_udp_answerer.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>

#include "pkg/udpconnectors/conn_manager.h"
#include "pkg/udpconnectors/inner_id.h"
#include "pkg/udpconnectors/ip_address.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/routing.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;

namespace {

// The link whose reader runs on this thread (compared, never dereferenced).
thread_local const DirectUDPAnswerer* tlsReaderOf = nullptr;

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

  auto listener = tools::BindAllAddresses(SOCK_DGRAM, *port);
  if (!listener.ok()) return fail(listener.error());
  link->listenerFromOfferer_ = std::move(*listener);
  // The kernel holds it to net.core.rmem_max; a smaller buffer is no failure.
  (void)::setsockopt(link->listenerFromOfferer_.Fd(), SOL_SOCKET, SO_RCVBUF, &DirectUDPAnswerer::kReceiveBufferBytes,
                     sizeof DirectUDPAnswerer::kReceiveBufferBytes);

  auto conn = tools::CreateDialUDPConnection(sfuAddress);
  if (!conn.ok()) return fail(conn.error());
  link->writerToOfferer_ = std::move(*conn);
  socklen_t len = sizeof link->sfuAddress_;
  if (::getpeername(link->writerToOfferer_.Fd(), reinterpret_cast<sockaddr*>(&link->sfuAddress_), &len) != 0)
    return fail(Error::New(fmt::format("dial udp {}: getpeername: {}", sfuAddress, std::strerror(errno))));
  link->sfuIP_ = IPOf(link->sfuAddress_);

  link->reader_ = std::thread(&DirectUDPAnswerer::ReadLoop, std::weak_ptr<DirectUDPAnswerer>(link), link.get(),
                              link->listenerFromOfferer_.Fd());
  pthread_setname_np(link->reader_.native_handle(), "link-reader");  // per-thread CPU in /proc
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
  }, "direct udp");
  if (err) return err;
  return added;
}

DirectUDPAnswerer::DirectUDPAnswerer(int mtuNetworkByte, logger::Sugared logger,
                                     std::shared_ptr<portgetter::FreePortGetter> portGetter)
    : innerID_(NewInnerID()),
      logger_(std::move(logger)),
      mtuNetworkByte_(mtuNetworkByte),
      done_(tools::MakeDone()),
      portGetter_(std::move(portGetter)),
      refusals_(logger_, "datagram") {}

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
  ReaderState state;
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
        self->OnDatagram(buffer, static_cast<std::size_t>(n), from, state);
        // Stopped by a writer's call: the socket may be closed, so it is read no more.
        if (self->IsStopped()) return;
        // A packet still kept by a writer keeps its buffer; otherwise the buffer is reused.
        if (buffer.use_count() != 1) buffer = NewReadBuffer();
      }
    }
    // When that was the last reference, the link is gone and its socket closed.
    if (weak.expired()) return;
  }
}

void DirectUDPAnswerer::OnDatagram(const std::shared_ptr<std::vector<std::uint8_t>>& buffer, std::size_t size,
                                   const sockaddr_storage& from, ReaderState& state) {
  if (!FromSfu(from)) {
    refusals_.Refuse(Refusal::kForeign, [&] {
      return fmt::format("from {}: only the sfu {} may send here", AddressText(from), AddressText(sfuAddress_));
    });
    return;
  }
  const rtp::SharedBytes data(buffer, std::span<const std::uint8_t>(buffer->data(), size));
  (void)ProcessMsgFromUser(*this, refusals_, data, state.routing);  // refusals are counted there
}

bool DirectUDPAnswerer::FromSfu(const sockaddr_storage& from) const { return IPOf(from) == sfuIP_; }

Error DirectUDPAnswerer::AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) {
  return remoteWriters_.Add(ssrc, std::move(writer), *done_);
}

Result<WriterPtr> DirectUDPAnswerer::GetRemoteWriter(std::uint32_t ssrc) const { return remoteWriters_.Get(ssrc); }

void DirectUDPAnswerer::Stop() {
  // Held through the steps: a watcher may drop the last other reference (none in the destructor).
  auto keep = weak_from_this().lock();
  if (!done_->Close()) return;
  const bool onReader = tlsReaderOf == this;
  // Shut first: that wakes the reader, and the descriptor stays its own until it has ended.
  if (listenerFromOfferer_.IsOpen()) ::shutdown(listenerFromOfferer_.Fd(), SHUT_RDWR);
  if (writerToOfferer_.IsOpen()) ::shutdown(writerToOfferer_.Fd(), SHUT_RDWR);
  if (!onReader && reader_.joinable()) reader_.join();
  listenerFromOfferer_.Close();
  {
    std::unique_lock lock(writerMutex_);
    writerToOfferer_.Close();
  }
  if (portGetter_) portGetter_->DeletePort(portListenerFromOfferer_);
  // The reader has ended (or this is it): nothing counts any more.
  refusals_.TellRest();
  logger_.Info("DirectUDPAnswerer stopped");
}

Error DirectUDPAnswerer::WriteData(const MixedMsg& msg) {
  thread_local std::vector<std::uint8_t> scratch;
  std::string failures;
  // Every chunk goes out on the descriptor taken here: it stays this socket's until the lock
  // is released, as Stop closes it only under the exclusive lock.
  std::shared_lock lock(writerMutex_);
  const int fd = writerToOfferer_.Fd();
  msg.ForEachChunk(scratch, [&](std::span<const std::uint8_t> chunk) {
    if (Error err = tools::SendDatagram(fd, chunk.data(), chunk.size())) {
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
  std::shared_lock lock(writerMutex_);
  if (Error err = writerToOfferer_.Write(scratch.data(), scratch.size())) return Error::New(err.Text() + " ");
  return {};
}

}  // namespace udpconnectors
