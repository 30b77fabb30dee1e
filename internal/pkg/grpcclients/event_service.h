// Client of the events service: an event's organisation. One attempt per call under its own
// deadline. Shared by all recorders; holds no lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "marlo_service/decl.grpc.pb.h"
#include "tools/pkg/grpc/grpcclient/client.h"

namespace grpcclients {

class EventService {
 public:
  EventService(std::shared_ptr<grpcclient::ClientConn> conn, std::chrono::nanoseconds timeout);
  // The call's error unchanged.
  customErrors::Result<marlo::Event> GetByID(const std::string& eventID) const;

 private:
  grpcclient::Client<marlo::Events> client_;
  const std::chrono::nanoseconds timeout_;
};

customErrors::Result<std::shared_ptr<EventService>> NewEventServiceClient(const configs::Config& cfg);

}  // namespace grpcclients
