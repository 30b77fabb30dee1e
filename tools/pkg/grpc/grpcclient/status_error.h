// Errors of calls to peer services as error values. The text is the framework's usual form,
// "rpc error: code = Unavailable desc = ...", and the value matches the sentinel of its code
// through any wrapping, so a served call can answer with the called service's code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/pkg/customErrors/error.h"

namespace grpcclient {

// Empty for an OK status.
customErrors::Error StatusError(const grpc::Status& status);
// "rpc error: code = NotFound desc = event not exist".
std::string StatusText(const grpc::Status& status);
// The sentinel that every status error of code matches.
const customErrors::Error& StatusSentinel(grpc::StatusCode code);
// The code of the status error that err is or wraps.
std::optional<grpc::StatusCode> StatusCodeOf(const customErrors::Error& err);
// "Unavailable", "DeadlineExceeded", ...; "Code(n)" outside the known codes.
std::string CodeName(grpc::StatusCode code);

}  // namespace grpcclient
