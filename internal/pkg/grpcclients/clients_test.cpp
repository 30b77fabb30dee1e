/*
 * Tests the four client constructors and their calls against FakeServices, a gRPC server on
 * loopback. Each test builds a configuration that points at a fake or at bare addresses,
 * constructs a client, makes calls, then checks the requests the fake recorded and the errors
 * returned. Errors are compared by their full text, so any change to a wrap prefix such as "create
 * grpc connection" or "make grpc call" must be made here too. Hold, FailNext and contexts drive
 * the cancellation and failure paths.
 */
#include <future>

#include <gtest/gtest.h>

#include "internal/pkg/grpcclients/event_service.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "internal/pkg/grpcclients/kms.h"
#include "internal/pkg/grpcclients/media_controller.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "tools/pkg/grpc/grpcclient/cert_testkit.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace grpcclients {
namespace {

using testkit::FakeServices;
namespace method = testkit::method;
using namespace std::chrono_literals;

// Gateway and key-management settings pointing at fake, with the test timeouts, retries and
// keepalive that UseFakes sets.
configs::Config ConfigFor(const FakeServices& fake) {
  configs::Config c;
  testkit::UseFakes(c, fake);
  return c;
}

configs::Config ConfigForAddresses(std::vector<std::string> addrs) {
  configs::Config c;
  c.GRPC.DefaultTimeoutSec = 30;
  c.GRPC.DefaultCallRetryCount = 3;
  c.GRPC.BackoffTimeMs = 1;
  c.GRPC.KeepAlive = {20, 10, true};
  c.Gateway.Addresses = addrs;
  c.KMS.Addresses = addrs;
  return c;
}

// A single gateway address becomes the channel target as it is, with no service config. The second
// part shows that an empty list is not a construction error.
TEST(Constructors, TargetsFromTheAddressLists) {
  configs::Config c = ConfigForAddresses({"127.0.0.1:1"});
  c.KMS.Addresses = {"127.0.0.1:2", "127.0.0.1:3"};
  auto q = NewQuilletClient(c);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ((*q)->Connection().Target(), "127.0.0.1:1");
  EXPECT_EQ((*q)->Connection().ServiceConfig(), "");
  auto mc = NewMediaControllerGrpcClient(c);
  ASSERT_TRUE(mc.ok());
  auto ev = NewEventServiceClient(c);
  ASSERT_TRUE(ev.ok());
  auto k = NewKmsClient(c);
  ASSERT_TRUE(k.ok());

  c.Gateway.Addresses = {};
  auto empty = NewQuilletClient(c);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->Connection().Target(), "multi:///");
  auto id = (*empty)->RecordSpeechTaskCreate("t", std::chrono::system_clock::now());
  EXPECT_EQ(grpcclient::StatusCodeOf(id.error()), grpc::StatusCode::UNAVAILABLE);
}

TEST(Constructors, ConnectionErrorsAreWrapped) {
  tools::testkit::ScopedTempDir dir("grpcclients");
  const std::string missing = (dir / "missing.pem").string();
  configs::Config c = ConfigForAddresses({"127.0.0.1:1"});
  c.Gateway.UseTLS = true;
  c.Gateway.ClientCert = missing;
  c.Gateway.ClientKey = missing;
  c.Gateway.CACert = missing;
  // KMS copies the Gateway settings, so the key-management constructor reads the same missing
  // files and fails with the same text as the other three.
  c.KMS = c.Gateway;
  const std::string want =
      "create grpc connection: make tls creds: load cert and key file: open " + missing + ": No such file or directory";
  EXPECT_EQ(NewQuilletClient(c).error().Text(), want);
  EXPECT_EQ(NewMediaControllerGrpcClient(c).error().Text(), want);
  EXPECT_EQ(NewEventServiceClient(c).error().Text(), want);
  EXPECT_EQ(NewKmsClient(c).error().Text(), want);

  // Without TLS the certificate paths are never opened, so the error comes from parsing the target
  // instead.
  c.Gateway.Addresses = {"ipv4:nowhere"};
  c.Gateway.UseTLS = false;  // the paths are not read then
  EXPECT_EQ(NewQuilletClient(c).error().Text(), "create grpc connection: the target uri is not valid: ipv4:nowhere");
}

