// The served control interface proto.MixHall: each call finds the event's hub in the
// registry, runs one operation of the hub, one of its users or one of its recorders, maps the
// outcome to a gRPC status, records its duration and writes one log line. The framework runs
// every call on its own thread; the handlers share no state of their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/mixhallManager/mixhallManager.h"
#include "logger/logger.h"
#include "mixhall/mixhall.grpc.pb.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/grpc/interceptor/interceptor.h"

namespace metrics {
class RequestTime;
}  // namespace metrics

namespace grpcServer {

// The framework's text of a status, "rpc error: code = NotFound desc = event not exist".
std::string StatusText(const grpc::Status& st);
// The name of a code as the log lines write it ("NotFound", "AlreadyExists", ...).
std::string CodeName(grpc::StatusCode code);
// An ICE server URL as the log and the request pages write it: its user information
// ("turn:user:secret@host") masked as "turn:***@host".
std::string MaskedURL(std::string_view url);
// Bytes of a request's text, and of an error's, that a call's log line keeps; a longer one is
// clipped there with its length told.
inline constexpr std::size_t kLoggedTextMax = 4096;
// How an error that no handler maps reaches the caller: with its text, under the code of the
// called service's status that it carries, else UNKNOWN.
grpc::Status UnmappedStatus(const customErrors::Error& err);

// What clients can hold of the served interface. gRPC 1.51 has no bound on the number of
// connections; these bound how long one is kept without finishing its HTTP/2 handshake (the
// client's preface and settings) or without calls, and how many calls run at once, a thread
// each: one beyond is answered RESOURCE_EXHAUSTED.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::minutes kMaxConnectionIdle{5};
inline constexpr int kMaxCallThreads = 256;

class Server final : public ::proto::MixHall::Service {
 public:
  static customErrors::Result<std::unique_ptr<Server>> NewServer(logger::Sugared log,
                                                                 std::shared_ptr<const configs::Config> cfg,
                                                                 consul::ConsulPtr cnsul,
                                                                 mixhallManager::Clients clients,
                                                                 mixhallManager::Options registry = {});
  ~Server() override;

  // Listens and serves; returns only when serving ends or could not begin.
  customErrors::Error Start();
  // The two halves of Start: Listen gives the bound port (GRPC_PORT 0 picks one).
  customErrors::Result<int> Listen();
  void Serve();
  void Stop();

  mixhallManager::MixHallManager& Registry() { return *hubManager_; }

