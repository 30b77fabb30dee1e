// The keepalive policy of the servers that connections of this factory talk to: the served
// interface (its callers keep their channels alive the same way) and the fakes of the called
// services. The framework's default policy answers a ping every 20 s on a channel without
// calls with GOAWAY "too_many_pings" after the third one.
#pragma once

#include <grpcpp/server_builder.h>

#include "tools/pkg/grpc/grpcclient/connection.h"

namespace grpcclient {

// Accepts keepalive pings as often as WithKeepaliveParams lets a client send them
// (kMinKeepaliveTime), also while no call is open.
inline void AcceptClientKeepalive(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(kMinKeepaliveTime.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
}

}  // namespace grpcclient
