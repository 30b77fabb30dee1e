/*
 * Relays one hub's connection offer through the media controller to another hub of the same event
 * and returns that hub's answer. It also exposes closing, and the state of, the connection it was
 * built on. The factory dials the gateway addresses from the configuration.
 */
#include "internal/pkg/grpcclients/media_controller.h"

#include "internal/pkg/grpcclients/connections.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace grpcclients {

MediaControllerGrpcClient::MediaControllerGrpcClient(std::shared_ptr<grpcclient::ClientConn> conn)
    : client_(conn), connection_(std::move(conn)) {}

customErrors::Result<std::string> MediaControllerGrpcClient::ConnectAnotherMixhall(
    const grpcclient::Context& ctx, const std::string& eventID, const std::string& toMixhallID,
    const std::string& fromMixhallID, const std::string& offer, const grpcclient::Context* stop) const {
  proto::ConnectAnotherMixhallReq req;
  req.set_eventid(eventID);
  req.set_tomixhallid(toMixhallID);
  req.set_frommixhallid(fromMixhallID);
  req.set_offer(offer);
  grpc::ClientContext call;
  const grpcclient::Context::Binding bound = ctx.Bind(call);
  // Without a stop, bound to one that nobody cancels (it has no deadline to apply either).
  const grpcclient::Context never;
  // Both bindings stay alive until the function returns, so the call ends when either the caller's
  // context or stop is cancelled.
  const grpcclient::Context::Binding stopped = (stop ? *stop : never).Bind(call);
  proto::ConnectAnotherMixhallResp resp;
  const grpc::Status st = client_.Call(call, [&](mediacontroller::mediacontroller::Stub& s) { return s.ConnectAnotherMixhall(&call, req, &resp); });
  if (!st.ok()) return grpcclient::StatusError(st);
  return resp.answer();
}

void MediaControllerGrpcClient::Close() { connection_->Close(); }

grpc_connectivity_state MediaControllerGrpcClient::GetConnectionState() const {
  return connection_->GetConnectionState();
}

customErrors::Result<std::shared_ptr<MediaControllerGrpcClient>> NewMediaControllerGrpcClient(
    const configs::Config& cfg) {
  auto conn = Connect(cfg.Gateway, cfg.GRPC.KeepAlive);
  if (!conn.ok()) return conn.error();
  return std::make_shared<MediaControllerGrpcClient>(std::move(conn).value());
}

}  // namespace grpcclients
