/*
 * Checks that a Context governs the calls bound to it. A cancellation before or during a call ends
 * it with CANCELLED, and the deadline becomes the call's deadline. Cancel racing bindings that end
 * on other threads must not touch a freed ClientContext. Each call goes through CallKms, which
 * binds the context for exactly the call's lifetime.
 */
#include "tools/pkg/grpc/grpcclient/context.h"

#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "tools/pkg/grpc/grpcclient/client.h"

namespace grpcclient {
namespace {

using grpcclients::testkit::FakeServices;
namespace method = grpcclients::testkit::method;

grpc::Status CallKms(const Client<kms::KmsService>& client, const Context& ctx) {
  grpc::ClientContext call;
  // Declared after call, so it is destroyed first, while the ClientContext is still alive, as
  // Binding requires.
  const Context::Binding bound = ctx.Bind(call);
  kms::GetRecordsMasterKeyRequest req;
  kms::GetRecordsMasterKeyResponse resp;
  return client.Call(call, [&](kms::KmsService::Stub& s) { return s.GetRecordsMasterKey(&call, req, &resp); });
}

Client<kms::KmsService> ClientOf(const FakeServices& fake) {
  auto conn = NewConnectionWithContext(Context(), ConnectionConfig{{fake.Address()}, std::nullopt, {}});
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  return Client<kms::KmsService>(*conn);
}

TEST(Context, CancelledBeforeTheCallCancelsIt) {
  FakeServices fake;
  auto client = ClientOf(fake);
  Context ctx;
  ctx.Cancel();
  EXPECT_TRUE(ctx.IsCancelled());
  EXPECT_EQ(CallKms(client, ctx).error_code(), grpc::StatusCode::CANCELLED);
}

TEST(Context, CancelEndsACallUnderWay) {
  FakeServices fake;
  auto client = ClientOf(fake);
  // Hold keeps the call open on the server, so only Cancel can end it. WaitForCalls makes sure the
  // cancel lands while the call is under way, not before it starts.
  fake.Hold(method::kGetRecordsMasterKey);
  Context ctx;  // no deadline: only the cancellation can end the call
  auto call = std::async(std::launch::async, [&] { return CallKms(client, ctx); });
  ASSERT_TRUE(fake.WaitForCalls(1, method::kGetRecordsMasterKey));
  ctx.Cancel();
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(Context, DeadlineIsTheCallsDeadline) {
  FakeServices fake;
  auto client = ClientOf(fake);
  fake.Hold(method::kGetRecordsMasterKey);
  // The 50 ms deadline expires while the server holds the call, and a deadline already in the past
  // fails the same way. After Release, a context without a deadline succeeds, which shows the fake
  // itself answers.
  auto ctx = Context::WithTimeout(std::chrono::milliseconds(50));
  EXPECT_EQ(CallKms(client, *ctx).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(CallKms(client, Context(Context::Clock::now() - std::chrono::seconds(1))).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  fake.Release(method::kGetRecordsMasterKey);
  EXPECT_TRUE(CallKms(client, Context()).ok());
}

// Cancel walks the bound calls while their bindings end on other threads; a cancel that
// reached a ClientContext after its binding ended would touch freed memory.
TEST(Context, CancelRacingTheEndOfCallsSanitizerOnly) {
  // Each of 200 rounds has two threads binding and ending 20 calls each while the main thread
  // cancels. The latch starts all three together, and a failure shows only under a sanitizer.
  for (int round = 0; round < 200; ++round) {
    Context ctx;
    std::latch start(3);
    auto bindAndEnd = [&] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        auto call = std::make_unique<grpc::ClientContext>();
        { const Context::Binding bound = ctx.Bind(*call); }
        call.reset();
      }
    };
    std::thread a(bindAndEnd), b(bindAndEnd);
    start.arrive_and_wait();
    ctx.Cancel();
    a.join();
    b.join();
    EXPECT_TRUE(ctx.IsCancelled());
  }
}

}  // namespace
}  // namespace grpcclient
