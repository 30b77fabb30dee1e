/*
 * Tests of PanicGuard, each building a fresh CapturedLog and counter family so every count starts
 * from zero. A handler's exception must come back as INTERNAL with its text, raise one counter
 * series keyed by method and failure text, and log one error line. That line's stack must name the
 * throwing function when the throw happened on the guarded thread, and must still show the
 * handler's path when it did not. Statuses the handler returns, OK or not, must pass through
 * unchanged.
 */
#include "tools/pkg/grpc/interceptor/interceptor.h"

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/metrics/metrics_testkit.h"
#include "logger/capture_testkit.h"

namespace {

// After one failure the series for this method and failure text reads 1, and exactly one error
// message exists; it starts with the fixed prefix, and its stack mentions this test's source file.
TEST(PanicGuard, FailureBecomesInternalCountedAndLoggedWithStack) {
  logger::testkit::CapturedLog log;
  prometheus::Family<prometheus::Counter> counter("panics", "help", {});
  auto guard = interceptor::GRPCServerPanicUnaryInterceptor(log.Log(), counter);

  const grpc::Status st = guard.Run("/proto.MixHall/LaunchEvent", []() -> grpc::Status {
    throw std::runtime_error("index out of range [3] with length 3");
  });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "index out of range [3] with length 3");
  const auto counted = metrics::testkit::FindSeries(
      counter, {{"method", "/proto.MixHall/LaunchEvent"}, {"panic", "index out of range [3] with length 3"}});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->counter.value, 1);
  const auto errors = log.Messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("PANIC recovered, panic=index out of range [3] with length 3, stack=", 0), 0u);
  EXPECT_NE(errors[0].find("interceptor_test"), std::string::npos) << "the stack names the failing call's path";

  // A thrown value that is not a std::exception has no text, so the guard answers with the fixed
  // "unknown exception".
  EXPECT_EQ(guard.Run("/m", []() -> grpc::Status { throw 42; }).error_message(), "unknown exception");
}

// What a failing handler calls, by name in the stacks.
[[gnu::noinline]] grpc::Status DecodeOfferOrThrow() { throw std::invalid_argument("offer is not base64"); }
// at(3) on a two-element vector throws std::out_of_range from inside the library, so the stack
// must still reach back through this function.
[[gnu::noinline]] int TrackOfSSRCOrThrow(const std::vector<int>& tracks) { return tracks.at(3); }  // thrown in the C++ runtime
[[gnu::noinline]] int ComputeOnWorkerOrThrow() { throw std::runtime_error("worker failed"); }
[[gnu::noinline]] void EarlierCallFailed() { throw std::runtime_error("earlier call failed"); }
// Throws and catches within itself; run from a destructor, this adds a second throw while another
// exception is unwinding.
[[gnu::noinline]] void CloseQuietly() {
  try {
    throw std::runtime_error("already closed");
  } catch (const std::exception&) {
  }
}
// Its destructor calls CloseQuietly when the handler's exception unwinds the lambda that holds it.
struct ClosesOnUnwind {
  ~ClosesOnUnwind() { CloseQuietly(); }
};

TEST(PanicGuard, LoggedStackIsThatOfTheThrow) {
  struct Case {
    const char* name;
    std::function<grpc::Status()> handler;
    const char* names;     // the logged stack names this
    const char* notNamed;  // and never this
    // Defaults to doing nothing, so only cases that set it throw before the guarded call.
    std::function<void()> before = [] {};  // on the same thread, before the guarded call
  };
  const Case cases[] = {
      {"a function the handler calls throws", [] { return DecodeOfferOrThrow(); }, "DecodeOfferOrThrow", nullptr},
      {"the C++ runtime throws for a called function",
       [] { return grpc::Status(grpc::StatusCode::OK, std::to_string(TrackOfSSRCOrThrow({1, 2}))); },
       "TrackOfSSRCOrThrow", nullptr},
      // Thrown on another thread: that thread's note is not this one's, so the stack is the
      // catch site's, which still shows the handler's path.
      {"rethrown from another thread",
       [] {
         // get() rethrows the worker thread's exception here, on the guarded thread.
         auto result = std::async(std::launch::async, ComputeOnWorkerOrThrow);
         return grpc::Status(grpc::StatusCode::OK, std::to_string(result.get()));
       },
       "LoggedStackIsThatOfTheThrow", "ComputeOnWorkerOrThrow"},
      // Nor is the note of this thread's earlier throw of the same type.
      {"rethrown from another thread after a throw here",
       [] {
         auto result = std::async(std::launch::async, ComputeOnWorkerOrThrow);
         return grpc::Status(grpc::StatusCode::OK, std::to_string(result.get()));
       },
       "LoggedStackIsThatOfTheThrow", "EarlierCallFailed",
       [] {
         // An exception of the same type is thrown and caught on this thread before Run starts, so
         // the logged stack must not be that earlier throw's.
         try {
           EarlierCallFailed();
         } catch (const std::exception&) {
         }
       }},
      // Another exception thrown and caught while unwinding must not be taken for the first.
      {"a throw while unwinding",
       [] {
         // Destroyed while DecodeOfferOrThrow's exception unwinds, so CloseQuietly's throw happens
         // after the handler's own throw.
         ClosesOnUnwind closes;
         return DecodeOfferOrThrow();
       },
       "LoggedStackIsThatOfTheThrow", "CloseQuietly"},
  };
  // Each case gets its own log and counter, so the check for exactly one error message holds per
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testkit::CapturedLog log;
    prometheus::Family<prometheus::Counter> counter("panics", "help", {});
    auto guard = interceptor::GRPCServerPanicUnaryInterceptor(log.Log(), counter);
    // Runs before Run takes its throw mark.
    c.before();
    EXPECT_EQ(guard.Run("/proto.MixHall/ConnectSFUPC", c.handler).error_code(), grpc::StatusCode::INTERNAL);
    const auto errors = log.Messages("error");
    ASSERT_EQ(errors.size(), 1u);
    // Only the text from ", stack=" onward is searched, so the failure text before it cannot
    // satisfy or spoil the match.
    const std::size_t at = errors[0].find(", stack=");
    ASSERT_NE(at, std::string::npos) << errors[0];
    const std::string stack = errors[0].substr(at);
    EXPECT_THAT(stack, testing::HasSubstr(c.names));
    EXPECT_THAT(stack, testing::HasSubstr("\n\t")) << "frames with their source lines";
    if (c.notNamed) {
      EXPECT_THAT(stack, testing::Not(testing::HasSubstr(c.notNamed)));
    }
  }
}

// Nothing is thrown here, so the guard must return the handler's status as it is, code and message
// alike.
TEST(PanicGuard, OutcomesPassUnchanged) {
  prometheus::Family<prometheus::Counter> counter("panics", "help", {});
  auto guard = interceptor::GRPCServerPanicUnaryInterceptor(logger::Sugared(), counter);
  EXPECT_TRUE(guard.Run("/m", [] { return grpc::Status::OK; }).ok());
  const auto st = guard.Run("/m", [] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "event not exist"); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "event not exist");
}

}  // namespace
