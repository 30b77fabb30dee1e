/*
 * Serves the MixHall gRPC methods on a synchronous gRPC server: Listen builds and starts it, and
 * Serve blocks until Stop shuts it down. Every method runs through Handle, which traces the call,
 * runs the work through guard_, records its duration and logs it. HubCall first looks up the event
 * and maps a failed lookup to a status code. Event, participant and connection methods map their
 * errors to chosen codes here, while the recording methods return the hub's errors unmapped, so
 * UnmappedStatus picks the code. Requests carrying ICE servers are logged from a copy with
 * credentials removed and URLs masked.
 */
#include "internal/pkg/grpcServer/grpcServer.h"

#include <cctype>

#include <fmt/format.h>
#include <grpcpp/resource_quota.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "proto/text_form.h"
#include "pkg/tools/timers.h"
#include "tools/pkg/grpc/grpcclient/context.h"
#include "tools/pkg/grpc/grpcclient/server_keepalive.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"
#include "tools/pkg/net/net.h"
#include "tools/pkg/trace/trace.h"

namespace grpcServer {

namespace {

using customErrors::Error;
using grpc::Status;
using grpc::StatusCode;
using Clock = std::chrono::steady_clock;

// The status text is the error's whole chain text, including every wrap, not just the sentinel's
// own words.
Status Mapped(StatusCode code, const Error& err) { return Status(code, err.Text()); }

// The served call's deadline and cancellation for the work done on its behalf (the media
// controller's call, waiting for a peer connection). The sync server tells of a cancellation
// only when asked, so a timer asks every 50 ms while the call runs.
class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* server) {
    // left is the time until the call's deadline. A deadline more than a year away is treated as
    // none, so the context is built without a deadline.
    const auto left = server->deadline() - std::chrono::system_clock::now();
    ctx_ = left < std::chrono::hours(24 * 365) ? std::make_unique<grpcclient::Context>(server->deadline())
                                               : std::make_unique<grpcclient::Context>();
    // Polling is the only link from the served call's cancellation to ctx_, so a cancelled caller
    // is noticed up to 50 ms late.
    watch_ = tools::Timers::Default().Every(std::chrono::milliseconds(50), [ctx = ctx_.get(), server] {
      if (server->IsCancelled()) ctx->Cancel();
    });
  }
  ~CallContext() { watch_.Cancel(); }  // waits for a check under way, so ctx_ outlives it
  const grpcclient::Context& Get() const { return *ctx_; }

 private:
  std::unique_ptr<grpcclient::Context> ctx_;
  tools::Timer watch_;
};

// Records the call's duration once: before its log line, or on the way out of a failure
// that escapes the handler.
class Timing {
 public:
  Timing(metrics::RequestTime* time, Clock::time_point start) : time_(time), start_(start) {}
  ~Timing() { Record(); }
  void Record() {
    // A null time_ means nothing to record: either the method has no metric or Record has already
    // run.
    if (time_ == nullptr) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    time_->Observe(static_cast<double>(ms));
    // Cleared so that the destructor's call after an explicit Record does nothing, which keeps it
    // to one observation per call.
    time_ = nullptr;
  }
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

 private:
  metrics::RequestTime* time_;
  Clock::time_point start_;
};

// The logged copy of a request with ICE servers: user names and credentials left out, and
// the user information of their URLs masked.
template <class Req>
Req WithoutIceCredentials(const Req& req, google::protobuf::RepeatedPtrField<::proto::IceServers>* (Req::*servers)()) {
  Req copy = req;
  // servers is the mutable accessor of the request's ICE server list, so one template serves
  // requests whose list fields have different names. The copy is what gets logged; the handler
  // still works on the original.
  for (auto& s : *(copy.*servers)()) {
    s.clear_username();
    s.clear_credential();
    for (std::string& url : *s.mutable_urls()) url = MaskedURL(url);
  }
  return copy;
}

bool IsICEScheme(std::string_view scheme) {
  std::string lower(scheme);
  // Each byte goes to tolower through unsigned char, so bytes above 127 never arrive as negative
  // values; the scheme test is case-insensitive.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "stun" || lower == "stuns" || lower == "turn" || lower == "turns";
}

}  // namespace

