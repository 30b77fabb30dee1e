#include "tools/pkg/grpc/interceptor/interceptor.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "logger/capture_testkit.h"

namespace {

TEST(PanicGuard, FailureBecomesInternalCountedAndLoggedWithStack) {
  logger::testkit::CapturedLog log;
  metrics::CounterVec counter("panics", "help", {"method", "panic"});
  auto guard = interceptor::GRPCServerPanicUnaryInterceptor(log.Log(), counter);

  const grpc::Status st = guard.Run("/proto.MixHall/LaunchEvent", []() -> grpc::Status {
    throw std::runtime_error("index out of range [3] with length 3");
  });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "index out of range [3] with length 3");
  EXPECT_EQ(counter.WithLabelValues({"/proto.MixHall/LaunchEvent", "index out of range [3] with length 3"})->Value(),
            1);
  const auto errors = log.Messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("PANIC recovered, panic=index out of range [3] with length 3, stack=", 0), 0u);
  EXPECT_NE(errors[0].find("interceptor_test"), std::string::npos) << "the stack names the failing call's path";

  EXPECT_EQ(guard.Run("/m", []() -> grpc::Status { throw 42; }).error_message(), "unknown exception");
}

TEST(PanicGuard, OutcomesPassUnchanged) {
  metrics::CounterVec counter("panics", "help", {"method", "panic"});
  auto guard = interceptor::GRPCServerPanicUnaryInterceptor(logger::Sugared(), counter);
  EXPECT_TRUE(guard.Run("/m", [] { return grpc::Status::OK; }).ok());
  const auto st = guard.Run("/m", [] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "event not exist"); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "event not exist");
}

}  // namespace