TEST(EventService, SendsTheIDAndGivesTheEventOrTheCallsError) {
  FakeServices fake;
  auto ev = NewEventServiceClient(ConfigFor(fake));
  ASSERT_TRUE(ev.ok());
  auto e = (*ev)->GetByID("ev-7");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->orgid(), testkit::kDefaultOrgID);
  // The event ID travels as a protobuf StringValue.
  EXPECT_EQ(fake.Requests<google::protobuf::StringValue>(method::kGetByID).at(0).value(), "ev-7");

  fake.FailNext(method::kGetByID, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such event"));
  e = (*ev)->GetByID("ev-8");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "rpc error: code = NotFound desc = no such event");
  // DefaultCallRetryCount is 3, yet two recorded calls for two GetByID invocations show the
  // NOT_FOUND call was not retried.
  EXPECT_EQ(fake.Calls().size(), 2u);  // one attempt only
}

TEST(Kms, GivesTheKeychainOrSaysWhatFailed) {
  FakeServices fake;
  auto k = NewKmsClient(ConfigFor(fake));
  ASSERT_TRUE(k.ok());
  auto keys = (*k)->GetRecordsMasterKey("org-3");
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(keys->KeyHexString(), testkit::kDefaultMasterKeyHex);
  EXPECT_EQ(keys->InitVectorHexString(), testkit::kDefaultMasterIVHex);
  EXPECT_EQ(fake.Requests<kms::GetRecordsMasterKeyRequest>(method::kGetRecordsMasterKey).at(0).organizationid(), "org-3");

  // Each case corrupts the key or the init vector. The error names which half failed and where,
  // for example the 'x' at offset 1 in "0x".
  struct Case {
    const char* key;
    const char* iv;
    const char* want;
  } cases[] = {
      {"zz0011", "00", "parse keychain: decode key: invalid hexadecimal character at offset 0"},
      {"001", "00", "parse keychain: decode key: odd length hexadecimal text: 3 characters"},
      {"0011", "0x", "parse keychain: decode init vector: invalid hexadecimal character at offset 1"},
  };
  for (const Case& c : cases) {
    fake.SetMasterKey(c.key, c.iv);
    keys = (*k)->GetRecordsMasterKey("org-3");
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().Text(), c.want);
  }
  fake.SetMasterKey("", "");
  keys = (*k)->GetRecordsMasterKey("org-3");
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->Key.empty() && keys->InitVector.empty());

  // Key-management errors carry the "make grpc call" prefix, unlike the event client's bare error.
  // StatusCodeOf still recovers the gRPC code through the wrap.
  fake.FailNext(method::kGetRecordsMasterKey, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  keys = (*k)->GetRecordsMasterKey("org-3");
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Text(), "make grpc call: rpc error: code = PermissionDenied desc = not yours");
  EXPECT_EQ(grpcclient::StatusCodeOf(keys.error()), grpc::StatusCode::PERMISSION_DENIED);
}

TEST(MediaController, RelaysTheOfferAndGivesTheAnswer) {
  FakeServices fake;
  fake.SetAnswer("peer answer");
  auto mc = NewMediaControllerGrpcClient(ConfigFor(fake));
  ASSERT_TRUE(mc.ok());
  auto answer = (*mc)->ConnectAnotherMixhall(grpcclient::Context(), "ev-1", "hub-b", "hub-a", "offer-text");
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(*answer, "peer answer");
  const auto req = fake.Requests<proto::ConnectAnotherMixhallReq>(method::kConnectAnotherMixhall).at(0);
  EXPECT_EQ(req.eventid(), "ev-1");
  EXPECT_EQ(req.tomixhallid(), "hub-b");
  EXPECT_EQ(req.frommixhallid(), "hub-a");
  EXPECT_EQ(req.offer(), "offer-text");
  // The call passes no ICE servers and no proxy, so the request carries none.
  EXPECT_EQ(req.iceserversforanswerer_size(), 0);
  EXPECT_FALSE(req.has_proxyinfo());

  // An empty answer comes back as a successful empty string, not as an error.
  fake.SetAnswer("");
  answer = (*mc)->ConnectAnotherMixhall(grpcclient::Context(), "ev-1", "hub-b", "hub-a", "offer-text");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "");
  EXPECT_EQ((*mc)->GetConnectionState(), GRPC_CHANNEL_READY);
}

