/*
 * Turns one service's address, TLS and keepalive settings into a grpcclient connection, and wraps
 * any failure under a single prefix.
 */
#include "internal/pkg/grpcclients/connections.h"

namespace grpcclients {

customErrors::Result<std::shared_ptr<grpcclient::ClientConn>> Connect(const configs::ConnConfig& conn,
                                                                     const configs::KeepAliveConfig& keepalive) {
  grpcclient::ConnectionConfig cfg;
  cfg.Addresses = conn.Addresses;
  // The TLS fields pass through field by field. Whether certificate files are read depends on
  // UseTLS inside grpcclient.
  cfg.TLS = grpcclient::TLSConfig{conn.UseTLS, conn.ClientCert, conn.ClientKey, conn.CACert, conn.InsecureSkipVerify};
  cfg.Options.push_back(grpcclient::WithKeepaliveParams({std::chrono::seconds(keepalive.TimeSec),
                                                         std::chrono::seconds(keepalive.TimeoutSec),
                                                         keepalive.PermitWithoutStream}));
  // Connection setup runs under a background context with no deadline or cancellation of its own.
  const grpcclient::Context background;
  auto c = grpcclient::NewConnectionWithContext(background, std::move(cfg));
  // Every constructor error starts with "create grpc connection: ", which the tests compare
  // verbatim.
  if (!c.ok()) return customErrors::Wrap(c.error(), "create grpc connection");
  return c;
}

}  // namespace grpcclients