std::string MaskedURL(std::string_view url) {
  // Up to the last '@': a password may hold any character, and a host never holds '@'.
  const std::size_t at = url.rfind('@');
  // Without an '@' there is no user information, so the URL is returned whole.
  if (at == std::string_view::npos) return std::string(url);
  // The scheme stays when it is one of ICE's; anything else before the '@' may be a user name.
  std::size_t from = url.find(':');
  from = from < at && IsICEScheme(url.substr(0, from)) ? from + 1 : 0;
  if (url.substr(from, 2) == "//") from += 2;
  return fmt::format("{}***{}", url.substr(0, from), url.substr(at));
}

std::string CodeName(StatusCode code) { return grpcclient::CodeName(code); }

std::string StatusText(const Status& st) { return grpcclient::StatusText(st); }

Status UnmappedStatus(const Error& err) {
  // A called service's status (its deadline and cancellation included) keeps its code.
  const auto code = grpcclient::StatusCodeOf(err);
  // UNKNOWN is used when StatusCodeOf finds no code for the error.
  return Status(code.value_or(StatusCode::UNKNOWN), err.Text());
}

customErrors::Result<std::unique_ptr<Server>> Server::NewServer(logger::Sugared log,
                                                                std::shared_ptr<const configs::Config> cfg,
                                                                consul::ConsulPtr cnsul,
                                                                mixhallManager::Clients clients,
                                                                mixhallManager::Options registry) {
  // The manager is built first; if that fails, its error becomes the Result's error and no Server
  // is created.
  auto manager = mixhallManager::MixHallManager::NewMixHallManager(log, cfg, std::move(cnsul), std::move(clients),
                                                                   std::move(registry));
  if (!manager.ok()) return manager.error();
  return std::unique_ptr<Server>(new Server(std::move(log), std::move(cfg), std::move(*manager)));
}

Server::Server(logger::Sugared log, std::shared_ptr<const configs::Config> cfg,
               mixhallManager::MixHallManagerPtr manager)
    : logger_(std::move(log)),
      config_(std::move(cfg)),
      hubManager_(std::move(manager)),
      guard_(interceptor::GRPCServerPanicUnaryInterceptor(logger_, metrics::GrpcServerPanicRecoveryCount())) {}

// Destroying the Server stops it with the same one-second grace that Stop gives.
Server::~Server() { Stop(); }

