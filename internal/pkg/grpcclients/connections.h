// What the four clients share: their connection settings from the configuration.
#pragma once

#include <memory>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/grpc/grpcclient/connection.h"

namespace grpcclients {

// A connection to addresses and TLS of conn with the service's keepalive; an error reads
// "create grpc connection: ...".
customErrors::Result<std::shared_ptr<grpcclient::ClientConn>> Connect(const configs::ConnConfig& conn,
                                                                     const configs::KeepAliveConfig& keepalive);

}  // namespace grpcclients
