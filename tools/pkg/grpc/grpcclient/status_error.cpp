/*
 * Turns call statuses into error values. Each code has one sentinel error, built on first use. A
 * status error wraps its code's sentinel with the formatted text, and StatusCodeOf recovers the
 * code by matching the error against each sentinel.
 */
#include "tools/pkg/grpc/grpcclient/status_error.h"

#include <array>

#include <fmt/format.h>

namespace grpcclient {

using customErrors::Error;

namespace {

// Indexed by numeric status code, 0 to 16. These are the spellings the text uses, so CANCELLED
// prints as Canceled.
constexpr std::array<std::string_view, 17> kNames = {
    "OK",       "Canceled",     "Unknown",          "InvalidArgument",    "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable",        "DataLoss",
    "Unauthenticated"};

const std::array<Error, kNames.size()>& Sentinels() {
  // Built once, on first use, by static local initialization, which is thread-safe. Each
  // sentinel's text is "rpc error: code = Name".
  static const auto sentinels = [] {
    std::array<Error, kNames.size()> s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = Error::New(fmt::format("rpc error: code = {}", kNames[i]));
    return s;
  }();
  return sentinels;
}

}  // namespace

std::string CodeName(grpc::StatusCode code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? std::string(kNames[i]) : fmt::format("Code({})", i);
}

const Error& StatusSentinel(grpc::StatusCode code) {
  const auto i = static_cast<std::size_t>(code);
  // Codes beyond the table share the Unknown sentinel, so code 42, for example, matches the
  // sentinel at index 2.
  return Sentinels()[i < kNames.size() ? i : static_cast<std::size_t>(grpc::StatusCode::UNKNOWN)];
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return Error::WrapText(StatusSentinel(status.error_code()), StatusText(status));
}

std::optional<grpc::StatusCode> StatusCodeOf(const Error& err) {
  if (!err) return std::nullopt;
  // The search starts at 1 because StatusError never wraps the OK sentinel. The first match wins.
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (err.Is(Sentinels()[i])) return static_cast<grpc::StatusCode>(i);
  }
  return std::nullopt;
}

}  // namespace grpcclient
