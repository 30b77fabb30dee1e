// Calls go over an in-process channel: the generated clients must send each call under its
// contracted path, and the generated server must route each path to the operation of that name.
#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kms/kms.grpc.pb.h"
#include "marlo_service/decl.grpc.pb.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "proto/method_paths_test.h"
#include "quillet/quillet.grpc.pb.h"

namespace {

using google::protobuf::Empty;
using google::protobuf::StringValue;

// Generous: calls are slow under sanitizers on a loaded machine.
constexpr auto kCallTimeout = std::chrono::seconds(30);

// Each call gets its own deadline, 30 seconds after it starts; set_deadline takes a system_clock
// time point.
std::chrono::system_clock::time_point Deadline() { return std::chrono::system_clock::now() + kCallTimeout; }

// Answers every path with an empty message, which decodes as any proto3 response, and
// records the paths it saw.
class PathRecorder : public grpc::CallbackGenericService {
 public:
  // gRPC calls this once for each incoming call that reaches the generic service, and
  // ctx->method() is the full path the client sent. The returned reactor deletes itself in OnDone,
  // so gRPC's callbacks decide when it goes away.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(ctx->method());
    }
    return new Reactor();
  }

  // Swaps the list out under the lock, so each check sees only the paths recorded since the last
  // Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    // response_ wraps one empty slice. The read starts at once because a reactor does nothing
    // until a read or write is started.
    Reactor() : response_(&empty_, 1) { StartRead(&request_); }
    // ok is false when the stream ends without a request message; the call then finishes with
    // INTERNAL instead of a reply.
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      // Writes the empty reply and closes with OK in one step; an empty proto3 message parses as
      // any response type, so every generated stub accepts it.
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // OnDone is the call's last callback, after which nothing touches the reactor again.
    void OnDone() override { delete this; }

   private:
    grpc::Slice empty_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };

  // Guards paths_, since CreateReactor runs on gRPC's threads while Take runs on the test thread.
  std::mutex mu_;
  std::vector<std::string> paths_;
};

using StubCall = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)>;

