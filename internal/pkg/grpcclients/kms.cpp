/*
 * Asks the key-management service for an organisation's records master key and turns the
 * hexadecimal key and initialisation vector in the reply into a keychain. NewKmsClient dials the
 * configured key-management addresses and sets the per-call timeout from the default seconds in
 * the gRPC settings.
 */
#include "internal/pkg/grpcclients/kms.h"

#include "internal/pkg/grpcclients/connections.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace grpcclients {

using customErrors::Wrap;

Kms::Kms(std::shared_ptr<grpcclient::ClientConn> conn, std::chrono::nanoseconds timeout)
    : client_(std::move(conn)), timeout_(timeout) {}

customErrors::Result<crypto::Keychain> Kms::GetRecordsMasterKey(const std::string& organizationID) const {
  kms::GetRecordsMasterKeyRequest req;
  req.set_organizationid(organizationID);
  grpc::ClientContext ctx;
  // The deadline is taken from now on each call, so a call made late in the client's life still
  // gets the whole timeout.
  ctx.set_deadline(grpcclient::DeadlineAfter(timeout_));
  kms::GetRecordsMasterKeyResponse resp;
  const grpc::Status st =
      client_.Call(ctx, [&](kms::KmsService::Stub& s) { return s.GetRecordsMasterKey(&ctx, req, &resp); });
  if (!st.ok()) return Wrap(grpcclient::StatusError(st), "make grpc call");
  auto keys = crypto::NewKeychainFromHexStrings(resp.key(), resp.initvector());
  if (!keys.ok()) return Wrap(keys.error(), "parse keychain");
  return keys;
}

customErrors::Result<std::shared_ptr<Kms>> NewKmsClient(const configs::Config& cfg) {
  auto conn = Connect(cfg.KMS, cfg.GRPC.KeepAlive);
  if (!conn.ok()) return conn.error();
  return std::make_shared<Kms>(std::move(conn).value(), std::chrono::seconds(cfg.GRPC.DefaultTimeoutSec));
}

}  // namespace grpcclients
