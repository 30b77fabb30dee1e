/*
 * Tests the connection factory against in-process fake servers: how the target and balancing
 * policy follow the address count, which inputs the framework or the context refuse, the keepalive
 * channel arguments, round-robin spreading and skipping of a dead address, Close, and TLS
 * credentials built from certificate files issued by throwaway CAs. Connect makes a connection, a
 * Client wraps it, and Call issues one KMS call through it. The fakes record the calls they
 * served, so the tests count or inspect those records to see which server was reached and which
 * client certificate it saw.
 */
#include "tools/pkg/grpc/grpcclient/connection.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "tools/pkg/grpc/grpcclient/cert_testkit.h"
#include "tools/pkg/grpc/grpcclient/client.h"

namespace grpcclient {
namespace {

using grpcclients::testkit::FakeServices;
using testkit::CertFiles;
using testkit::TestCA;
namespace method = grpcclients::testkit::method;

// Makes a connection with no extra options. A failure is reported as a test failure with its error
// text and yields null, so callers must ASSERT on the pointer before using it.
std::shared_ptr<ClientConn> Connect(std::vector<std::string> addrs, std::optional<TLSConfig> tls = std::nullopt) {
  auto conn = NewConnectionWithContext(Context(), ConnectionConfig{std::move(addrs), std::move(tls), {}});
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  return conn.ok() ? *conn : nullptr;
}

// Issues one unary call whose deadline is timeout from now, so a test that expects a refused
// handshake ends within that bound instead of hanging. The status is whatever Client::Call
// returns.
grpc::Status Call(const Client<kms::KmsService>& client, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  kms::GetRecordsMasterKeyRequest req;
  kms::GetRecordsMasterKeyResponse resp;
  return client.Call(ctx, [&](kms::KmsService::Stub& s) { return s.GetRecordsMasterKey(&ctx, req, &resp); });
}

TEST(NewConnection, TargetAndBalancingFollowTheAddressCount) {
  struct Case {
    std::vector<std::string> addrs;
    const char* target;
    bool roundRobin;
  } cases[] = {
      {{"127.0.0.1:1"}, "127.0.0.1:1", false},
      {{"a:1", "b:2"}, "multi:///a:1,b:2", true},
      {{"ipv4:127.0.0.1:1", "dns:///localhost:2", "c:3"}, "multi:///ipv4:127.0.0.1:1,dns:///localhost:2,c:3", true},
      {{}, "multi:///", true},
  };
  for (const Case& c : cases) {
    auto conn = Connect(c.addrs);  // nothing listens: the connection is still made
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Target(), c.target);
    EXPECT_EQ(conn->ServiceConfig(), c.roundRobin ? kRoundRobinServiceConfig : "");
    EXPECT_EQ(conn->Channels().size(), c.addrs.size());
  }
}

// For a target the framework refuses, its own error text comes back unchanged. A context cancelled
// beforehand, or one whose deadline passed a second ago, is refused with the standard context
// texts.
TEST(NewConnection, RefusalsOfTheFrameworkAndOfTheContext) {
  auto bad = NewConnectionWithContext(Context(), ConnectionConfig{{"ipv4:not-an-address"}, std::nullopt, {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "the target uri is not valid: ipv4:not-an-address");

  Context cancelled;
  cancelled.Cancel();
  auto c = NewConnectionWithContext(cancelled, ConnectionConfig{{"127.0.0.1:1"}, std::nullopt, {}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "context canceled");
  auto d = NewConnectionWithContext(Context(Context::Clock::now() - std::chrono::seconds(1)),
                                    ConnectionConfig{{"127.0.0.1:1"}, std::nullopt, {}});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "context deadline exceeded");
}

// With no address the connection is still made but holds no channel. A call therefore fails with
// UNAVAILABLE, and the aggregate state reads as failing, TRANSIENT_FAILURE.
TEST(NewConnection, EmptyAddressListFailsItsCallsNotItsCreation) {
  Client<kms::KmsService> client(Connect({}));
  const grpc::Status st = Call(client);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(client.Connection()->GetConnectionState(), GRPC_CHANNEL_TRANSIENT_FAILURE);
}

// Reads an integer channel argument by walking the C-level argument list. -1 means absent, and no
// expected value in the keepalive cases equals it.
int IntArg(const grpc::ChannelArguments& args, const char* key) {
  const grpc_channel_args c = args.c_channel_args();
  for (std::size_t i = 0; i < c.num_args; ++i) {
    if (std::string(c.args[i].key) == key) return c.args[i].value.integer;
  }
  return -1;
}

// Worked cases: 5 s is raised to the 10 s minimum (10000 ms), a timeout of 0 or -1 s becomes the
// 20 s default, and 20 s and 30 s pass through. Every case also expects 0 for the limit on pings
// without data, which lets pings continue without limit.
TEST(Keepalive, IntervalIsRaisedToTheFrameworkMinimumAndPingsNeverStop) {
  struct Case {
    int timeSec, timeoutSec;
    bool permit;
    int wantTimeMs, wantTimeoutMs;
  } cases[] = {
      {20, 10, true, 20000, 10000},
      {5, 10, false, 10000, 10000},
      {0, 0, true, 10000, 20000},
      {30, -1, true, 30000, 20000},
  };
  for (const Case& c : cases) {
    grpc::ChannelArguments args;
    // The option is applied to a fresh argument set, so only what this one option writes is read
    // back.
    WithKeepaliveParams({std::chrono::seconds(c.timeSec), std::chrono::seconds(c.timeoutSec), c.permit})(args);
    EXPECT_EQ(IntArg(args, GRPC_ARG_KEEPALIVE_TIME_MS), c.wantTimeMs) << c.timeSec;
    EXPECT_EQ(IntArg(args, GRPC_ARG_KEEPALIVE_TIMEOUT_MS), c.wantTimeoutMs) << c.timeoutSec;
    EXPECT_EQ(IntArg(args, GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), c.permit ? 1 : 0);
    EXPECT_EQ(IntArg(args, GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA), 0);
  }
}

// Calls until every server has seen one (bounded); then the calls alternate.
TEST(RoundRobin, CallsAreSpreadOverEveryAddress) {
  // The first loop runs until each fake has served at least one call, because Pick prefers a ready
  // channel over one still connecting. Until both channels are ready, calls can pile onto one
  // server, so strict alternation can only be counted afterwards.
  FakeServices a, b;
  Client<kms::KmsService> client(Connect({a.Address(), b.Address()}));
  for (int i = 0; i < 200 && (a.Calls().empty() || b.Calls().empty()); ++i) ASSERT_TRUE(Call(client).ok());
  ASSERT_FALSE(a.Calls().empty());
  ASSERT_FALSE(b.Calls().empty());
  // These baselines are taken once both channels are ready. Ten more calls then split 5 and 5
  // under round-robin over two ready channels.
  const std::size_t a0 = a.Calls().size(), b0 = b.Calls().size();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Call(client).ok());
  EXPECT_EQ(a.Calls().size() - a0, 5u);
  EXPECT_EQ(b.Calls().size() - b0, 5u);
}

// gone is shut down before the connection is made, so its channel can only fail. Pick skips it,
// and all ten calls land on live.
TEST(RoundRobin, AnAddressThatIsDownIsSkipped) {
  FakeServices live;
  FakeServices gone;
  gone.Shutdown();  // its port is closed now
  auto conn = Connect({gone.Address(), live.Address()});
  // Wait (bounded, by the framework's own state notifications) until the dead one failed.
  auto dead = conn->Channels()[0];
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(30);
  // GetState(true) also asks the channel to start connecting. Each WaitForStateChange blocks until
  // the state moves or the 30 s bound passes, and a false return fails the test instead of looping
  // forever.
  for (auto s = dead->GetState(true); s != GRPC_CHANNEL_TRANSIENT_FAILURE; s = dead->GetState(true)) {
    ASSERT_TRUE(dead->WaitForStateChange(s, until));
  }
  Client<kms::KmsService> client(conn);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Call(client).ok()) << i;
  EXPECT_EQ(live.Calls().size(), 10u);
}

// After one successful call the single channel is READY. Close then makes the next call fail with
// CANCELLED and the aggregate state read SHUTDOWN.
TEST(ClientConn, CloseFailsLaterCalls) {
  FakeServices fake;
  Client<kms::KmsService> client(Connect({fake.Address()}));
  ASSERT_TRUE(Call(client).ok());
  EXPECT_EQ(client.Connection()->GetConnectionState(), GRPC_CHANNEL_READY);
  client.Connection()->Close();
  EXPECT_EQ(Call(client).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(client.Connection()->GetConnectionState(), GRPC_CHANNEL_SHUTDOWN);
}

// The fixture holds a temporary directory, two independent CAs and a client certificate issued by
// the first. Members are built in declaration order, so dir_ exists before the CAs write their
// files into it.
class TLS : public ::testing::Test {
 protected:
  TLS()
      : dir_("grpcclient-tls"),
        ca_(dir_.Path(), "test-ca"),
        other_(dir_.Path(), "other-ca"),
        client_(ca_.Issue("client", "mixhall-client", {}, {})) {}

  // TLSConfig fields in order: TLS on, the fixture's client certificate and key, the given CA file
  // as the only roots, and skipVerify as InsecureSkipVerify.
  TLSConfig ClientTLS(const std::filesystem::path& caFile, bool skipVerify = false) const {
    return TLSConfig{true, client_.Cert.string(), client_.Key.string(), caFile.string(), skipVerify};
  }
  // A server whose certificate names dns and ips, signed by ca, that wants the client's
  // certificate from the test CA.
  std::unique_ptr<FakeServices> Server(const TestCA& ca, const std::string& stem, std::vector<std::string> dns,
                                       std::vector<std::string> ips) const {
    const CertFiles cert = ca.Issue(stem, stem, dns, ips);
    // ca only signs the server certificate. The fake always checks client certificates against
    // ca_, the test CA.
    return std::make_unique<FakeServices>(FakeServices::Options{"127.0.0.1", testkit::ServerTLS(cert, ca_.CertFile())});
  }

  tools::testkit::ScopedTempDir dir_;
  TestCA ca_;
  TestCA other_;
  CertFiles client_;
};

TEST_F(TLS, MutualTLSPresentsTheClientCertificate) {
  auto server = Server(ca_, "server", {"localhost"}, {"127.0.0.1"});
  Client<kms::KmsService> client(Connect({server->Address()}, ClientTLS(ca_.CertFile())));
  ASSERT_TRUE(Call(client).ok());
  EXPECT_EQ(server->Calls().at(0).ClientCommonName, "mixhall-client");
}

// The certificate is signed by the other CA, so the chain check fails in the handshake. The call
// ends UNAVAILABLE within its 10 s deadline, and the server records no call.
TEST_F(TLS, AServerOfAnotherCAIsRefused) {
  auto server = Server(other_, "stranger", {"localhost"}, {"127.0.0.1"});
  Client<kms::KmsService> client(Connect({server->Address()}, ClientTLS(ca_.CertFile())));
  EXPECT_EQ(Call(client, std::chrono::seconds(10)).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(server->Calls().empty());
}

TEST_F(TLS, AServerCertificateForAnotherHostIsRefused) {
  auto server = Server(ca_, "elsewhere", {"elsewhere.test"}, {});
  Client<kms::KmsService> client(Connect({server->Address()}, ClientTLS(ca_.CertFile())));
  EXPECT_EQ(Call(client, std::chrono::seconds(10)).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(server->Calls().empty());
}

// Both checks would fail here, since the certificate has another CA and another host. With
// InsecureSkipVerify the call still succeeds, and the client certificate is still presented.
TEST_F(TLS, InsecureSkipVerifyAcceptsAnyServerAndStillPresentsTheClient) {
  auto server = Server(other_, "stranger", {"elsewhere.test"}, {});
  Client<kms::KmsService> client(Connect({server->Address()}, ClientTLS(ca_.CertFile(), true)));
  ASSERT_TRUE(Call(client).ok());
  EXPECT_EQ(server->Calls().at(0).ClientCommonName, "mixhall-client");
}

// Each address is checked against its own host: one server is known only by its DNS name,
// the other only by its IP address.
TEST_F(TLS, SeveralAddressesAreEachCheckedAgainstTheirOwnHost) {
  auto byName = Server(ca_, "by-name", {"localhost"}, {});
  auto byIP = Server(ca_, "by-ip", {}, {"127.0.0.1"});
  // The first address is dialled by name, so its channel checks the certificate against localhost.
  // The second is dialled by IP, so it checks against 127.0.0.1. The bounded loop runs until both
  // fakes have served a call.
  Client<kms::KmsService> client(
      Connect({"localhost:" + std::to_string(byName->Port()), byIP->Address()}, ClientTLS(ca_.CertFile())));
  for (int i = 0; i < 200 && (byName->Calls().empty() || byIP->Calls().empty()); ++i) {
    ASSERT_TRUE(Call(client).ok()) << i;
  }
  EXPECT_FALSE(byName->Calls().empty());
  EXPECT_FALSE(byIP->Calls().empty());

  // Swapped names fail: the check really is per host.
  Client<kms::KmsService> wrong(Connect({byName->Address()}, ClientTLS(ca_.CertFile())));
  EXPECT_EQ(Call(wrong, std::chrono::seconds(10)).error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Each case maps one bad input to its exact error text, which shows the wrapping order: make tls
// creds, then load cert and key file or read CA cert, then the file-level cause. The first case
// passes only missing paths, which succeeds because no file is opened while TLS is off.
TEST_F(TLS, CredentialFailuresSayWhichFile) {
  const auto garbage = dir_ / "garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const auto mixed = dir_ / "mixed.pem";
  // The first block is one the case expects not to parse, followed by the test CA's certificate.
  // The bad block is skipped and the valid one becomes the root, so creation succeeds.
  std::ofstream(mixed) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"
                       << testkit::ReadText(ca_.CertFile());
  // This key comes from another CA's client: it parses but does not match the fixture's
  // certificate.
  const CertFiles otherClient = other_.Issue("other-client", "x", {}, {});
  const std::string missing = (dir_ / "missing.pem").string();
  struct Case {
    const char* name;
    TLSConfig tls;
    std::string want;  // empty: made
  } cases[] = {
      {"tls off reads nothing", TLSConfig{false, missing, missing, missing, false}, ""},
      {"missing cert", TLSConfig{true, missing, client_.Key, ca_.CertFile(), false},
       "make tls creds: load cert and key file: open " + missing + ": No such file or directory"},
      {"missing key", TLSConfig{true, client_.Cert, missing, ca_.CertFile(), false},
       "make tls creds: load cert and key file: open " + missing + ": No such file or directory"},
      {"cert is no certificate", TLSConfig{true, garbage, client_.Key, ca_.CertFile(), false},
       "make tls creds: load cert and key file: no certificate found in the certificate file"},
      {"key is no key", TLSConfig{true, client_.Cert, garbage, ca_.CertFile(), false},
       "make tls creds: load cert and key file: no private key found in the key file"},
      {"key of another cert", TLSConfig{true, client_.Cert, otherClient.Key, ca_.CertFile(), false},
       "make tls creds: load cert and key file: private key does not match public key"},
      {"missing CA", TLSConfig{true, client_.Cert, client_.Key, missing, false},
       "make tls creds: read CA cert: open " + missing + ": No such file or directory"},
      {"CA file without certificate", TLSConfig{true, client_.Cert, client_.Key, garbage, false}, "make tls creds: add CA's cert"},
      {"skip verify still needs the CA", TLSConfig{true, client_.Cert, client_.Key, garbage, true},
       "make tls creds: add CA's cert"},
      {"a bad block beside a good one", TLSConfig{true, client_.Cert, client_.Key, mixed, false}, ""},
  };
  for (const Case& c : cases) {
    auto conn = NewConnectionWithContext(Context(), ConnectionConfig{{"127.0.0.1:1"}, c.tls, {}});
    if (c.want.empty()) {
      EXPECT_TRUE(conn.ok()) << c.name << ": " << conn.error().Text();
    } else {
      ASSERT_FALSE(conn.ok()) << c.name;
      EXPECT_EQ(conn.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace grpcclient
