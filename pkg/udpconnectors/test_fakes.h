// Test doubles shared by this folder's tests: a recording writer and an in-memory link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/tools/wait_testkit.h"
#include "pkg/udpconnectors/errors.h"
#include "pkg/udpconnectors/inner_id.h"
#include "pkg/udpconnectors/interfaces.h"
#include "pkg/udpconnectors/mixed_msg.h"
#include "pkg/udpconnectors/remote_writers.h"

namespace udpconnectors::testing {

using tools::testkit::Eventually;

// Records a copy of every packet it is given, under a mutex, so tests can read on one thread while
// routing writes on another. WriteRTP always succeeds. Packets returns a copy, so a caller's
// vector is not changed by later writes.
class RecordingWriter final : public Writer {
 public:
  tools::DonePtr Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  customErrors::Error WriteRTP(const rtp::Packet& packet) override {
    std::lock_guard lock(mu_);
    packets_.push_back(packet);
    return {};
  }
  void Stop() { done_->Close(); }

  std::vector<rtp::Packet> Packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return packets_.size();
  }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  mutable std::mutex mu_;
  std::vector<rtp::Packet> packets_;
};

// A link that only routes to its writer table and counts its stops.
class FakeLink final : public UDPConnector {
 public:
  // Writers are kept in a RemoteWriters table tied to this link's done, and GetRemoteWriter reads
  // from the same table.
  customErrors::Error AddRemoteWriter(std::uint32_t ssrc, WriterPtr writer) override {
    return writers_.Add(ssrc, std::move(writer), *done_);
  }
  tools::DonePtr Done() const override { return done_; }
  customErrors::Result<WriterPtr> GetRemoteWriter(std::uint32_t ssrc) const override { return writers_.Get(ssrc); }
  const std::string& InnerID() const override { return id_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  // Every call is counted, repeated ones too, so tests can see how often the link was stopped.
  void Stop() override {
    ++stops_;
    done_->Close();
  }
  // Outgoing data is dropped and reported as sent.
  customErrors::Error WriteData(const MixedMsg&) override { return {}; }
  customErrors::Error WriteRTP(const rtp::Header&, std::span<const std::uint8_t>) override { return {}; }

  int Stops() const { return stops_.load(); }

 private:
  const tools::DonePtr done_ = tools::MakeDone();
  const std::string id_ = NewInnerID();
  RemoteWriters writers_;
  std::atomic<int> stops_{0};
};

// Makes a header with payload type 111 and the given SSRC. The timestamp rises with seq, so
// headers with different seq differ in both fields.
inline rtp::Header HeaderWithSSRC(std::uint32_t ssrc, std::uint16_t seq = 0) {
  rtp::Header h;
  h.PayloadType = 111;
  h.SSRC = ssrc;
  h.SequenceNumber = seq;
  h.Timestamp = 960u * seq;
  return h;
}

}  // namespace udpconnectors::testing
