/*
 * Plays the controlling service against a running server over one gRPC channel. Each method fills
 * one request, makes one blocking call on the shared stub with a fresh context carrying the
 * deadline, and returns that call's status. Seat alone makes two calls: it attaches first, then
 * adds the main track only after a successful attach with a nonzero track SSRC. Check turns a
 * status into a boolean and, on failure, a line on stderr.
 */
#include "internal/pkg/mixhall/fake_controller.h"

#include <grpcpp/grpcpp.h>

#include <cstdio>

namespace mixhall::testkit {

FakeController::FakeController(const std::string& target, std::chrono::seconds timeout)
    : timeout_(timeout),
      stub_(::proto::MixHall::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

// A new context per call, since a gRPC ClientContext serves a single call; the deadline is counted
// from the moment the context is made.
std::unique_ptr<grpc::ClientContext> FakeController::Context() const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout_);
  return ctx;
}

grpc::Status FakeController::Launch(const std::string& event, const std::string& mixhallID) {
  ::proto::LaunchReq req;
  req.set_eventid(event);
  req.set_mixhallid(mixhallID);
  ::proto::LaunchResp resp;
  // The temporary context lives until the end of this full expression, which outlasts the blocking
  // call.
  return stub_->LaunchEvent(Context().get(), req, &resp);
}

grpc::Status FakeController::ConnectSFUDirect(const std::string& event, const std::string& sfuID,
                                              const std::string& sfuAddress, int& port) {
  ::proto::ConnectSFUDirectReq req;
  req.set_eventid(event);
  req.set_sfuid(sfuID);
  req.set_sfuudpaddress(sfuAddress);
  ::proto::ConnectSFUDirectResp resp;
  grpc::Status s = stub_->ConnectSFUDirect(Context().get(), req, &resp);
  // port is written whatever the status, so it means something only when the returned status is
  // ok.
  port = static_cast<int>(resp.mixhalludpport());
  return s;
}

grpc::Status FakeController::Seat(const std::string& event, const std::string& sfuID, const std::string& speakerID,
                                  ::proto::CodecsEnum codec, std::uint32_t listenSSRC, std::uint32_t trackSSRC,
                                  bool noiseSuppression) {
  ::proto::AttachSpeakerReq attach;
  attach.set_eventid(event);
  attach.set_speakerid(speakerID);
  // The user id is derived from the speaker id: speaker "7" becomes "user-7".
  attach.set_userid("user-" + speakerID);
  attach.set_sfuid(sfuID);
  attach.set_audiocodec(codec);
  attach.set_mixedtrackssrc(listenSSRC);
  // The microphone counts as on exactly when a track SSRC other than 0 is given.
  attach.set_micstate(trackSSRC != 0);
  attach.set_noisesuppressionstate(noiseSuppression);
  ::proto::AttachSpeakerResp attached;
  grpc::Status s = stub_->AttachSpeaker(Context().get(), attach, &attached);
  // A failed attach, or a listen-only seat, returns here with the attach status and adds no track.
  if (!s.ok() || trackSSRC == 0) return s;
  ::proto::AddTrackReq track;
  track.set_eventid(event);
  track.set_speakerid(speakerID);
  track.set_ssrctrack(trackSSRC);
  track.set_ismaintrack(true);
  ::proto::AddTrackResp added;
  return stub_->AddTrack(Context().get(), track, &added);
}

grpc::Status FakeController::Ping(const std::string& event) {
  ::proto::SetEventLiveStateReq req;
  // Only the event id is set on the live-state request.
  req.set_eventid(event);
  ::proto::SetEventLiveStateResp resp;
  return stub_->SetEventLiveState(Context().get(), req, &resp);
}

grpc::Status FakeController::Terminate(const std::string& event) {
  ::proto::TerminateEventReq req;
  req.set_eventid(event);
  ::proto::TerminateEventResp resp;
  return stub_->TerminateEvent(Context().get(), req, &resp);
}

grpc::Status FakeController::Health() {
  ::proto::HealthCheckReq req;
  ::proto::HealthCheckResp resp;
  return stub_->HealthCheckMixhall(Context().get(), req, &resp);
}

bool Check(const char* what, const grpc::Status& s) {
  if (s.ok()) return true;
  std::fprintf(stderr, "%s failed: %s (gRPC status %d)\n", what, s.error_message().c_str(),
               static_cast<int>(s.error_code()));
  return false;
}

}  // namespace mixhall::testkit