customErrors::Result<int> Server::Listen() {
  const std::string& host = config_->ListenIP;
  const int port = config_->GRPC.Port;
  // The framework only says that it failed; the probe finds out why (a taken port, a foreign
  // address). Neither binds with SO_REUSEPORT, so a port in use is refused, never shared.
  if (port != 0) {
    if (Error err = net::ProbeTCPListen(host, port)) {
      logger_.Error(err.Text());
      return err;
    }
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  // An empty ListenIP listens on "::", every address. selected receives the bound port after
  // BuildAndStart, or stays 0 if binding failed.
  builder.AddListeningPort(net::JoinHostPort(host.empty() ? "::" : host, port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  grpcclient::AcceptClientKeepalive(builder);
  // Durations are converted to milliseconds and narrowed to int, the type that channel arguments
  // take.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(std::chrono::milliseconds(kHandshakeTimeout).count()));
  // Answered with GOAWAY; the client connects again at its next call.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(std::chrono::milliseconds(kMaxConnectionIdle).count()));
  // The sync server takes a thread for every call in progress; at the quota's end its last
  // poller answers the next call RESOURCE_EXHAUSTED instead.
  grpc::ResourceQuota quota("mixhall-grpc-server");
  quota.SetMaxThreads(kMaxCallThreads);
  builder.SetResourceQuota(quota);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  // A built server with selected still 0 has bound no port. It is dropped so that Serve and Stop
  // find no server.
  if (!server_ || selected == 0) {
    server_.reset();
    // The message names the configured host, not the "::" used in place of an empty one.
    Error err = Error::New("listen tcp " + net::JoinHostPort(host, port) + ": cannot listen");
    logger_.Error(err.Text());
    return err;
  }
  // The log shows the bound port, which differs from the configured one when that was 0.
  logger_.Infof("Start serve at {}:{}", host, selected);
  return selected;
}

void Server::Serve() {
  // Blocks until Stop's Shutdown completes, and returns at once if Listen failed or never ran.
  if (server_) server_->Wait();
}

customErrors::Error Server::Start() {
  // Start blocks for the server's whole life and returns an empty error only after Serve ends.
  auto port = Listen();
  if (!port.ok()) return port.error();
  Serve();
  return {};
}

void Server::Stop() {
  // Calls still running one second after Shutdown starts are cancelled. For a Server that never
  // listened, this does nothing.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void Server::makeLoggerMsg(Clock::time_point start, const std::string* errText, const char* logLabel,
                           const std::string& req, const google::protobuf::Message* response) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const std::string resp = proto::MessageText(response);
  // A caller's text (an id, an address) may be megabytes; the line keeps its head and length.
  const std::string request = trace::Clip(req, kLoggedTextMax);
  // A failure is logged as a warning with its clipped error text. Handle passes the response only
  // on success, so only a success logs it.
  if (errText) {
    logger_.Warnf("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms", logLabel,
                  trace::Clip(*errText, kLoggedTextMax), request, resp, ms);
  } else {
    logger_.Infof("Method '{}' success, request='{}', response='{}', time='{}' ms", logLabel, request, resp, ms);
  }
}

template <class Work>
Status Server::Handle(const CallInfo& call, const google::protobuf::Message& loggedRequest,
                      const google::protobuf::Message* response, Work&& work) {
  // The full method name, for example "/proto.MixHall/AddTrack", names both the trace and the
  // guarded run.
  const std::string path = std::string("/proto.MixHall/") + call.method;
  // Formatted once for both the trace and the log line, and taken from loggedRequest, which for
  // ICE requests is the masked copy.
  const std::string requestText = proto::MessageText(loggedRequest);
  // Every call, logged or not, is shown by the debug server's /debug/requests.
  auto traced = trace::Requests::Default().Start(path, requestText);
  Status result = guard_.Run(path, [&]() -> Status {
    const auto start = Clock::now();
    Timing timing(call.time, start);
    Outcome out = work();
    timing.Record();
    // An Outcome fails when it holds an unmapped error or a non-OK status. An unmapped error takes
    // precedence for both the logged text and the returned status.
    const bool failed = out.unmapped || !out.status.ok();
    // Methods with a null logLabel are still timed and traced but write no log line.
    if (call.logLabel != nullptr) {
      std::string errText;
      if (out.unmapped) {
        errText = out.unmapped.Text();
      } else if (failed) {
        errText = StatusText(out.status);
      }
      makeLoggerMsg(start, failed ? &errText : nullptr, call.logLabel, requestText, failed ? nullptr : response);
    }
    return out.unmapped ? UnmappedStatus(out.unmapped) : out.status;
  });
  // The trace ends with "OK" or a line like "NOT_FOUND: event not exist", built from the final
  // status, so a status produced by guard_ itself is traced too.
  traced.Finish(!result.ok(), result.ok() ? "OK" : CodeName(result.error_code()) + ": " + result.error_message());
  return result;
}

customErrors::Result<mixhall::MixHallPtr> Server::Lookup(const std::string& eventID, Status& failed) const {
  auto hub = hubManager_->GetEvent(eventID);
  if (!hub.ok()) {
    // Only ErrEventNotExist anywhere in the chain becomes NOT_FOUND; any other lookup error is
    // INTERNAL. failed is written only on error.
    failed = Mapped(hub.error().Is(customErrors::ErrEventNotExist) ? StatusCode::NOT_FOUND : StatusCode::INTERNAL,
                    hub.error());
  }
  // The Result goes back either way; the caller tests it and returns failed when it is not ok.
  return hub;
}

template <class Op>
Status Server::HubCall(const CallInfo& call, const google::protobuf::Message& loggedRequest,
                       const google::protobuf::Message* response, const std::string& eventID, Op&& op) {
  // The lookup runs inside Handle, so a missing event is traced, timed and logged like any other
  // failure.
  return Handle(call, loggedRequest, response, [&]() -> Outcome {
    Status failed;
    auto hub = Lookup(eventID, failed);
    if (!hub.ok()) return failed;
    // op gets the hub itself: the outer * reads the Result's value and the inner * follows the
    // pointer it holds.
    return op(**hub);
  });
}

template <class Op>
Status Server::RecordingCall(const CallInfo& call, const google::protobuf::Message& request,
                             const google::protobuf::Message* response, const std::string& eventID, Op&& op) {
  return Handle(call, request, response, [&]() -> Outcome {
    // Unlike HubCall, the lookup error goes back unmapped, so a missing event gets its code from
    // UnmappedStatus rather than NOT_FOUND.
    auto hub = hubManager_->GetEvent(eventID);
    if (!hub.ok()) return hub.error();
    return op(**hub);
  });
}

// The lookup of a user of the hub: NOT_FOUND for a missing user, else INTERNAL.
static customErrors::Result<mixhall::UserPtr> UserOf(const mixhall::MixHall& hub, const std::string& speakerID,
                                                     Status& failed) {
  auto user = hub.GetUser(speakerID);
  if (!user.ok()) {
    failed = Mapped(user.error().Is(customErrors::ErrUserNotExist) ? StatusCode::NOT_FOUND : StatusCode::INTERNAL,
                    user.error());
  }
  return user;
}

// ---- event, participant and connection calls: every error mapped here ----

Status Server::LaunchEvent(grpc::ServerContext* ctx, const ::proto::LaunchReq* req, ::proto::LaunchResp* resp) {
  // There is one metric per method, shared by all its calls; constinit makes it initialised before
  // any call can reach it.
  static constinit metrics::RequestTime time("LaunchEvent");
  return Handle({"LaunchEvent", &time, "LaunchEvent"}, *req, resp, [&]() -> Outcome {
    // A launch of the event still in progress is waited for no longer than the caller waits.
    auto hub = hubManager_->StartEvent(req->eventid(), req->mixhallid(), ctx->deadline());
    if (!hub.ok()) {
      // Launching an event that already exists answers ALREADY_EXISTS. The started hub is only
      // checked, and the response stays empty.
      return Mapped(hub.error().Is(customErrors::ErrEventAlreadyExist) ? StatusCode::ALREADY_EXISTS
                                                                       : StatusCode::INTERNAL,
                    hub.error());
    }
    return Status::OK;
  });
}

Status Server::AttachSpeaker(grpc::ServerContext*, const ::proto::AttachSpeakerReq* req,
                             ::proto::AttachSpeakerResp* resp) {
  static constinit metrics::RequestTime time("AttachSpeaker");
  return HubCall({"AttachSpeaker", &time, "AttachSpeaker"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   // Any failure to add or replace the speaker is INTERNAL; the lookup has already
                   // mapped a missing event to NOT_FOUND.
                   auto user = hub.AddUserWithReplace(*req);
                   if (!user.ok()) return Mapped(StatusCode::INTERNAL, user.error());
                   return Status::OK;
                 });
}

Status Server::DetachSpeaker(grpc::ServerContext*, const ::proto::DetachSpeakerReq* req,
                             ::proto::DetachSpeakerResp* resp) {
  static constinit metrics::RequestTime time("DetachSpeaker");
  return HubCall({"DetachSpeaker", &time, "DetachSpeaker"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   // Removing an unknown speaker answers NOT_FOUND; any other removal error is
                   // INTERNAL.
                   if (Error err = hub.DeleteUser(*req)) {
                     return Mapped(err.Is(customErrors::ErrUserNotExist) ? StatusCode::NOT_FOUND : StatusCode::INTERNAL,
                                   err);
                   }
                   return Status::OK;
                 });
}

Status Server::SetEventLiveState(grpc::ServerContext*, const ::proto::SetEventLiveStateReq* req,
                                 ::proto::SetEventLiveStateResp* resp) {
  static constinit metrics::RequestTime time("SetEventLiveState");
  // No log line for this method, but it is still timed and traced.
  return HubCall({"SetEventLiveState", &time, nullptr}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   // Renews the hub's watchdog at once; no task is left behind. A stopped hub ignores it.
                   (void)hub.Ping();
                   // The response tells the caller the ID of the hub that holds the event.
                   resp->set_mixhallid(hub.ID());
                   return Status::OK;
                 });
}

Status Server::TerminateEvent(grpc::ServerContext*, const ::proto::TerminateEventReq* req,
                              ::proto::TerminateEventResp* resp) {
  static constinit metrics::RequestTime time("TerminateEvent");
  return HubCall({"TerminateEvent", &time, "TerminateEvent"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   hub.Stop();  // the registry drops it once its done signal closed
                   return Status::OK;
                 });
}

Status Server::GetActiveVoiceDetect(grpc::ServerContext*, const ::proto::GetActiveVoiceDetectReq* req,
                                    ::proto::GetActiveVoiceDetectResp* resp) {
  static constinit metrics::RequestTime time("GetActiveVoiceDetect");
  return HubCall({"GetActiveVoiceDetect", &time, nullptr}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   const auto vad = hub.GetActiveVAD(true);
                   resp->set_speakerid(vad.SpeakerID);
                   // isvoicepresented is simply whether the returned speaker ID is non-empty.
                   resp->set_isvoicepresented(!vad.SpeakerID.empty());
                   return Status::OK;
                 });
}

