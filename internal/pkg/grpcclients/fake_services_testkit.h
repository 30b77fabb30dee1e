// Test support: the four called services (records, events, key management, media controller)
// served by one gRPC server on a free loopback port. It records every call in arrival order,
// answers with plausible defaults, and fails, holds or answers differently on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "configs/config.h"
#include "kms/kms.grpc.pb.h"
#include "marlo_service/decl.grpc.pb.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"
#include "quillet/quillet.grpc.pb.h"

namespace grpcclients::testkit {

// Method paths of the calls the fakes serve.
namespace method {
inline constexpr std::string_view kRecordConvertTaskCreate = "/quillet.Quillet/RecordConvertTaskCreate";
inline constexpr std::string_view kRecordConvertTaskUpdateStatus = "/quillet.Quillet/RecordConvertTaskUpdateStatus";
inline constexpr std::string_view kRecordConvertTaskSetS3SourcePath = "/quillet.Quillet/RecordConvertTaskSetS3SourcePath";
inline constexpr std::string_view kRecordConvertTaskSetRecordEndAt = "/quillet.Quillet/RecordConvertTaskSetRecordEndAt";
inline constexpr std::string_view kRecordConvertTaskGetByID = "/quillet.Quillet/RecordConvertTaskGetByID";
inline constexpr std::string_view kRecordConvertTaskDelete = "/quillet.Quillet/RecordConvertTaskDelete";
inline constexpr std::string_view kRecordSpeechTaskCreate = "/quillet.Quillet/RecordSpeechTaskCreate";
inline constexpr std::string_view kRecordSpeechTaskUpdate = "/quillet.Quillet/RecordSpeechTaskUpdate";
inline constexpr std::string_view kGetByID = "/marlo.Events/GetByID";
inline constexpr std::string_view kGetRecordsMasterKey = "/kms.KmsService/GetRecordsMasterKey";
inline constexpr std::string_view kConnectAnotherMixhall = "/mediacontroller.mediacontroller/ConnectAnotherMixhall";
}  // namespace method

// The master keychain the key-management fake hands out unless told otherwise (AES-256).
inline constexpr char kDefaultMasterKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr char kDefaultMasterIVHex[] = "f0e0d0c0b0a090807060504030201000";
inline constexpr char kDefaultOrgID[] = "org-1";

struct RecordedCall {
  std::string Method;
  std::shared_ptr<const google::protobuf::Message> Request;
  std::shared_ptr<const google::protobuf::Message> Response;  // null until answered OK
  std::string ClientCommonName;  // of the client's certificate; empty without one
  bool Answered = false;
  grpc::StatusCode Code = grpc::StatusCode::OK;  // the answer, once Answered

  template <class T>
  const T& Req() const { return dynamic_cast<const T&>(*Request); }
  template <class T>
  const T& Resp() const { return dynamic_cast<const T&>(*Response); }
};

class FakeServices {
 public:
  struct Options {
    std::string Host = "127.0.0.1";
    std::shared_ptr<grpc::ServerCredentials> Credentials;  // plaintext when null
  };
  // Answers with its own status (the response is then dropped) or OK with resp filled.
  using Handler = std::function<grpc::Status(const google::protobuf::Message& req, google::protobuf::Message* resp)>;

  FakeServices() : FakeServices(Options{}) {}
  explicit FakeServices(Options opts);  // serving when it returns; throws when it cannot bind
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // "host:port" for a client's address list.
  std::string Address() const;
  int Port() const { return port_; }
  // Stops serving: held calls are released, later calls find no server.
  void Shutdown();

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsOf(std::string_view method) const;
  std::vector<std::string> Methods() const;
  // Requests of method, in arrival order.
  template <class Req>
  std::vector<Req> Requests(std::string_view method) const {
    std::vector<Req> out;
    for (const RecordedCall& c : CallsOf(method)) out.push_back(c.Req<Req>());
    return out;
  }
  // Waits until method (every method when empty) has at least n calls.
  bool WaitForCalls(std::size_t n, std::string_view method = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The next `times` calls of method answer status.
  void FailNext(std::string_view method, grpc::Status status, int times = 1);
  // Calls of method wait (unanswered) until Release, the client's cancellation or Shutdown.
  void Hold(std::string_view method);
  void Release(std::string_view method);
  // Replaces the default answer of method.
  void OnCall(std::string_view method, Handler handler);

  void SetMasterKey(std::string keyHex, std::string ivHex);
  void SetEvent(marlo::Event event);  // answered to every GetByID
  void SetAnswer(std::string answer);  // the media controller's answer

  // A convert task's states as the fake accepted them: its creation, then every update.
  std::vector<quillet::TaskStatus> ConvertTaskStatuses(const std::string& taskID) const;
  // A speech task's states as the fake accepted them: its creation, then every update.
  std::vector<quillet::TaskStatus> SpeechTaskStatuses(const std::string& taskID) const;

 private:
  class QuilletService;
  class EventsService;
  class KmsService;
  class MediaControllerService;

  // Records, holds, fails or answers one call; defaultAnswer runs under the lock.
  template <class Req, class Resp>
  grpc::Status Serve(grpc::ServerContext* ctx, std::string_view method, const Req& req, Resp* resp,
                     const std::function<void(const Req&, Resp*)>& defaultAnswer);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, std::vector<grpc::Status>, std::less<>> failures_;
  std::map<std::string, bool, std::less<>> held_;
  std::map<std::string, Handler, std::less<>> handlers_;
  bool shutdown_ = false;
  int convertSeq_ = 0;
  int speechSeq_ = 0;
  std::string keyHex_ = kDefaultMasterKeyHex;
  std::string ivHex_ = kDefaultMasterIVHex;
  std::unique_ptr<marlo::Event> event_;
  std::string answer_ = "answer";

  std::string host_;
  int port_ = 0;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
};

// A service address that accepts connections and never answers: a loopback listener whose
// connections the kernel completes and nobody reads. A client's channel to it stays connecting
// and its calls wait until their deadline or their cancellation.
class SilentService {
 public:
  SilentService();  // listening when it returns; throws when it cannot bind
  ~SilentService();
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Points the gateway and key-management settings of cfg at fake (plaintext) with settings that
// suit tests: 30 s deadlines, 3 attempts 1 ms apart, the default keepalive.
void UseFakes(configs::Config& cfg, const FakeServices& fake);

}  // namespace grpcclients::testkit
