// Transport credentials of a client connection from PEM files.
#pragma once

#include <memory>
#include <optional>

#include <grpcpp/security/credentials.h>

#include "internal/pkg/customErrors/error.h"
#include "tools/pkg/grpc/grpcclient/connection.h"

namespace grpcclient {

// Plaintext without TLS. With TLS the client certificate and key are required and must match,
// and the server's certificate may chain only to the certificates of the CA file.
customErrors::Result<std::shared_ptr<grpc::ChannelCredentials>> makeTLSCredentials(const std::optional<TLSConfig>& tls);

}  // namespace grpcclient