Status Server::SetMicState(grpc::ServerContext*, const ::proto::SetMicStateReq* req, ::proto::SetMicStateResp* resp) {
  static constinit metrics::RequestTime time("SetMicState");
  return HubCall({"SetMicState", &time, "SetMicState"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   Status failed;
                   // A missing speaker answers NOT_FOUND through UserOf before any state is
                   // touched.
                   auto user = UserOf(hub, req->speakerid(), failed);
                   if (!user.ok()) return failed;
                   (*user)->SetIsAudioEnabled(req->state());
                   return Status::OK;
                 });
}

Status Server::SetNoiseSuppressionState(grpc::ServerContext*, const ::proto::SetNoiseSuppressionStateReq* req,
                                        ::proto::SetNoiseSuppressionStateResp* resp) {
  static constinit metrics::RequestTime time("SetNoiseSuppressionState");
  return HubCall({"SetNoiseSuppressionState", &time, "SetNoiseSuppressionState"}, *req, resp,
                 req->eventid(), [&](mixhall::MixHall& hub) -> Outcome {
                   Status failed;
                   auto user = UserOf(hub, req->speakerid(), failed);
                   if (!user.ok()) return failed;
                   (*user)->SetIsNoiseSuppressionEnabled(req->state());
                   return Status::OK;
                 });
}