// Expands to a captureless lambda that builds a fresh stub on the given channel and makes the
// blocking unary call with a default request; resp exists only so the call has somewhere to write.
// A method name or type that does not match the generated code fails to compile.
#define STUB_CALL(Service, Method, Req, Resp)                                       \
  [](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {         \
    Req req;                                                                        \
    Resp resp;                                                                      \
    return Service::NewStub(ch)->Method(ctx, req, &resp);                           \
  }

// The path is written out here, not taken from the stub, so a stub that sends under another path
// shows as a mismatch.
struct StubCase {
  std::string path;
  StubCall call;
};

// Lists one call per contracted method in the order of kServices and its arrays, since the test
// compares the paths in order. Opening proto lets MixHall types go unqualified, and the
// mediacontroller call uses those same types.
std::vector<StubCase> StubCases() {
  using namespace proto;
  return {
      {"/proto.MixHall/LaunchEvent", STUB_CALL(MixHall, LaunchEvent, LaunchReq, LaunchResp)},
      {"/proto.MixHall/AttachSpeaker", STUB_CALL(MixHall, AttachSpeaker, AttachSpeakerReq, AttachSpeakerResp)},
      {"/proto.MixHall/DetachSpeaker", STUB_CALL(MixHall, DetachSpeaker, DetachSpeakerReq, DetachSpeakerResp)},
      {"/proto.MixHall/SetEventLiveState",
       STUB_CALL(MixHall, SetEventLiveState, SetEventLiveStateReq, SetEventLiveStateResp)},
      {"/proto.MixHall/TerminateEvent", STUB_CALL(MixHall, TerminateEvent, TerminateEventReq, TerminateEventResp)},
      {"/proto.MixHall/GetActiveVoiceDetect",
       STUB_CALL(MixHall, GetActiveVoiceDetect, GetActiveVoiceDetectReq, GetActiveVoiceDetectResp)},
      {"/proto.MixHall/SetMicState", STUB_CALL(MixHall, SetMicState, SetMicStateReq, SetMicStateResp)},
      {"/proto.MixHall/SetNoiseSuppressionState",
       STUB_CALL(MixHall, SetNoiseSuppressionState, SetNoiseSuppressionStateReq, SetNoiseSuppressionStateResp)},
      {"/proto.MixHall/HealthCheckMixhall", STUB_CALL(MixHall, HealthCheckMixhall, HealthCheckReq, HealthCheckResp)},
      {"/proto.MixHall/AddTrack", STUB_CALL(MixHall, AddTrack, AddTrackReq, AddTrackResp)},
      {"/proto.MixHall/DeleteAllSpeakersFromSFU",
       STUB_CALL(MixHall, DeleteAllSpeakersFromSFU, DeleteAllSpeakersFromSFUReq, DeleteAllSpeakersFromSFUResp)},
      {"/proto.MixHall/ConnectSFUPC", STUB_CALL(MixHall, ConnectSFUPC, ConnectSFUPCReq, ConnectSFUPCResp)},
      {"/proto.MixHall/ConnectSFUDirect",
       STUB_CALL(MixHall, ConnectSFUDirect, ConnectSFUDirectReq, ConnectSFUDirectResp)},
      {"/proto.MixHall/RequestConnectAnotherMixhalls",
       STUB_CALL(MixHall, RequestConnectAnotherMixhalls, RequestConnectAnotherMixhallsReq,
                 RequestConnectAnotherMixhallsResp)},
      {"/proto.MixHall/ConnectAnotherMixhall",
       STUB_CALL(MixHall, ConnectAnotherMixhall, ConnectAnotherMixhallReq, ConnectAnotherMixhallResp)},
      {"/proto.MixHall/StartRecordAudioToFile",
       STUB_CALL(MixHall, StartRecordAudioToFile, StartRecordAudioToFileRequest, Empty)},
      {"/proto.MixHall/StopRecordAudioToFile",
       STUB_CALL(MixHall, StopRecordAudioToFile, StopRecordAudioToFileRequest, Empty)},
      {"/proto.MixHall/PauseRecordAudioToFile",
       STUB_CALL(MixHall, PauseRecordAudioToFile, PauseRecordAudioToFileRequest, Empty)},
      {"/proto.MixHall/ResumeRecordAudioToFile",
       STUB_CALL(MixHall, ResumeRecordAudioToFile, ResumeRecordAudioToFileRequest, Empty)},
      {"/proto.MixHall/SetRecordAudioLive", STUB_CALL(MixHall, SetRecordAudioLive, SetRecordAudioLiveRequest, Empty)},
      {"/proto.MixHall/StartSpeechRecord", STUB_CALL(MixHall, StartSpeechRecord, StartSpeechRecordRequest, Empty)},
      {"/proto.MixHall/StopSpeechRecord", STUB_CALL(MixHall, StopSpeechRecord, StopSpeechRecordRequest, Empty)},
      {"/proto.MixHall/PauseSpeechRecord", STUB_CALL(MixHall, PauseSpeechRecord, PauseSpeechRecordRequest, Empty)},
      {"/proto.MixHall/ResumeSpeechRecord", STUB_CALL(MixHall, ResumeSpeechRecord, ResumeSpeechRecordRequest, Empty)},

      {"/quillet.Quillet/RecordConvertTaskCreate",
       STUB_CALL(quillet::Quillet, RecordConvertTaskCreate, quillet::RecordConvertTaskCreateRequest,
                 quillet::RecordConvertTaskCreateResponse)},
      {"/quillet.Quillet/RecordConvertTaskUpdateStatus",
       STUB_CALL(quillet::Quillet, RecordConvertTaskUpdateStatus, quillet::RecordConvertTaskUpdateStatusRequest,
                 Empty)},
      {"/quillet.Quillet/RecordConvertTaskSetS3SourcePath",
       STUB_CALL(quillet::Quillet, RecordConvertTaskSetS3SourcePath,
                 quillet::RecordConvertTaskSetS3SourcePathRequest, Empty)},
      {"/quillet.Quillet/RecordConvertTaskSetRecordEndAt",
       STUB_CALL(quillet::Quillet, RecordConvertTaskSetRecordEndAt, quillet::RecordConvertTaskSetRecordEndAtRequest,
                 Empty)},
      {"/quillet.Quillet/RecordSpeechTaskCreate",
       STUB_CALL(quillet::Quillet, RecordSpeechTaskCreate, quillet::RecordSpeechTaskCreateRequest,
                 quillet::RecordSpeechTaskCreateResponse)},
      {"/quillet.Quillet/RecordSpeechTaskUpdate",
       STUB_CALL(quillet::Quillet, RecordSpeechTaskUpdate, quillet::RecordSpeechTaskUpdateRequest, Empty)},
      {"/quillet.Quillet/RecordConvertTaskGetByID",
       STUB_CALL(quillet::Quillet, RecordConvertTaskGetByID, quillet::RecordConvertTaskGetByIDRequest,
                 quillet::RecordConvertTaskGetByIDResponse)},
      {"/quillet.Quillet/RecordConvertTaskDelete",
       STUB_CALL(quillet::Quillet, RecordConvertTaskDelete, quillet::RecordConvertTaskDeleteRequest, Empty)},

      {"/marlo.Events/GetByID", STUB_CALL(marlo::Events, GetByID, StringValue, marlo::Event)},
      {"/kms.KmsService/GetRecordsMasterKey",
       STUB_CALL(kms::KmsService, GetRecordsMasterKey, kms::GetRecordsMasterKeyRequest,
                 kms::GetRecordsMasterKeyResponse)},
      {"/mediacontroller.mediacontroller/ConnectAnotherMixhall",
       STUB_CALL(mediacontroller::mediacontroller, ConnectAnotherMixhall, ConnectAnotherMixhallReq,
                 ConnectAnotherMixhallResp)},
  };
}

// First checks that the stub list covers the contract once and in order, then sends each call to a
// server holding only the recording service, so every path is accepted and recorded as sent.
TEST(GeneratedClientTest, EveryStubCallUsesItsContractedPath) {
  std::vector<std::string> contracted;
  for (const auto& service : proto::testing::kServices) {
    for (const auto& m : service.methods) contracted.emplace_back(m.path);
  }
  const std::vector<StubCase> cases = StubCases();
  std::vector<std::string> covered;
  for (const StubCase& c : cases) covered.push_back(c.path);
  ASSERT_EQ(covered, contracted) << "every contracted method must be called once, in order";

  PathRecorder recorder;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&recorder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The in-process channel reaches the server without a network port.
  std::shared_ptr<grpc::Channel> channel = server->InProcessChannel(grpc::ChannelArguments());

  for (const StubCase& c : cases) {
    SCOPED_TRACE(c.path);
    // A ClientContext serves a single call, so each case makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    const grpc::Status status = c.call(channel, &ctx);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // Exactly one path per call, equal to the contracted one; Take also clears it for the next
    // case.
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{c.path});
  }
  // Shutdown waits for calls in flight no longer than the deadline.
  server->Shutdown(Deadline());
}

