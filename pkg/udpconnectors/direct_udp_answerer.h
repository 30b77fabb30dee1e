// The plain-UDP link with one SFU: single RTP packets arrive on a port taken from the process's
// port allocator (all local addresses), mixes leave as chunks from a second socket connected to
// the SFU. Only datagrams whose source IP is the SFU's are taken (the SFU may send from any
// port). What the link refuses (another source, not RTP, an SSRC without a writer) is counted
// by kind and told at intervals (refusals.h).
// Threads: one reader thread per link reads the port and hands each packet to its writer on
// that thread; WriteData/WriteRTP come from any thread at once (one send per chunk, under a
// shared lock that only Stop's close of the sending socket takes exclusively).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include "logger/logger.h"
#include "pkg/tools/done.h"
#include "pkg/tools/udp_dial.h"
#include "pkg/udpconnectors/interfaces.h"
#include "pkg/udpconnectors/ip_address.h"
#include "pkg/udpconnectors/refusals.h"
#include "pkg/udpconnectors/remote_writers.h"
#include "pkg/udpconnectors/routing.h"
#include "tools/pkg/portgetter/port_getter.h"

namespace udpconnectors {

class DirectUDPAnswerer;

struct DirectUDPAnswererCreated {
  std::shared_ptr<DirectUDPAnswerer> link;
  int port = 0;
};

// Takes a port, listens on it, connects the sending socket to sfuAddress ("host:port") and
// starts the reader. Any failure stops the half-made link (its port is released) and is
// returned unchanged.
customErrors::Result<DirectUDPAnswererCreated> CreateDirectUDPAnswerer(
    int mtuNetworkByte, const logger::Sugared& logger, std::shared_ptr<portgetter::FreePortGetter> portGetter,
    std::string_view sfuAddress);

class DirectUDPAnswerer final : public UDPConnector, public std::enable_shared_from_this<DirectUDPAnswerer> {
 public:
  // Longer datagrams are cut to this length by the read.
  static constexpr std::size_t kReadBufferBytes = 10240;
  // What the listening socket asks the kernel to queue while the reader is off its core. The
  // default (about 200 KiB) holds some 250 small datagrams, 5 ms of a flood of 50,000 a second,
  // and the SFU's audio is dropped with the flood once it is full; this holds some 10,000.
  static constexpr int kReceiveBufferBytes = 4 << 20;

  // Stops the link if that has not happened yet.
  ~DirectUDPAnswerer() override;
  DirectUDPAnswerer(const DirectUDPAnswerer&) = delete;
  DirectUDPAnswerer& operator=(const DirectUDPAnswerer&) = delete;

  customErrors::Error AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) override;
  tools::DonePtr Done() const override { return done_; }
  customErrors::Result<WriterPtr> GetRemoteWriter(std::uint32_t ssrc) const override;
  const std::string& InnerID() const override { return innerID_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  // Closes the done signal, shuts both sockets, waits for the reader (unless called on it),
  // closes both sockets, gives the port back and tells the refusals no line told yet. Writes
  // after it fail.
  void Stop() override;
  // Failed sends are collected into one error (each text and a blank); the rest still go.
  customErrors::Error WriteData(const MixedMsg& msg) override;
  customErrors::Error WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override;

  int Port() const { return portListenerFromOfferer_; }
  // Datagrams dropped because their source IP was not the SFU's.
  std::uint64_t ForeignDatagramsDropped() const { return refusals_.Count(Refusal::kForeign); }
  // Everything the link refused, by kind.
  const RefusalTeller& Refusals() const { return refusals_; }

 private:
  friend customErrors::Result<DirectUDPAnswererCreated> CreateDirectUDPAnswerer(
      int, const logger::Sugared&, std::shared_ptr<portgetter::FreePortGetter>, std::string_view);

  DirectUDPAnswerer(int mtuNetworkByte, logger::Sugared logger, std::shared_ptr<portgetter::FreePortGetter> portGetter);

  // What the reader thread keeps from datagram to datagram.
  struct ReaderState {
    RoutingScratch routing;
  };

  static void ReadLoop(std::weak_ptr<DirectUDPAnswerer> weak, const DirectUDPAnswerer* identity, int fd);
  // One received datagram; the reader's own state is passed in.
  void OnDatagram(const std::shared_ptr<std::vector<std::uint8_t>>& buffer, std::size_t size,
                  const sockaddr_storage& from, ReaderState& state);
  bool FromSfu(const sockaddr_storage& from) const;

  // Set at creation, read-only afterwards.
  const std::string innerID_;
  const logger::Sugared logger_;
  const int mtuNetworkByte_;
  const tools::DonePtr done_;
  const std::shared_ptr<portgetter::FreePortGetter> portGetter_;
  tools::OwnedFd listenerFromOfferer_;  // shut by Stop, closed by it after the reader ended
  int portListenerFromOfferer_ = 0;
  // Shut and closed by Stop. Writers hold writerMutex_ shared for their sends and Stop holds it
  // exclusively for the close, so no send uses the descriptor once it is closed (and perhaps
  // reused by another socket).
  mutable std::shared_mutex writerMutex_;
  tools::UDPConn writerToOfferer_;
  sockaddr_storage sfuAddress_{};   // where the sending socket is connected to
  IP sfuIP_;                        // sfuAddress_'s, compared with every datagram's source

  RemoteWriters remoteWriters_;
  // Counted and told by the reader; once it has ended, Stop tells what is left.
  RefusalTeller refusals_;
  std::thread reader_;  // joined by Stop or the destructor, detached when either runs on it
};

}  // namespace udpconnectors
