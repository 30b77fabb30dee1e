/*
 * Checks the text of status errors and that their code survives two layers of wrapping. Also
 * checks that OK, empty and look-alike errors carry no code and that an unknown code prints as
 * Code(n).
 */
#include "tools/pkg/grpc/grpcclient/status_error.h"

#include <gtest/gtest.h>

namespace grpcclient {
namespace {

using customErrors::Error;

TEST(StatusError, ReadsAsTheFrameworkTextAndKeepsItsCodeThroughWrapping) {
  struct Case {
    grpc::StatusCode code;
    const char* msg;
    const char* want;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses",
       "rpc error: code = Unavailable desc = failed to connect to all addresses"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
      {grpc::StatusCode::CANCELLED, "Cancelled", "rpc error: code = Canceled desc = Cancelled"},
      {grpc::StatusCode::NOT_FOUND, "", "rpc error: code = NotFound desc = "},
      {grpc::StatusCode::UNAUTHENTICATED, "x", "rpc error: code = Unauthenticated desc = x"},
  };
  for (const Case& c : cases) {
    const Error err = StatusError(grpc::Status(c.code, c.msg));
    EXPECT_EQ(err.Text(), c.want);
    // Two wraps deep: the code is found by sentinel identity, not by text.
    const Error wrapped = customErrors::Wrap(customErrors::Wrap(err, "inner"), "outer");
    EXPECT_EQ(StatusCodeOf(wrapped), c.code) << c.want;
    EXPECT_TRUE(wrapped.Is(StatusSentinel(c.code)));
    EXPECT_FALSE(wrapped.Is(StatusSentinel(grpc::StatusCode::INTERNAL)));
  }
}

TEST(StatusError, OkAndPlainErrorsCarryNoCode) {
  EXPECT_TRUE(StatusError(grpc::Status::OK).ok());
  EXPECT_EQ(StatusCodeOf(Error()), std::nullopt);
  // This has the same text shape as a status error but is made with New, so it wraps no sentinel
  // and carries no code.
  EXPECT_EQ(StatusCodeOf(Error::New("rpc error: code = NotFound desc = looks alike")), std::nullopt);
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace grpcclient