// Overrides the generated synchronous handler of Method; override turns a wrong name or signature
// into a compile error, and #Method turns the operation's name into the recorded string. The
// response stays default, so each call answers OK with an empty reply.
#define SERVE_OK(Method, Req, Resp)                                                          \
  grpc::Status Method(grpc::ServerContext*, const proto::Req*, Resp*) override {            \
    Hit(#Method);                                                                            \
    return grpc::Status::OK;                                                                 \
  }

// Every operation records its own name, so a path routed to the wrong operation shows.
class NamingServer final : public proto::MixHall::Service {
 public:
  // One operation for each served method, in the order of kServedMethods; an operation left out
  // would answer with the base class's UNIMPLEMENTED and fail the routing test.
  SERVE_OK(LaunchEvent, LaunchReq, proto::LaunchResp)
  SERVE_OK(AttachSpeaker, AttachSpeakerReq, proto::AttachSpeakerResp)
  SERVE_OK(DetachSpeaker, DetachSpeakerReq, proto::DetachSpeakerResp)
  SERVE_OK(SetEventLiveState, SetEventLiveStateReq, proto::SetEventLiveStateResp)
  SERVE_OK(TerminateEvent, TerminateEventReq, proto::TerminateEventResp)
  SERVE_OK(GetActiveVoiceDetect, GetActiveVoiceDetectReq, proto::GetActiveVoiceDetectResp)
  SERVE_OK(SetMicState, SetMicStateReq, proto::SetMicStateResp)
  SERVE_OK(SetNoiseSuppressionState, SetNoiseSuppressionStateReq, proto::SetNoiseSuppressionStateResp)
  SERVE_OK(HealthCheckMixhall, HealthCheckReq, proto::HealthCheckResp)
  SERVE_OK(AddTrack, AddTrackReq, proto::AddTrackResp)
  SERVE_OK(DeleteAllSpeakersFromSFU, DeleteAllSpeakersFromSFUReq, proto::DeleteAllSpeakersFromSFUResp)
  SERVE_OK(ConnectSFUPC, ConnectSFUPCReq, proto::ConnectSFUPCResp)
  SERVE_OK(ConnectSFUDirect, ConnectSFUDirectReq, proto::ConnectSFUDirectResp)
  SERVE_OK(RequestConnectAnotherMixhalls, RequestConnectAnotherMixhallsReq,
           proto::RequestConnectAnotherMixhallsResp)
  SERVE_OK(ConnectAnotherMixhall, ConnectAnotherMixhallReq, proto::ConnectAnotherMixhallResp)
  SERVE_OK(StartRecordAudioToFile, StartRecordAudioToFileRequest, Empty)
  SERVE_OK(StopRecordAudioToFile, StopRecordAudioToFileRequest, Empty)
  SERVE_OK(PauseRecordAudioToFile, PauseRecordAudioToFileRequest, Empty)
  SERVE_OK(ResumeRecordAudioToFile, ResumeRecordAudioToFileRequest, Empty)
  SERVE_OK(SetRecordAudioLive, SetRecordAudioLiveRequest, Empty)
  SERVE_OK(StartSpeechRecord, StartSpeechRecordRequest, Empty)
  SERVE_OK(StopSpeechRecord, StopSpeechRecordRequest, Empty)
  SERVE_OK(PauseSpeechRecord, PauseSpeechRecordRequest, Empty)
  SERVE_OK(ResumeSpeechRecord, ResumeSpeechRecordRequest, Empty)

  std::vector<std::string> Take() {
    // Returns the names recorded since the last call and clears them.
    std::lock_guard lock(mu_);
    return std::exchange(hits_, {});
  }

 private:
  // Synchronous handlers run on the server's threads, so the list is locked here as well as in
  // Take.
  void Hit(const char* name) {
    std::lock_guard lock(mu_);
    hits_.emplace_back(name);
  }

  std::mutex mu_;
  std::vector<std::string> hits_;
};

// Runs the naming server and a generic stub over one in-process channel; the generic stub can send
// any bytes under any path, which the generated clients cannot.
class GeneratedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Only the generated MixHall service is registered, so paths of other services find no
    // handler.
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = std::make_unique<grpc::GenericStub>(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // server_ is null if the assertion in SetUp failed, and then there is nothing to shut down.
  void TearDown() override {
    if (server_) server_->Shutdown(Deadline());
  }

  // Sends raw bytes under a literal path, bypassing the generated client.
  grpc::Status Call(const std::string& path, const std::string& payload) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    // The payload is sent as given, in one slice.
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    // UnaryCall returns at once, and its callback runs on a gRPC thread when the call ends. The
    // lambda holds done by reference and the call uses the local ctx and buffers, so this method
    // waits for the callback before it returns.
    stub_->UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                     [&done](grpc::Status s) { done.set_value(std::move(s)); });
    std::future<grpc::Status> result = done.get_future();
    // The deadline bounds the call; cancelling guards against a callback that never comes.
    if (result.wait_for(kCallTimeout + std::chrono::seconds(1)) != std::future_status::ready) ctx.TryCancel();
    // get() waits for the callback whether it came in time or followed the cancel.
    return result.get();
  }

  NamingServer service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

