// Client of the key-management service: an organisation's records master key. One attempt per
// call under its own deadline. Shared by all recorders; holds no lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "kms/kms.grpc.pb.h"
#include "tools/pkg/crypto/crypto.h"
#include "tools/pkg/grpc/grpcclient/client.h"

namespace grpcclients {

class Kms {
 public:
  Kms(std::shared_ptr<grpcclient::ClientConn> conn, std::chrono::nanoseconds timeout);
  // The key and vector as sent (hexadecimal text); "make grpc call: ..." or
  // "parse keychain: ..." on failure. Lengths are checked by whoever uses the keychain.
  customErrors::Result<crypto::Keychain> GetRecordsMasterKey(const std::string& organizationID) const;

 private:
  grpcclient::Client<kms::KmsService> client_;
  const std::chrono::nanoseconds timeout_;
};

// Only for a configuration with key-management addresses.
customErrors::Result<std::shared_ptr<Kms>> NewKmsClient(const configs::Config& cfg);

}  // namespace grpcclients
