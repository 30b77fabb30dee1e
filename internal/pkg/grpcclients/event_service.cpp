/*
 * Fetches one event by ID over the gateway connection, making a single attempt per call. The
 * timeout is fixed when the client is constructed.
 */
#include "internal/pkg/grpcclients/event_service.h"

#include "internal/pkg/grpcclients/connections.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace grpcclients {

EventService::EventService(std::shared_ptr<grpcclient::ClientConn> conn, std::chrono::nanoseconds timeout)
    : client_(std::move(conn)), timeout_(timeout) {}

customErrors::Result<marlo::Event> EventService::GetByID(const std::string& eventID) const {
  google::protobuf::StringValue req;
  req.set_value(eventID);
  grpc::ClientContext ctx;
  // Each call gets a fresh context and a deadline measured from now. With DefaultTimeoutSec 30,
  // each call may take up to 30 s.
  ctx.set_deadline(grpcclient::DeadlineAfter(timeout_));
  marlo::Event event;
  // The lambda captures ctx, req and event by reference, so the stub writes its reply straight
  // into event.
  const grpc::Status st = client_.Call(ctx, [&](marlo::Events::Stub& s) { return s.GetByID(&ctx, req, &event); });
  // The status becomes an error with no added prefix, so its text reads "rpc error: code = ...
  // desc = ...".
  if (!st.ok()) return grpcclient::StatusError(st);
  return event;
}

customErrors::Result<std::shared_ptr<EventService>> NewEventServiceClient(const configs::Config& cfg) {
  auto conn = Connect(cfg.Gateway, cfg.GRPC.KeepAlive);
  if (!conn.ok()) return conn.error();
  // The whole-second setting is converted into the nanosecond timeout the client stores.
  return std::make_shared<EventService>(std::move(conn).value(), std::chrono::seconds(cfg.GRPC.DefaultTimeoutSec));
}

}  // namespace grpcclients
