// The controlling service's end of a running server, for commands and tests that drive one over
// gRPC: launch an event, connect an SFU over direct UDP, seat participants, ping, terminate.
// Every call has a deadline; safe from any thread (the stub is).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mixhall/mixhall.grpc.pb.h"

namespace mixhall::testkit {

class FakeController {
 public:
  explicit FakeController(const std::string& target, std::chrono::seconds timeout = std::chrono::seconds(10));

  grpc::Status Launch(const std::string& event, const std::string& mixhallID);
  // port: the hub's UDP port the SFU is to send to.
  grpc::Status ConnectSFUDirect(const std::string& event, const std::string& sfuID, const std::string& sfuAddress,
                                int& port);
  // Attaches a participant speaking and hearing `codec`, heard under listenSSRC; with a trackSSRC
  // (not 0) its microphone is on and that SSRC is its main track, else it only listens with the
  // microphone off.
  grpc::Status Seat(const std::string& event, const std::string& sfuID, const std::string& speakerID,
                    ::proto::CodecsEnum codec, std::uint32_t listenSSRC, std::uint32_t trackSSRC,
                    bool noiseSuppression = false);
  grpc::Status Ping(const std::string& event);
  grpc::Status Terminate(const std::string& event);
  grpc::Status Health();

  ::proto::MixHall::Stub& Stub() { return *stub_; }
  // A context with this controller's deadline.
  std::unique_ptr<grpc::ClientContext> Context() const;

 private:
  std::chrono::seconds timeout_;
  std::unique_ptr<::proto::MixHall::Stub> stub_;
};

// Writes "what failed: message (gRPC status N)" on stderr for a failed call; true when it went well.
bool Check(const char* what, const grpc::Status& s);

}  // namespace mixhall::testkit