Status Server::HealthCheckMixhall(grpc::ServerContext*, const ::proto::HealthCheckReq* req,
                                  ::proto::HealthCheckResp* resp) {
  // There is no metric and no log line: a health check shows only in the trace, and it answers OK
  // whenever the guarded run completes.
  return Handle({"HealthCheckMixhall", nullptr, nullptr}, *req, resp, [&]() -> Outcome { return Status::OK; });
}

Status Server::AddTrack(grpc::ServerContext*, const ::proto::AddTrackReq* req, ::proto::AddTrackResp* resp) {
  static constinit metrics::RequestTime time("AddTrack");
  return HubCall({"AddTrack", &time, "AddTrack"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   Status failed;
                   auto user = UserOf(hub, req->speakerid(), failed);
                   if (!user.ok()) return failed;
                   // The speaker must exist first. Any failure to add or replace the track is
                   // INTERNAL.
                   auto track = (*user)->AddTrackWithReplace(*req);
                   if (!track.ok()) return Mapped(StatusCode::INTERNAL, track.error());
                   return Status::OK;
                 });
}

Status Server::DeleteAllSpeakersFromSFU(grpc::ServerContext*, const ::proto::DeleteAllSpeakersFromSFUReq* req,
                                        ::proto::DeleteAllSpeakersFromSFUResp* resp) {
  static constinit metrics::RequestTime time("DeleteAllSpeakersFromSFU");
  return HubCall({"DeleteAllSpeakersFromSFU", &time, "DeleteAllSpeakersFromSFU"}, *req, resp,
                 req->eventid(), [&](mixhall::MixHall& hub) -> Outcome {
                   if (Error err = hub.DeleteAllUsersFromSFU(*req)) return Mapped(StatusCode::INTERNAL, err);
                   return Status::OK;
                 });
}

Status Server::ConnectSFUPC(grpc::ServerContext*, const ::proto::ConnectSFUPCReq* req, ::proto::ConnectSFUPCResp* resp) {
  static constinit metrics::RequestTime time("ConnectSFUPC");
  return HubCall({"ConnectSFUPC", &time, "ConnectSFUPC"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   auto answer = hub.ConnectSFUPC(*req);
                   if (!answer.ok()) return Mapped(StatusCode::INTERNAL, answer.error());
                   // On success the hub's answer goes back as the response's sdp; any failure is
                   // INTERNAL.
                   resp->set_sdp(*answer);
                   return Status::OK;
                 });
}

