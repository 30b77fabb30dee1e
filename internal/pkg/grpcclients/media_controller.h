// Client of the media controller, which relays a hub's connection offer to another hub of the
// same event and returns that hub's answer. Calls run under the caller's context only.
#pragma once

#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"
#include "tools/pkg/grpc/grpcclient/client.h"
#include "tools/pkg/grpc/grpcclient/context.h"

namespace grpcclients {

class MediaControllerGrpcClient {
 public:
  explicit MediaControllerGrpcClient(std::shared_ptr<grpcclient::ClientConn> conn);

  // The peer hub's answer (empty when the reply has none); the call's error unchanged. The
  // call also ends when stop, when given, is cancelled (the offering hub stopping).
  customErrors::Result<std::string> ConnectAnotherMixhall(const grpcclient::Context& ctx, const std::string& eventID,
                                                          const std::string& toMixhallID,
                                                          const std::string& fromMixhallID,
                                                          const std::string& offer,
                                                          const grpcclient::Context* stop = nullptr) const;
  void Close();
  grpc_connectivity_state GetConnectionState() const;

 private:
  grpcclient::Client<mediacontroller::mediacontroller> client_;
  std::shared_ptr<grpcclient::ClientConn> connection_;
};

customErrors::Result<std::shared_ptr<MediaControllerGrpcClient>> NewMediaControllerGrpcClient(const configs::Config& cfg);

}  // namespace grpcclients
