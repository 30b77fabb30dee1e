// The hub's WebRTC links: an SFU's offer, and the peer hubs of the same event on other
// instances. A peer hub becomes a synthetic participant whose one auxiliary track carries the
// peer's mix; the two hubs ask each other for their loudest speaker over the link.
#include <future>
#include <mutex>
#include <vector>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/grpcclients/media_controller.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "pkg/tools/uuid.h"
#include "pkg/udpconnectors/pc_answerer.h"
#include "pkg/udpconnectors/pc_offerer.h"

namespace mixhall {

using customErrors::Error;
using customErrors::Result;
using udpconnectors::VADResult;

namespace {

// The request's servers as the links take them; the credentials are passed on, never logged.
std::vector<udpconnectors::ICEServer> ICEServersOf(const google::protobuf::RepeatedPtrField<::proto::IceServers>& in) {
  std::vector<udpconnectors::ICEServer> out;
  for (const auto& s : in) {
    udpconnectors::ICEServer server;
    server.URLs.assign(s.urls().begin(), s.urls().end());
    server.Username = s.username();
    server.Credential = s.credential();
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace

Result<std::string> MixHall::ConnectSFUPC(const ::proto::ConnectSFUPCReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  auto added = udpConnectorsManager_->AddUdpConnectorAnswererPC(req.sfuid(), req.sdp(), udpconnectors::kWriteModeDCH, {});
  if (!added.ok()) return added.error();
  // A link made while the hub stopped would outlive the registry's stop.
  if (!IsWork()) {
    added->link->Stop();
    return customErrors::ErrEventDone;
  }
  return std::move(added->answer);
}

Error MixHall::RequestConnectAnotherMixhalls(const grpcclient::Context& ctx,
                                             const ::proto::RequestConnectAnotherMixhallsReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  if (req.mixhallids().empty()) return {};
  // One offer at a time per call: the call holds its slots through every peer's.
  auto slot = OfferSlot::Take(offers_, processOffers_);
  if (!slot.ok()) return slot.error();
  const auto ice = ICEServersOf(req.iceserversforofferer());
  for (const std::string& peer : req.mixhallids()) {
    auto added = udpConnectorsManager_->AddUdpConnectorOffererPC(peer, ice);
    if (!added.ok()) return added.error();
    std::shared_ptr<udpconnectors::PCOfferer> link = added->link;
    if (Error err = addUserWithTrackForMixhalls(peer, link)) return err;
    if (!with_.mediaController) {
      link->Stop();
      return Error::New("no media controller client");
    }
    // Ends early when the hub stops: the controller may never answer.
    auto answer =
        with_.mediaController->ConnectAnotherMixhall(ctx, eventID_, peer, mixhallID_, added->offer, &stopping_);
    if (!answer.ok()) {
      link->Stop();
      return IsWork() ? answer.error() : customErrors::ErrEventDone;
    }
    // Ends early when the link stops, also by this hub's stop, which stops every link.
    if (Error err = link->SetAnswer(ctx, *answer)) {
      link->Stop();
      return IsWork() ? err : customErrors::ErrEventDone;
    }
    addUDPConnectorWithVAD(*link);
  }
  return {};
}

Result<std::string> MixHall::AnswerConnectAnotherMixhallPC(const ::proto::ConnectAnotherMixhallReq& req) {
  if (!IsWork()) return customErrors::ErrEventDone;
  auto added = udpConnectorsManager_->AddUdpConnectorAnswererPC(req.frommixhallid(), req.offer(),
                                                                udpconnectors::kWriteModeTrack,
                                                                ICEServersOf(req.iceserversforanswerer()));
  if (!added.ok()) return added.error();
  if (Error err = addUserWithTrackForMixhalls(req.frommixhallid(), added->link)) return err;
  addUDPConnectorWithVAD(*added->link);
  return std::move(added->answer);
}

Result<UserPtr> MixHall::addUserWithUDPConnectorVAD(const ::proto::AttachSpeakerReq& req,
                                                    std::shared_ptr<udpconnectors::UDPConnectorVAD> link) {
  return attachUser(req, link, link);
}

Error MixHall::addUserWithTrackForMixhalls(const std::string& peerID,
                                           std::shared_ptr<udpconnectors::UDPConnectorVAD> link) {
  auto speakerID = tools::NewUUID();
  if (!speakerID.ok()) {
    link->Stop();
    return speakerID.error();
  }
  ::proto::AttachSpeakerReq attach;
  attach.set_speakerid(*speakerID);
  attach.set_eventid(eventID_);
  attach.set_audiocodec(::proto::OPUS);
  attach.set_micstate(true);
  attach.set_noisesuppressionstate(false);
  attach.set_sfuid(peerID);
  attach.set_mixedtrackssrc(ssrcMaker_.GetSSRC());
  attach.set_isspeakeranothermixhall(true);
  attach.set_clientname(::signalling::UNKNOWN);
  auto user = addUserWithUDPConnectorVAD(attach, link);
  if (!user.ok()) {
    link->Stop();
    return user.error();
  }
  // The peer's user goes with its link. Posted: the link may stop on the stack's threads, and
  // the removal takes the hub's lock.
  link->Done()->OnClose([hub = weak_from_this(), id = *speakerID, &pool = pool_] {
    pool.Post([hub, id] {
      auto self = hub.lock();
      if (!self) return;
      ::proto::DetachSpeakerReq detach;
      detach.set_speakerid(id);
      (void)self->DeleteUser(detach);
    });
  });
  ::proto::AddTrackReq track;
  track.set_eventid(eventID_);
  track.set_speakerid(*speakerID);
  track.set_ssrctrack(ssrcMaker_.GetSSRC());
  track.set_ismaintrack(false);
  if (auto added = (*user)->AddTrackWithReplace(track); !added.ok()) {
    link->Stop();
    return added.error();
  }
  return {};
}

void MixHall::addUDPConnectorWithVAD(udpconnectors::UDPConnectorVAD& link) {
  // Local speakers only: a question never travels further than one hop.
  link.OnVADRequest([hub = weak_from_this()]() -> VADResult {
    auto self = hub.lock();
    return self ? self->GetActiveVAD(false) : VADResult{};
  });
}

VADResult MixHall::GetActiveVAD(bool withRemote) {
  std::vector<UserPtr> peers;
  if (withRemote) {
    std::shared_lock lock(mutex_);
    for (const auto& [id, user] : users_)
      if (user->IsAnotherMixhallUser()) peers.push_back(user);
  }
  std::mutex bestMutex;
  VADResult bestRemote;  // guarded by bestMutex
  auto ask = [&](const UserPtr& peer) {
    auto answer = peer->VADRealSpeaker();
    if (!answer.ok()) {
      logger_.Warnf("failed to get remote vad: err={}", answer.error().Text());
      return;
    }
    std::lock_guard lock(bestMutex);
    if (!answer->SpeakerID.empty() && answer->Power > bestRemote.Power) bestRemote = *answer;
  };
  // Each question waits up to its answer timeout; they wait side by side, not on the tick's
  // workers. The last one is asked on this thread once the local walk is done.
  std::vector<std::future<void>> asking;
  for (std::size_t i = 0; i + 1 < peers.size(); ++i)
    asking.push_back(std::async(std::launch::async, [&, i] { ask(peers[i]); }));

  VADResult bestLocal;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, user] : users_) {
      VADResult self = user->VADSelfSpeaker();
      if (self.Power > bestLocal.Power) bestLocal = std::move(self);
    }
  }
  if (!peers.empty()) ask(peers.back());
  for (auto& f : asking) f.wait();
  if (!bestRemote.SpeakerID.empty() && bestRemote.Power > bestLocal.Power) return bestRemote;
  return bestLocal;
}

}  // namespace mixhall