Status Server::ConnectSFUDirect(grpc::ServerContext*, const ::proto::ConnectSFUDirectReq* req,
                                ::proto::ConnectSFUDirectResp* resp) {
  static constinit metrics::RequestTime time("ConnectSFUDirect");
  return HubCall({"ConnectSFUDirect", &time, "ConnectSFUDirect"}, *req, resp, req->eventid(),
                 [&](mixhall::MixHall& hub) -> Outcome {
                   auto port = hub.ConnectSFUDirect(*req);
                   if (!port.ok()) return Mapped(StatusCode::INTERNAL, port.error());
                   // The UDP port from the hub is cast to the response's unsigned 32-bit field.
                   resp->set_mixhalludpport(static_cast<std::uint32_t>(*port));
                   return Status::OK;
                 });
}

Status Server::RequestConnectAnotherMixhalls(grpc::ServerContext* ctx, const ::proto::RequestConnectAnotherMixhallsReq* req,
                                             ::proto::RequestConnectAnotherMixhallsResp* resp) {
  // Built before the work and passed as the logged request, so the offerer's ICE user names and
  // credentials reach neither the log nor the trace; the hub still gets req.
  const auto logged = WithoutIceCredentials(*req, &::proto::RequestConnectAnotherMixhallsReq::mutable_iceserversforofferer);
  static constinit metrics::RequestTime time("RequestConnectAnotherMixhalls");
  return HubCall({"RequestConnectAnotherMixhalls", &time, "RequestConnectAnotherMixhalls"},
                 logged, resp, req->eventid(), [&](mixhall::MixHall& hub) -> Outcome {
                   // Made inside the work, so its 50 ms cancellation check runs only while the hub
                   // call does and stops when the lambda returns.
                   const CallContext call(ctx);
                   if (Error err = hub.RequestConnectAnotherMixhalls(call.Get(), *req)) {
                     // Beyond the bound on offers in flight: the caller may try again later.
                     return Mapped(err.Is(mixhall::ErrTooManyOffers) ? StatusCode::RESOURCE_EXHAUSTED
                                                                     : StatusCode::INTERNAL,
                                   err);
                   }
                   return Status::OK;
                 });
}

Status Server::ConnectAnotherMixhall(grpc::ServerContext*, const ::proto::ConnectAnotherMixhallReq* req,
                                     ::proto::ConnectAnotherMixhallResp* resp) {
  // As above, but for the answerer's ICE servers; the hub still receives the full req.
  const auto logged = WithoutIceCredentials(*req, &::proto::ConnectAnotherMixhallReq::mutable_iceserversforanswerer);
  static constinit metrics::RequestTime time("ConnectAnotherMixhall");
  return HubCall({"ConnectAnotherMixhall", &time, "ConnectAnotherMixhall"}, logged, resp,
                 req->eventid(), [&](mixhall::MixHall& hub) -> Outcome {
                   auto answer = hub.AnswerConnectAnotherMixhallPC(*req);
                   if (!answer.ok()) return Mapped(StatusCode::INTERNAL, answer.error());
                   resp->set_answer(*answer);
                   return Status::OK;
                 });
}

// ---- recording calls: errors reach the caller unmapped ----

namespace {
// Built once and returned as an already mapped status, so an empty base path answers
// INVALID_ARGUMENT.
const Status kEmptyBasePath(StatusCode::INVALID_ARGUMENT, "empty s3 base path");
}

Status Server::StartRecordAudioToFile(grpc::ServerContext*, const ::proto::StartRecordAudioToFileRequest* req,
                                      google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("StartRecordAudioToFile");
  const CallInfo call{"StartRecordAudioToFile", &time, "StartRecordToFile"};
  // Checked before the event lookup, so an empty base path answers INVALID_ARGUMENT even for a
  // missing event. The call still goes through Handle, so it is traced, timed and logged.
  if (req->s3basepath().empty()) return Handle(call, *req, resp, [&]() -> Outcome { return kEmptyBasePath; });
  return RecordingCall(call, *req, resp, req->eventid(), [&](mixhall::MixHall& hub) -> Outcome {
    mixhall::StartAudioRecordParams params;
    params.S3BasePath = req->s3basepath();
    params.UserIDsReceiveRecord.assign(req->useridsreceiverecord().begin(), req->useridsreceiverecord().end());
    params.IsOnCloud = req->isoncloud();
    // Organization comes from the service config, not from the request.
    params.Organization = config_->Organization;
    params.RecordSpeech = req->recordspeech();
    // Whatever StartAudioRecord returns is the outcome: an empty error means success, and any
    // other error is passed on unmapped.
    return hub.StartAudioRecord(params);
  });
}

