// The SFU end of direct UDP links, of real loopback sockets, for tests, the try-it client and the
// load bench: speakers that encode tones into RTP as an SFU forwards them, and a receiver that
// splits the hub's chunks per listener and stamps each with the kernel's arrival time.
// Threads: FakeSFU reads on one thread of its own; its callback runs there. Sending is safe from
// any thread. No gtest here: commands link it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mixhall/mixhall.pb.h"
#include "pkg/neteq/test_codecs.h"
#include "pkg/rtp/packet.h"

namespace mixhall::testkit {

// One RTP packet as a listener received it.
struct Received {
  rtp::Header header;
  std::vector<std::uint8_t> payload;
  bool viaChunk = false;  // in a mixed message, not a single packet
};

const neteq::testkit::CodecCase& CaseFor(::proto::CodecsEnum codec);

// Encodes a tone as the SFU would send it for a speaker: 20 ms packets with running sequence
// numbers and timestamps.
class Speaker {
 public:
  Speaker(::proto::CodecsEnum codec, std::uint32_t ssrc, double freqHz, double amplitude = 0.3);
  // The next 20 ms packet.
  rtp::Packet Next();

 private:
  neteq::testkit::CodecCase case_;
  std::unique_ptr<neteq::testkit::ToneEncoder> encoder_;
  std::uint32_t ssrc_;
  std::uint16_t seq_ = 100;
  std::uint32_t ts_ = 5000;
};

// One UDP socket on a loopback address: sends speakers' packets to hubs' ports and receives the
// hubs' chunks (one count byte, that many RTP headers, the payload they share), calling onPacket
// once per header. Several hubs may send to one FakeSFU: their listeners differ by SSRC.
class FakeSFU {
 public:
  // arrival: when the kernel took the datagram in (system clock), so the reader's own
  // scheduling does not blur the hub's cadence.
  using OnPacket = std::function<void(const rtp::Header& header, std::span<const std::uint8_t> payload,
                                      std::chrono::nanoseconds arrival)>;
  struct Outgoing {
    int port = 0;  // on 127.0.0.1
    std::span<const std::uint8_t> bytes;
  };

  explicit FakeSFU(OnPacket onPacket, const char* ip = "127.0.0.1");
  ~FakeSFU();
  FakeSFU(const FakeSFU&) = delete;
  FakeSFU& operator=(const FakeSFU&) = delete;

  bool Bound() const { return fd_ >= 0; }
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  // One datagram to 127.0.0.1:port; false when it did not go out whole.
  bool Send(int port, std::span<const std::uint8_t> bytes) const;
  // Many datagrams in as few system calls as the kernel takes; gives how many went out whole.
  std::size_t SendBatch(std::span<const Outgoing> datagrams) const;

  int BadChunks() const { return badChunks_.load(); }
  std::uint64_t Datagrams() const { return datagrams_.load(); }
  // Datagrams the kernel dropped because the receive buffer was full.
  std::uint64_t Overflows() const { return overflows_.load(); }

 private:
  void Read();
  void Split(std::span<const std::uint8_t> chunk, std::chrono::nanoseconds arrival);

  OnPacket onPacket_;
  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor, read by the reader between polls of at most 20 ms: the reader sees
  // it within one poll, and the destructor joins the reader before anything goes away.
  std::atomic<bool> stop_{false};
  // Written by the reader only; other threads read running totals for reports.
  std::atomic<int> badChunks_{0};
  std::atomic<std::uint64_t> datagrams_{0};
  std::atomic<std::uint64_t> overflows_{0};
  std::vector<rtp::Header> headers_;  // the reader's, reused
  std::thread reader_;
};

// Keeps what a FakeSFU received, per listener SSRC; safe from the reader and any other thread.
class PacketStore {
 public:
  FakeSFU::OnPacket Sink();
  // What came for the SSRC after its first `from` packets.
  std::vector<Received> Since(std::uint32_t ssrc, std::size_t from) const;
  std::size_t Count(std::uint32_t ssrc) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::vector<Received>> received_;  // guarded by mu_
};

}  // namespace mixhall::testkit