  grpc::Status LaunchEvent(grpc::ServerContext*, const ::proto::LaunchReq*, ::proto::LaunchResp*) override;
  grpc::Status AttachSpeaker(grpc::ServerContext*, const ::proto::AttachSpeakerReq*,
                             ::proto::AttachSpeakerResp*) override;
  grpc::Status DetachSpeaker(grpc::ServerContext*, const ::proto::DetachSpeakerReq*,
                             ::proto::DetachSpeakerResp*) override;
  grpc::Status SetEventLiveState(grpc::ServerContext*, const ::proto::SetEventLiveStateReq*,
                                 ::proto::SetEventLiveStateResp*) override;
  grpc::Status TerminateEvent(grpc::ServerContext*, const ::proto::TerminateEventReq*,
                              ::proto::TerminateEventResp*) override;
  grpc::Status GetActiveVoiceDetect(grpc::ServerContext*, const ::proto::GetActiveVoiceDetectReq*,
                                    ::proto::GetActiveVoiceDetectResp*) override;
  grpc::Status SetMicState(grpc::ServerContext*, const ::proto::SetMicStateReq*, ::proto::SetMicStateResp*) override;
  grpc::Status SetNoiseSuppressionState(grpc::ServerContext*, const ::proto::SetNoiseSuppressionStateReq*,
                                        ::proto::SetNoiseSuppressionStateResp*) override;
  grpc::Status HealthCheckMixhall(grpc::ServerContext*, const ::proto::HealthCheckReq*,
                                  ::proto::HealthCheckResp*) override;
  grpc::Status AddTrack(grpc::ServerContext*, const ::proto::AddTrackReq*, ::proto::AddTrackResp*) override;
  grpc::Status DeleteAllSpeakersFromSFU(grpc::ServerContext*, const ::proto::DeleteAllSpeakersFromSFUReq*,
                                        ::proto::DeleteAllSpeakersFromSFUResp*) override;
  grpc::Status ConnectSFUPC(grpc::ServerContext*, const ::proto::ConnectSFUPCReq*, ::proto::ConnectSFUPCResp*) override;
  grpc::Status ConnectSFUDirect(grpc::ServerContext*, const ::proto::ConnectSFUDirectReq*,
                                ::proto::ConnectSFUDirectResp*) override;
  grpc::Status RequestConnectAnotherMixhalls(grpc::ServerContext*, const ::proto::RequestConnectAnotherMixhallsReq*,
                                             ::proto::RequestConnectAnotherMixhallsResp*) override;
  grpc::Status ConnectAnotherMixhall(grpc::ServerContext*, const ::proto::ConnectAnotherMixhallReq*,
                                     ::proto::ConnectAnotherMixhallResp*) override;
  grpc::Status StartRecordAudioToFile(grpc::ServerContext*, const ::proto::StartRecordAudioToFileRequest*,
                                      google::protobuf::Empty*) override;
  grpc::Status StopRecordAudioToFile(grpc::ServerContext*, const ::proto::StopRecordAudioToFileRequest*,
                                     google::protobuf::Empty*) override;
  grpc::Status PauseRecordAudioToFile(grpc::ServerContext*, const ::proto::PauseRecordAudioToFileRequest*,
                                      google::protobuf::Empty*) override;
  grpc::Status ResumeRecordAudioToFile(grpc::ServerContext*, const ::proto::ResumeRecordAudioToFileRequest*,
                                       google::protobuf::Empty*) override;
  grpc::Status SetRecordAudioLive(grpc::ServerContext*, const ::proto::SetRecordAudioLiveRequest*,
                                  google::protobuf::Empty*) override;
  grpc::Status StartSpeechRecord(grpc::ServerContext*, const ::proto::StartSpeechRecordRequest*,
                                 google::protobuf::Empty*) override;
  grpc::Status StopSpeechRecord(grpc::ServerContext*, const ::proto::StopSpeechRecordRequest*,
                                google::protobuf::Empty*) override;
  grpc::Status PauseSpeechRecord(grpc::ServerContext*, const ::proto::PauseSpeechRecordRequest*,
                                 google::protobuf::Empty*) override;
  grpc::Status ResumeSpeechRecord(grpc::ServerContext*, const ::proto::ResumeSpeechRecordRequest*,
                                  google::protobuf::Empty*) override;

 private:
  // What a handler's work ends in: a status it mapped itself, or an error that reaches the
  // caller unmapped (the recording calls).
  struct Outcome {
    grpc::Status status;
    customErrors::Error unmapped;
    Outcome(grpc::Status s) : status(std::move(s)) {}  // NOLINT(google-explicit-constructor)
    Outcome(customErrors::Error e) : unmapped(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  };
  // How one call is measured and logged; an empty series or label leaves that step out.
  struct CallInfo {
    const char* method;          // the path's last part
    metrics::RequestTime* time;  // the method's duration series, one per method and process
    const char* logLabel;        // label of the log line
  };

  Server(logger::Sugared log, std::shared_ptr<const configs::Config> cfg, mixhallManager::MixHallManagerPtr manager);

  // Runs work inside the panic guard with the call's timing and logging; loggedRequest is the
  // request as written to the log (credentials left out where needed).
  template <class Work>
  grpc::Status Handle(const CallInfo& call, const google::protobuf::Message& loggedRequest,
                      const google::protobuf::Message* response, Work&& work);
  // request is the logged request in its text form.
  void makeLoggerMsg(std::chrono::steady_clock::time_point start, const std::string* errText,
                     const char* logLabel, const std::string& request,
                     const google::protobuf::Message* response) const;
  // Handle with the lookup of the first group (NOT_FOUND for a missing event, else INTERNAL),
  // then op(hub).
  template <class Op>
  grpc::Status HubCall(const CallInfo& call, const google::protobuf::Message& loggedRequest,
                       const google::protobuf::Message* response, const std::string& eventID, Op&& op);
  // Handle with the recording calls' unmapped lookup, then op(hub).
  template <class Op>
  grpc::Status RecordingCall(const CallInfo& call, const google::protobuf::Message& request,
                             const google::protobuf::Message* response, const std::string& eventID, Op&& op);
  // The lookup of the first group: NOT_FOUND for a missing event, else INTERNAL.
  customErrors::Result<mixhall::MixHallPtr> Lookup(const std::string& eventID, grpc::Status& failed) const;

  logger::Sugared logger_;
  std::shared_ptr<const configs::Config> config_;
  mixhallManager::MixHallManagerPtr hubManager_;
  interceptor::PanicGuard guard_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace grpcServer