Status Server::StopRecordAudioToFile(grpc::ServerContext*, const ::proto::StopRecordAudioToFileRequest* req,
                                     google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("StopRecordAudioToFile");
  // The lambda captures nothing, and the hub's answer alone decides the outcome.
  return RecordingCall({"StopRecordAudioToFile", &time, "StopRecordToFile"}, *req, resp,
                       req->eventid(), [](mixhall::MixHall& hub) -> Outcome { return hub.StopAudioRecord(); });
}

Status Server::PauseRecordAudioToFile(grpc::ServerContext*, const ::proto::PauseRecordAudioToFileRequest* req,
                                      google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("PauseRecordAudioToFile");
  return RecordingCall({"PauseRecordAudioToFile", &time, "PauseRecordAudioToFile"}, *req, resp,
                       req->eventid(), [](mixhall::MixHall& hub) -> Outcome { return hub.PauseAudioRecord(); });
}

Status Server::ResumeRecordAudioToFile(grpc::ServerContext*, const ::proto::ResumeRecordAudioToFileRequest* req,
                                       google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("ResumeRecordAudioToFile");
  return RecordingCall({"ResumeRecordAudioToFile", &time, "ResumeRecordAudioToFile"}, *req, resp,
                       req->eventid(), [](mixhall::MixHall& hub) -> Outcome { return hub.ResumeAudioRecord(); });
}

Status Server::SetRecordAudioLive(grpc::ServerContext*, const ::proto::SetRecordAudioLiveRequest* req,
                                  google::protobuf::Empty* resp) {
  // The lookup is mapped; the recorder's own answer is not. Neither measured nor logged, and
  // the ping only renews a timer: it never waits.
  return HubCall({"SetRecordAudioLive", nullptr, nullptr}, *req, resp, req->eventid(),
                 [](mixhall::MixHall& hub) -> Outcome { return hub.PingAudioRecord(); });
}

Status Server::StartSpeechRecord(grpc::ServerContext*, const ::proto::StartSpeechRecordRequest* req,
                                 google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("StartSpeechRecord");
  const CallInfo call{"StartSpeechRecord", &time, "StartSpeechRecord"};
  // This is the same empty-path check as in StartRecordAudioToFile, and it likewise comes before
  // the event lookup.
  if (req->s3basepath().empty()) return Handle(call, *req, resp, [&]() -> Outcome { return kEmptyBasePath; });
  return RecordingCall(call, *req, resp, req->eventid(), [&](mixhall::MixHall& hub) -> Outcome {
    return hub.StartSpeechRecord(req->s3basepath(), req->recordconverttaskid());
  });
}

Status Server::StopSpeechRecord(grpc::ServerContext*, const ::proto::StopSpeechRecordRequest* req,
                                google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("StopSpeechRecord");
  // As with the other recording calls, a missing event or a refused stop reaches the caller with
  // its code from UnmappedStatus.
  return RecordingCall({"StopSpeechRecord", &time, "StopSpeechRecord"}, *req, resp, req->eventid(),
                       [](mixhall::MixHall& hub) -> Outcome { return hub.StopSpeechRecord(); });
}

Status Server::PauseSpeechRecord(grpc::ServerContext*, const ::proto::PauseSpeechRecordRequest* req,
                                 google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("PauseSpeechRecord");
  return RecordingCall({"PauseSpeechRecord", &time, "PauseSpeechRecord"}, *req, resp, req->eventid(),
                       [](mixhall::MixHall& hub) -> Outcome { return hub.PauseSpeechRecord(); });
}

Status Server::ResumeSpeechRecord(grpc::ServerContext*, const ::proto::ResumeSpeechRecordRequest* req,
                                  google::protobuf::Empty* resp) {
  static constinit metrics::RequestTime time("ResumeSpeechRecord");
  return RecordingCall({"ResumeSpeechRecord", &time, "ResumeSpeechRecord"}, *req, resp, req->eventid(),
                       [](mixhall::MixHall& hub) -> Outcome { return hub.ResumeSpeechRecord(); });
}

}  // namespace grpcServer