// An empty payload decodes as a default request, so every served path should reach its operation;
// the expected name is the text after the last slash, for example LaunchEvent from
// "/proto.MixHall/LaunchEvent".
TEST_F(GeneratedServerTest, EachContractedPathReachesTheOperationOfThatName) {
  for (const auto& m : proto::testing::kServedMethods) {
    const std::string path(m.path);
    SCOPED_TRACE(path);
    const grpc::Status status = Call(path, "");
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // rfind finds the slash before the method, so the service part is dropped.
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(service_.Take(), std::vector<std::string>{name});
  }
}

// Each case must fail with its code before any operation runs, so the naming server records
// nothing.
TEST_F(GeneratedServerTest, RejectsUnknownPathsAndUndecodablePayloadsBeforeAnyOperation) {
  struct Case {
    std::string name;
    std::string path;
    std::string payload;
    grpc::StatusCode code;
  };
  // LaunchEvents is one letter off a served method, and the mediacontroller path names a served
  // operation under a service this server does not register. The two payload cases use served
  // paths, so only decoding fails. "\x12\x05" and "ab" are separate literals so the hex escape
  // ends after 05 instead of taking ab, and the explicit lengths keep each payload's exact bytes.
  const Case cases[] = {
      {"unlisted method", "/proto.MixHall/LaunchEvents", "", grpc::StatusCode::UNIMPLEMENTED},
      {"method of another service", "/mediacontroller.mediacontroller/ConnectAnotherMixhall", "",
       grpc::StatusCode::UNIMPLEMENTED},
      {"truncated field tag", "/proto.MixHall/LaunchEvent", std::string("\xff", 1), grpc::StatusCode::INTERNAL},
      {"length beyond payload", "/proto.MixHall/AttachSpeaker", std::string("\x12\x05" "ab", 4),
       grpc::StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.path, c.payload).error_code(), c.code);
    // Take also clears the list, so a stray hit is charged to the case that caused it.
    EXPECT_TRUE(service_.Take().empty());
  }
}

}  // namespace