// The wrapper adds no deadline: only the caller's cancellation ends a call that hangs.
TEST(MediaController, StopsWithTheCallersContext) {
  FakeServices fake;
  auto mc = NewMediaControllerGrpcClient(ConfigFor(fake));
  ASSERT_TRUE(mc.ok());
  // The fake records the call but does not answer it until Release, a cancellation or Shutdown, so
  // only the client side can end it.
  fake.Hold(method::kConnectAnotherMixhall);
  grpcclient::Context ctx;
  auto call = std::async(std::launch::async, [&] { return (*mc)->ConnectAnotherMixhall(ctx, "e", "b", "a", "o"); });
  // Cancelling before the fake has seen the call would test cancellation before sending instead of
  // an in-flight call.
  ASSERT_TRUE(fake.WaitForCalls(1, method::kConnectAnotherMixhall));
  ctx.Cancel();
  auto answer = call.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(grpcclient::StatusCodeOf(answer.error()), grpc::StatusCode::CANCELLED) << answer.error().Text();

  // The method is still held, so the 50 ms deadline is what ends this call.
  auto timed = (*mc)->ConnectAnotherMixhall(*grpcclient::Context::WithTimeout(50ms), "e", "b", "a", "o");
  EXPECT_EQ(grpcclient::StatusCodeOf(timed.error()), grpc::StatusCode::DEADLINE_EXCEEDED);

  // The offering hub's stop ends it too, under a caller's context that would wait on; a stop
  // cancelled before the call ends it at once.
  grpcclient::Context stop;
  // Earlier held calls are recorded too, so the wait counts from the calls already there.
  const std::size_t before = fake.CallsOf(method::kConnectAnotherMixhall).size();
  auto stopped = std::async(std::launch::async, [&] {
    // The extra stop context is the offering hub's. Cancelling it ends the call even though the
    // caller's own context allows 60 s.
    return (*mc)->ConnectAnotherMixhall(*grpcclient::Context::WithTimeout(60s), "e", "b", "a", "o", &stop);
  });
  ASSERT_TRUE(fake.WaitForCalls(before + 1, method::kConnectAnotherMixhall));
  stop.Cancel();
  answer = stopped.get();
  EXPECT_EQ(grpcclient::StatusCodeOf(answer.error()), grpc::StatusCode::CANCELLED) << answer.error().Text();
  // A stop context that is already cancelled fails the next call at once with CANCELLED, despite
  // the 60 s caller deadline.
  auto late = (*mc)->ConnectAnotherMixhall(*grpcclient::Context::WithTimeout(60s), "e", "b", "a", "o", &stop);
  EXPECT_EQ(grpcclient::StatusCodeOf(late.error()), grpc::StatusCode::CANCELLED) << late.error().Text();

  (*mc)->Close();
  // Releasing after Close lets any held server handlers finish. The call that follows is not
  // waiting on the hold: the closed channel itself makes it fail with CANCELLED.
  fake.Release(method::kConnectAnotherMixhall);
  auto closed = (*mc)->ConnectAnotherMixhall(grpcclient::Context(), "e", "b", "a", "o");
  EXPECT_EQ(grpcclient::StatusCodeOf(closed.error()), grpc::StatusCode::CANCELLED);
  EXPECT_EQ((*mc)->GetConnectionState(), GRPC_CHANNEL_SHUTDOWN);
}

// The key-management settings are its own: mutual TLS there, plaintext to the gateway.
TEST(Kms, UsesItsOwnTLSSettings) {
  tools::testkit::ScopedTempDir dir("grpcclients-tls");
  grpcclient::testkit::TestCA ca(dir.Path(), "kms-ca");
  const auto server = ca.Issue("kms", "kms", {"localhost"}, {"127.0.0.1"});
  const auto client = ca.Issue("client", "mixhall", {}, {});
  // One fake requires TLS with the CA's client certificates. The other, which serves the gateway,
  // is plaintext.
  FakeServices secure(FakeServices::Options{"127.0.0.1", grpcclient::testkit::ServerTLS(server, ca.CertFile())});
  FakeServices plain;
  configs::Config c = ConfigFor(plain);
  c.KMS.Addresses = {secure.Address()};
  c.KMS.UseTLS = true;
  c.KMS.ClientCert = client.Cert.string();
  c.KMS.ClientKey = client.Key.string();
  c.KMS.CACert = ca.CertFile().string();
  auto k = NewKmsClient(c);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  ASSERT_TRUE((*k)->GetRecordsMasterKey("org").ok());
  // The server saw the client's certificate name, so the key-management client presented its own
  // certificate.
  EXPECT_EQ(secure.Calls().at(0).ClientCommonName, "mixhall");
  auto ev = NewEventServiceClient(c);
  ASSERT_TRUE(ev.ok());
  ASSERT_TRUE((*ev)->GetByID("e").ok());
  // The event client still reaches the plaintext gateway fake, so the KMS TLS settings did not
  // leak into the gateway connection.
  EXPECT_EQ(plain.Calls().size(), 1u);
}

}  // namespace
}  // namespace grpcclients
