/*
 * Runs the served control interface end to end, one server per test on a free loopback port, and
 * checks what callers, the log, the duration histogram and the request pages see. Served builds a
 * Server from a test config and chosen registry options and clients, calls Listen before Serve so
 * the port is known, and serves on a thread of its own until its destructor stops and joins it.
 * The tests cover the mapped and unmapped statuses, the recorders' calls against fake services,
 * and ICE credentials and long texts in the log and request pages. They also cover panic recovery,
 * deadlines and cancellation, and the bounds on peer-hub offers under a media controller that
 * never answers. Flood, KeepAlive and HungController hold the state those last tests share across
 * their threads.
 */
#include "internal/pkg/grpcServer/grpcServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "internal/pkg/grpcclients/media_controller.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/metrics/metrics_testkit.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "logger/capture_testkit.h"
#include "pkg/tools/timers.h"
#include "pkg/tools/worker_pool.h"
#include "pkg/udpconnectors/webrtc_peer.h"
#include "proto/text_form.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"
#include "tools/pkg/portgetter/port_run_testkit.h"
#include "tools/pkg/trace/trace.h"

namespace {

using grpc::StatusCode;
using mixhall::testkit::Eventually;

// A server on a free loopback port with a client of the generated stub.
class Served {
 public:
  // registry goes to the server's registry, tune edits the config after the test defaults so a
  // test's own settings win, and clients hand fakes or real clients to the hubs.
  explicit Served(mixhallManager::Options registry = {}, std::function<void(configs::Config&)> tune = {},
                  mixhallManager::Clients clients = {}) {
    auto cfg = mixhall::testkit::TestConfig();
    // Port 0 makes Listen bind a free port, so tests running at once never collide on the served
    // port.
    cfg.ListenIP = "127.0.0.1";
    cfg.GRPC.Port = 0;
    // The hubs' internal UDP ports stay in the block PortRun reserved for this fixture, from Base
    // up to Base + kSpan.
    cfg.MinInternalUDPPort = ports_.Base();
    cfg.MaxInternalUDPPort = ports_.Base() + portgetter::testkit::PortRun::kSpan;
    // Runs last, so a test can override even the listen address, the port or the UDP range set
    // above.
    if (tune) tune(cfg);
    // No consul client: these servers never register themselves anywhere.
    auto s = grpcServer::Server::NewServer(log_.Log(), std::make_shared<const configs::Config>(cfg), nullptr,
                                           std::move(clients), std::move(registry));
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
    // Listen binds before the serving thread starts, so the stub below connects to a port that
    // already accepts.
    auto port = server_->Listen();
    EXPECT_TRUE(port.ok()) << port.error().Text();
    // Serve blocks until Stop, so it gets its own thread.
    thread_ = std::thread([this] { server_->Serve(); });
    stub_ = ::proto::MixHall::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials()));
  }
  // Stop makes Serve return so the join can finish; afterwards the members go in reverse order:
  // stub, thread, server, then the captured log and the port block, which outlive the server.
  ~Served() {
    server_->Stop();
    thread_.join();
  }
  ::proto::MixHall::Stub& Stub() { return *stub_; }
  logger::testkit::CapturedLog& Log() { return log_; }
  grpcServer::Server& Server() { return *server_; }

  // Calls any unary stub method through its member pointer; the 30 s deadline keeps a hung handler
  // from hanging the test, and with no resp given the answer goes to a local that is dropped.
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (::proto::MixHall::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Resp local;
    return (stub_.get()->*method)(&ctx, req, resp ? resp : &local);
  }

 private:
  // Declared before server_, so the port block and the log capture exist before NewServer runs and
  // are destroyed after it.
  portgetter::testkit::PortRun ports_;
  logger::testkit::CapturedLog log_;
  std::unique_ptr<grpcServer::Server> server_;
  std::thread thread_;
  std::unique_ptr<::proto::MixHall::Stub> stub_;
};

// Counts the samples of the request-time histogram series labelled request=<name>; a series that
// was never created, as for a method that is not measured, counts as 0.
std::uint64_t Observations(const std::string& request) {
  auto s = metrics::testkit::FindSeries(metrics::RequestProcessingTimeMs(), {{"request", request}});
  return s ? s->histogram.sample_count : 0;
}

// Builds a message and lets fill set its fields, so a request fits in one expression; the fill
// lambdas take auto& and so serve many request types.
template <class T>
T With(std::function<void(T&)> fill) {
  T m;
  fill(m);
  return m;
}

// Every event-bound handler called for an event the registry does not hold: which status each
// group answers with.
TEST(GrpcServer, EveryCallWithoutTheEvent) {
  Served srv;
  using S = ::proto::MixHall::Stub;
  struct Case {
    const char* call;
    grpc::Status st;
  };
  // Generic over the request type, since every request here has set_eventid.
  auto evt = [](auto& r) { r.set_eventid("missing"); };
  // The calls run one by one in the array's initialization order, before any check.
  const Case cases[] = {
      {"AttachSpeaker", srv.Call(&S::AttachSpeaker, With<::proto::AttachSpeakerReq>(evt))},
      {"DetachSpeaker", srv.Call(&S::DetachSpeaker, With<::proto::DetachSpeakerReq>(evt))},
      {"SetEventLiveState", srv.Call(&S::SetEventLiveState, With<::proto::SetEventLiveStateReq>(evt))},
      {"TerminateEvent", srv.Call(&S::TerminateEvent, With<::proto::TerminateEventReq>(evt))},
      {"GetActiveVoiceDetect", srv.Call(&S::GetActiveVoiceDetect, With<::proto::GetActiveVoiceDetectReq>(evt))},
      {"SetMicState", srv.Call(&S::SetMicState, With<::proto::SetMicStateReq>(evt))},
      {"SetNoiseSuppressionState",
       srv.Call(&S::SetNoiseSuppressionState, With<::proto::SetNoiseSuppressionStateReq>(evt))},
      {"AddTrack", srv.Call(&S::AddTrack, With<::proto::AddTrackReq>(evt))},
      {"DeleteAllSpeakersFromSFU",
       srv.Call(&S::DeleteAllSpeakersFromSFU, With<::proto::DeleteAllSpeakersFromSFUReq>(evt))},
      {"ConnectSFUPC", srv.Call(&S::ConnectSFUPC, With<::proto::ConnectSFUPCReq>(evt))},
      {"ConnectSFUDirect", srv.Call(&S::ConnectSFUDirect, With<::proto::ConnectSFUDirectReq>(evt))},
      {"RequestConnectAnotherMixhalls",
       srv.Call(&S::RequestConnectAnotherMixhalls, With<::proto::RequestConnectAnotherMixhallsReq>(evt))},
      {"ConnectAnotherMixhall", srv.Call(&S::ConnectAnotherMixhall, With<::proto::ConnectAnotherMixhallReq>(evt))},
      {"SetRecordAudioLive", srv.Call(&S::SetRecordAudioLive, With<::proto::SetRecordAudioLiveRequest>(evt))},
  };
  // The first group maps the lookup's error itself: NOT_FOUND with the registry's text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.error_code(), StatusCode::NOT_FOUND) << c.call;
    EXPECT_EQ(c.st.error_message(), "event not exist") << c.call;
  }
  // The start calls refuse an empty base path before their lookup, so this one sets a path to
  // reach the lookup.
  auto based = [](auto& r) {
    r.set_eventid("missing");
    r.set_s3basepath("records/x");
  };
  // The recording calls send the lookup error unmapped: UnmappedStatus finds no called service's
  // status in it, so the code is UNKNOWN with the same text.
  const Case unmapped[] = {
      {"StartRecordAudioToFile", srv.Call(&S::StartRecordAudioToFile, With<::proto::StartRecordAudioToFileRequest>(based))},
      {"StopRecordAudioToFile", srv.Call(&S::StopRecordAudioToFile, With<::proto::StopRecordAudioToFileRequest>(evt))},
      {"PauseRecordAudioToFile", srv.Call(&S::PauseRecordAudioToFile, With<::proto::PauseRecordAudioToFileRequest>(evt))},
      {"ResumeRecordAudioToFile",
       srv.Call(&S::ResumeRecordAudioToFile, With<::proto::ResumeRecordAudioToFileRequest>(evt))},
      {"StartSpeechRecord", srv.Call(&S::StartSpeechRecord, With<::proto::StartSpeechRecordRequest>(based))},
      {"StopSpeechRecord", srv.Call(&S::StopSpeechRecord, With<::proto::StopSpeechRecordRequest>(evt))},
      {"PauseSpeechRecord", srv.Call(&S::PauseSpeechRecord, With<::proto::PauseSpeechRecordRequest>(evt))},
      {"ResumeSpeechRecord", srv.Call(&S::ResumeSpeechRecord, With<::proto::ResumeSpeechRecordRequest>(evt))},
  };
  for (const Case& c : unmapped) {
    EXPECT_EQ(c.st.error_code(), StatusCode::UNKNOWN) << c.call;
    EXPECT_EQ(c.st.error_message(), "event not exist") << c.call;
  }
  // Without a base path the two starts answer INVALID_ARGUMENT, and the missing event never shows.
  for (const auto& st : {srv.Call(&S::StartRecordAudioToFile, With<::proto::StartRecordAudioToFileRequest>(evt)),
                         srv.Call(&S::StartSpeechRecord, With<::proto::StartSpeechRecordRequest>(evt))}) {
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "empty s3 base path");
  }
  // The health check looks up no event and answers OK even here.
  EXPECT_TRUE(srv.Call(&S::HealthCheckMixhall, ::proto::HealthCheckReq()).ok());
}

TEST(GrpcServer, LaunchTwiceLogsTheStatusText) {
  mixhallManager::Options registry;
  registry.newHub = mixhall::testkit::NewHubWithoutLoop;  // the warn lines are compared whole
  Served srv(std::move(registry));
  auto req = With<::proto::LaunchReq>([](auto& r) {
    r.set_eventid("e-twice");
    r.set_mixhallid("m1");
  });
  // A first launch of e-twice succeeds; the second one for the same id must be refused.
  ASSERT_TRUE(srv.Call(&::proto::MixHall::Stub::LaunchEvent, req).ok());
  const auto st = srv.Call(&::proto::MixHall::Stub::LaunchEvent, req);
  EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "event already exist");

  // Exactly one success line, for the first launch; LaunchResp has no field set, so its text form
  // is empty (see the MessageText check at the end of the file).
  const auto info = srv.Log().Messages("info");
  const std::regex ok(R"(^Method 'LaunchEvent' success, request='EventID:"e-twice" MixhallID:"m1"', response='', time='\d+' ms$)");
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [&](const std::string& m) { return std::regex_match(m, ok); }), 1);
  // The refused launch writes the only warn line: err in the StatusText form with the Go-style
  // code name AlreadyExists, and '<nil>' where a success line writes the response.
  const auto warn = srv.Log().Messages("warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      warn[0], std::regex(R"(^Method 'LaunchEvent' error,err='rpc error: code = AlreadyExists desc = event already exist', request='EventID:"e-twice" MixhallID:"m1"', response='<nil>', time='\d+' ms$)")))
      << warn[0];
}

TEST(GrpcServer, ParticipantCallsOnALiveEvent) {
  Served srv;
  using S = ::proto::MixHall::Stub;
  ASSERT_TRUE(srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) {
                         r.set_eventid("e1");
                         r.set_mixhallid("mix-1");
                       })).ok());
  ::proto::ConnectSFUDirectResp direct;
  // The direct SFU link sfu-1 must exist before a speaker can be attached over it; the answer
  // gives the hub's UDP port for it, so the port must be above 0.
  ASSERT_TRUE(srv.Call(&S::ConnectSFUDirect, With<::proto::ConnectSFUDirectReq>([](auto& r) {
                         r.set_eventid("e1");
                         r.set_sfuid("sfu-1");
                         r.set_sfuudpaddress("127.0.0.1:40404");
                       }),
                       &direct)
                  .ok());
  EXPECT_GT(direct.mixhalludpport(), 0u);

  // Request builders for e1; each lambda captures its speaker and SFU ids by value, since the
  // returned message is filled at once.
  auto attach = [](const char* speaker, const char* sfu) {
    return With<::proto::AttachSpeakerReq>([=](auto& r) {
      r.set_eventid("e1");
      r.set_speakerid(speaker);
      r.set_sfuid(sfu);
      r.set_audiocodec(::proto::G711_PCMU);
      r.set_mixedtrackssrc(77);
    });
  };
  auto track = [](const char* speaker) {
    return With<::proto::AddTrackReq>([=](auto& r) {
      r.set_eventid("e1");
      r.set_speakerid(speaker);
      r.set_ssrctrack(1234);
      r.set_ismaintrack(true);
    });
  };
  auto mic = [](const char* speaker) {
    return With<::proto::SetMicStateReq>([=](auto& r) {
      r.set_eventid("e1");
      r.set_speakerid(speaker);
      r.set_state(true);
    });
  };
  auto ns = [](const char* speaker) {
    return With<::proto::SetNoiseSuppressionStateReq>([=](auto& r) {
      r.set_eventid("e1");
      r.set_speakerid(speaker);
      r.set_state(true);
    });
  };
  auto detach = [](const char* speaker) {
    return With<::proto::DetachSpeakerReq>([=](auto& r) {
      r.set_eventid("e1");
      r.set_speakerid(speaker);
    });
  };
  struct Case {
    const char* name;
    grpc::Status st;
    StatusCode code;
    std::string message;  // checked when not empty
  };
  // Order matters: sp-1 is attached before its track, mic and noise suppression are set, the
  // unknown-speaker detach runs while sp-1 is still there, and the SFU-wide removal runs after
  // sp-1 is gone.
  const Case cases[] = {
      {"attach", srv.Call(&S::AttachSpeaker, attach("sp-1", "sfu-1")), StatusCode::OK, ""},
      {"attach on an unknown SFU link", srv.Call(&S::AttachSpeaker, attach("sp-2", "sfu-x")), StatusCode::INTERNAL, ""},
      {"track", srv.Call(&S::AddTrack, track("sp-1")), StatusCode::OK, ""},
      {"track of an unknown speaker", srv.Call(&S::AddTrack, track("nobody")), StatusCode::NOT_FOUND, "user not exist"},
      {"mic", srv.Call(&S::SetMicState, mic("sp-1")), StatusCode::OK, ""},
      {"mic of an unknown speaker", srv.Call(&S::SetMicState, mic("nobody")), StatusCode::NOT_FOUND, "user not exist"},
      {"noise suppression", srv.Call(&S::SetNoiseSuppressionState, ns("sp-1")), StatusCode::OK, ""},
      {"noise suppression of an unknown speaker", srv.Call(&S::SetNoiseSuppressionState, ns("nobody")),
       StatusCode::NOT_FOUND, "user not exist"},
      {"detach of an unknown speaker", srv.Call(&S::DetachSpeaker, detach("nobody")), StatusCode::NOT_FOUND,
       "user not exist"},
      {"detach", srv.Call(&S::DetachSpeaker, detach("sp-1")), StatusCode::OK, ""},
      {"remove all of an SFU",
       srv.Call(&S::DeleteAllSpeakersFromSFU, With<::proto::DeleteAllSpeakersFromSFUReq>([](auto& r) {
                  r.set_eventid("e1");
                  r.set_sfuid("sfu-1");
                })),
       StatusCode::OK, ""},
      {"an SFU offer that is no session description",
       srv.Call(&S::ConnectSFUPC, With<::proto::ConnectSFUPCReq>([](auto& r) {
                  r.set_eventid("e1");
                  r.set_sdp("x");
                })),
       StatusCode::INTERNAL, ""},
      {"a peer hub's offer that is no session description",
       srv.Call(&S::ConnectAnotherMixhall, With<::proto::ConnectAnotherMixhallReq>([](auto& r) {
                  r.set_eventid("e1");
                  r.set_frommixhallid("other");
                  r.set_offer("x");
                })),
       StatusCode::INTERNAL, ""},
      {"active speaker while nobody speaks",
       srv.Call(&S::GetActiveVoiceDetect, With<::proto::GetActiveVoiceDetectReq>([](auto& r) { r.set_eventid("e1"); })),
       StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.error_code(), c.code) << c.name << ": " << c.st.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(c.st.error_message(), c.message) << c.name;
    }
  }

  ::proto::SetEventLiveStateResp live;
  // The keep-alive answers with the mixhall id given at launch.
  ASSERT_TRUE(srv.Call(&S::SetEventLiveState, With<::proto::SetEventLiveStateReq>([](auto& r) { r.set_eventid("e1"); }),
                       &live)
                  .ok());
  EXPECT_EQ(live.mixhallid(), "mix-1");
  // Holds the hub itself, so its state can still be read after the registry drops it.
  auto hub = *srv.Server().Registry().GetEvent("e1");
  ASSERT_TRUE(srv.Call(&S::TerminateEvent, With<::proto::TerminateEventReq>([](auto& r) { r.set_eventid("e1"); })).ok());
  // The hub has stopped by the time TerminateEvent answers; its removal from the registry may come
  // later, hence the wait.
  EXPECT_FALSE(hub->IsWork());
  ASSERT_TRUE(Eventually([&] { return !srv.Server().Registry().GetEvent("e1").ok(); }));
}

// Which methods record their duration and which write a "Method '...'" line, one call each on a
// live event.
TEST(GrpcServer, WhatIsMeasuredAndWhatIsLogged) {
  Served srv;
  using S = ::proto::MixHall::Stub;
  ASSERT_TRUE(srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-log"); })).ok());
  auto evt = [](auto& r) { r.set_eventid("e-log"); };
  // metric and logLabel can differ: StartRecordAudioToFile is timed under its method name but
  // logged as StartRecordToFile.
  struct Case {
    const char* metric;   // label of the histogram, nullptr: not measured
    const char* logLabel;  // label of the line, nullptr: not logged
    std::function<void()> call;
  };
  // TerminateEvent comes last, since it ends the event the cases before it use; the recording
  // calls without a base path are refused, which is still measured and logged.
  const Case cases[] = {
      {"SetEventLiveState", nullptr, [&] { srv.Call(&S::SetEventLiveState, With<::proto::SetEventLiveStateReq>(evt)); }},
      {"GetActiveVoiceDetect", nullptr,
       [&] { srv.Call(&S::GetActiveVoiceDetect, With<::proto::GetActiveVoiceDetectReq>(evt)); }},
      {nullptr, nullptr, [&] { srv.Call(&S::HealthCheckMixhall, ::proto::HealthCheckReq()); }},
      {nullptr, nullptr, [&] { srv.Call(&S::SetRecordAudioLive, With<::proto::SetRecordAudioLiveRequest>(evt)); }},
      {"StartRecordAudioToFile", "StartRecordToFile",
       [&] { srv.Call(&S::StartRecordAudioToFile, With<::proto::StartRecordAudioToFileRequest>(evt)); }},
      {"StopRecordAudioToFile", "StopRecordToFile",
       [&] { srv.Call(&S::StopRecordAudioToFile, With<::proto::StopRecordAudioToFileRequest>(evt)); }},
      {"StartSpeechRecord", "StartSpeechRecord",
       [&] { srv.Call(&S::StartSpeechRecord, With<::proto::StartSpeechRecordRequest>(evt)); }},
      {"TerminateEvent", "TerminateEvent", [&] { srv.Call(&S::TerminateEvent, With<::proto::TerminateEventReq>(evt)); }},
  };
  for (const Case& c : cases) {
    // Counts taken before each call, so the checks see only what this call added.
    const auto before = c.metric ? Observations(c.metric) : 0;
    const auto lines = srv.Log().Lines().size();
    // Neither the health check nor the keep-alive of a recording may ever add a sample, whatever
    // call runs.
    const auto healthBefore = Observations("HealthCheckMixhall") + Observations("SetRecordAudioLive");
    c.call();
    if (c.metric) {
      EXPECT_EQ(Observations(c.metric), before + 1) << c.metric;
    }
    EXPECT_EQ(Observations("HealthCheckMixhall") + Observations("SetRecordAudioLive"), healthBefore);
    const auto all = srv.Log().Lines();
    std::size_t methodLines = 0;
    // Counts only the method lines added by this case, from the log's length before the call.
    for (std::size_t i = lines; i < all.size(); ++i) methodLines += all[i].find("Method '") != std::string::npos;
    if (c.logLabel) {
      // Count scans the whole log; 1 holds because each label appears once in the table.
      EXPECT_EQ(srv.Log().Count(std::string("Method '") + c.logLabel + "'"), 1u) << c.logLabel;
    } else {
      EXPECT_EQ(methodLines, 0u) << (c.metric ? c.metric : "unmeasured call");
    }
  }
  // The empty base path is refused before the lookup, and the refusal is measured and logged.
  EXPECT_EQ(srv.Log().Count("Method 'StartRecordToFile' error,err='rpc error: code = InvalidArgument desc = empty s3 base path'"), 1u);
  // An unmapped error is written as its own text, not in the status form.
  srv.Call(&S::StopRecordAudioToFile, With<::proto::StopRecordAudioToFileRequest>([](auto& r) { r.set_eventid("gone"); }));
  // The unmapped lookup error is written as its own text 'event not exist', not as 'rpc error:
  // code = ...'.
  EXPECT_EQ(srv.Log().Count("Method 'StopRecordToFile' error,err='event not exist', request='EventID:\\\"gone\\\"'"), 1u);
}

// The served calls over the recorders of a live event, with the fake records, events and key
// services; the store is down, which only the uploads after a stop would notice.
class RecordingCalls : public ::testing::Test {
 protected:
  // The fakes of the records, events, key and store services; the store is down, which the calls
  // here never reach.
  RecordingCalls() : peers_(repositories::testkit::Store::kDown) {
    // Set before Connect and copied into the server's config below, so the created task can be
    // checked to carry this organisation.
    peers_.Config().Organization = "org-of-this-instance";
    peers_.Connect();
    // The hubs reach the fakes only through these clients.
    mixhallManager::Clients clients;
    clients.quillet = peers_.Quillet();
    clients.kms = peers_.Kms();
    clients.eventService = peers_.Events();
    clients.s3Repository = peers_.Repository();
    mixhallManager::Options registry;
    // The registry posts the work that outlives a call to this pool, so the destructor can wait
    // for all of it.
    registry.background = &background_;
    // Copies the fakes' addresses, timeouts, retry counts and record settings into the server's
    // config, so the server's clients talk to the fakes.
    srv_ = std::make_unique<Served>(std::move(registry), [this](configs::Config& c) {
      const configs::Config& p = peers_.Config();
      c.Organization = p.Organization;
      c.Gateway = p.Gateway;
      c.KMS = p.KMS;
      c.GRPC.DefaultTimeoutSec = p.GRPC.DefaultTimeoutSec;
      c.GRPC.DefaultCallRetryCount = p.GRPC.DefaultCallRetryCount;
      c.GRPC.BackoffTimeMs = p.GRPC.BackoffTimeMs;
      c.S3 = p.S3;
      c.Record = p.Record;
      c.SpeechRecord = p.SpeechRecord;
    }, clients);
    // Every test of this fixture starts with e-rec launched.
    EXPECT_TRUE(Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-rec"); })).ok());
  }
  // The stopped records' uploads and task updates run on after the calls return; left running,
  // they would outlive the fakes they talk to and the process's own statics.
  ~RecordingCalls() override {
    // Terminating first stops any record still running, and resetting the server ends the calls,
    // before waiting up to 60 s for the posted uploads and task updates.
    Call(&S::TerminateEvent, With<::proto::TerminateEventReq>([](auto& r) { r.set_eventid("e-rec"); }));
    srv_.reset();
    EXPECT_TRUE(background_.WaitPostedDone(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  }
  using S = ::proto::MixHall::Stub;
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (S::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    return srv_->Call(method, req);
  }
  // A request for e-rec; the requires-expression sets the base path only on request types that
  // have one, so one helper builds all the recording requests.
  template <class Req>
  static Req Of(const std::string& base = {}) {
    Req r;
    r.set_eventid("e-rec");
    if constexpr (requires { r.set_s3basepath(base); }) r.set_s3basepath(base);
    return r;
  }
  grpcclients::testkit::FakeServices& Fakes() { return peers_.Services(); }

  // Declared first, so the fakes outlive the pool and the server; background_ is declared before
  // srv_ and so outlives it too.
  repositories::testkit::RecordingPeers peers_;
  tools::WorkerPool background_{4};
  std::unique_ptr<Served> srv_;
};

TEST_F(RecordingCalls, EachCallReachesItsRecorderAndItsErrorsComeBackUnmapped) {
  using grpcclients::testkit::method::kRecordConvertTaskCreate;
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    StatusCode code;
    std::string message;  // checked when not empty
  };
  // The mix-record start on the cloud with one receiver; used by the refused, timed-out, started
  // and repeated cases.
  auto startMix = [this] {
    auto req = Of<::proto::StartRecordAudioToFileRequest>("rec/e-rec");
    req.add_useridsreceiverecord("u-1");
    req.set_isoncloud(true);
    return Call(&S::StartRecordAudioToFile, req);
  };
  // The cases run in order and build one recorder's life: the keep-alive before any start, two
  // starts whose task creation fails, a start refused for its path, the start that holds, then
  // each of pause, resume and stop twice.
  const Case cases[] = {
      {"keep-alive without a mix record", [&] { return Call(&S::SetRecordAudioLive, Of<::proto::SetRecordAudioLiveRequest>()); },
       StatusCode::UNKNOWN, "audio record already stopped"},
      {"mix record whose task the records service refuses",
       [&] {
         // The next task creation fails UNAVAILABLE; UnmappedStatus keeps the called service's
         // code, so the caller sees UNAVAILABLE under the start's wrapped text.
         Fakes().FailNext(kRecordConvertTaskCreate, grpc::Status(StatusCode::UNAVAILABLE, "records down"));
         return startMix();
       },
       StatusCode::UNAVAILABLE, "start audio record: rpc error: code = Unavailable desc = records down"},
      {"mix record whose task creation runs out of time",
       [&] {
         // The called service's DEADLINE_EXCEEDED reaches the caller as that code; the text is not
         // pinned.
         Fakes().FailNext(kRecordConvertTaskCreate, grpc::Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
         return startMix();
       },
       StatusCode::DEADLINE_EXCEEDED, ""},
      {"mix record under a base path that is no object key",
       [&] { return Call(&S::StartRecordAudioToFile, Of<::proto::StartRecordAudioToFileRequest>("rec/a\nb")); },
       StatusCode::UNKNOWN, "start audio record: s3 base path \"rec/a\\nb\" holds a control character"},
      {"mix record", startMix, StatusCode::OK, ""},
      {"mix record again", startMix, StatusCode::UNKNOWN, "start audio record: audio record already started"},
      {"keep-alive", [&] { return Call(&S::SetRecordAudioLive, Of<::proto::SetRecordAudioLiveRequest>()); },
       StatusCode::OK, ""},
      {"pause", [&] { return Call(&S::PauseRecordAudioToFile, Of<::proto::PauseRecordAudioToFileRequest>()); },
       StatusCode::OK, ""},
      {"pause again", [&] { return Call(&S::PauseRecordAudioToFile, Of<::proto::PauseRecordAudioToFileRequest>()); },
       StatusCode::UNKNOWN, "audio record already stopped"},
      {"resume", [&] { return Call(&S::ResumeRecordAudioToFile, Of<::proto::ResumeRecordAudioToFileRequest>()); },
       StatusCode::OK, ""},
      {"resume again", [&] { return Call(&S::ResumeRecordAudioToFile, Of<::proto::ResumeRecordAudioToFileRequest>()); },
       StatusCode::UNKNOWN, "audio record already started"},
      {"stop", [&] { return Call(&S::StopRecordAudioToFile, Of<::proto::StopRecordAudioToFileRequest>()); },
       StatusCode::OK, ""},
      {"stop again", [&] { return Call(&S::StopRecordAudioToFile, Of<::proto::StopRecordAudioToFileRequest>()); },
       StatusCode::UNKNOWN, "audio record already stopped"},
      {"speech record", [&] {
         // The speech record is started with a convert task id of the caller's.
         auto req = Of<::proto::StartSpeechRecordRequest>("speech/e-rec");
         req.set_recordconverttaskid("convert-7");
         return Call(&S::StartSpeechRecord, req);
       }, StatusCode::OK, ""},
      {"speech record again",
       [&] { return Call(&S::StartSpeechRecord, Of<::proto::StartSpeechRecordRequest>("speech/e-rec")); },
       StatusCode::UNKNOWN, "audio record already started"},
      {"speech pause", [&] { return Call(&S::PauseSpeechRecord, Of<::proto::PauseSpeechRecordRequest>()); },
       StatusCode::OK, ""},
      {"speech pause again", [&] { return Call(&S::PauseSpeechRecord, Of<::proto::PauseSpeechRecordRequest>()); },
       StatusCode::UNKNOWN, "audio record already stopped"},
      {"speech resume", [&] { return Call(&S::ResumeSpeechRecord, Of<::proto::ResumeSpeechRecordRequest>()); },
       StatusCode::OK, ""},
      {"speech resume again", [&] { return Call(&S::ResumeSpeechRecord, Of<::proto::ResumeSpeechRecordRequest>()); },
       StatusCode::UNKNOWN, "audio record already started"},
      {"speech stop", [&] { return Call(&S::StopSpeechRecord, Of<::proto::StopSpeechRecordRequest>()); },
       StatusCode::OK, ""},
      {"speech stop again", [&] { return Call(&S::StopSpeechRecord, Of<::proto::StopSpeechRecordRequest>()); },
       StatusCode::UNKNOWN, "audio record already stopped"},
  };
  // Each call is made when its case comes up, so the table's order is the order of the calls.
  for (const Case& c : cases) {
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message) << c.name;
    }
  }
  // The task of the record that started: its receivers, its place and this instance's
  // organisation, whatever the caller sent.
  const auto created = Fakes().Requests<quillet::RecordConvertTaskCreateRequest>(kRecordConvertTaskCreate);
  ASSERT_EQ(created.size(), 3u) << "two refused, one started";
  EXPECT_EQ(created[2].users_ids_from_signalling_size(), 1);
  EXPECT_EQ(created[2].users_ids_from_signalling(0), "u-1");
  EXPECT_TRUE(created[2].is_on_cloud());
  EXPECT_EQ(created[2].organization_id(), "org-of-this-instance");
  EXPECT_EQ(created[2].event_id(), "e-rec");
  // Each success line appears once; the refused starts wrote error lines, one of which is pinned
  // below with the wrapped status text.
  EXPECT_EQ(srv_->Log().Count("Method 'StartRecordToFile' success"), 1u);
  EXPECT_EQ(srv_->Log().Count("Method 'StopRecordToFile' success"), 1u);
  EXPECT_EQ(srv_->Log().Count("Method 'StartRecordToFile' error,err='start audio record: rpc error: code = Unavailable desc = records down'"), 1u);
}

// The keep-alive never waits for the recorder's control lock, which a start holds while the
// records service creates its task.
TEST_F(RecordingCalls, KeepAliveAnswersWhileAStartHoldsTheRecorder) {
  using grpcclients::testkit::method::kRecordConvertTaskCreate;
  // The fake keeps the task-creation call pending until Release, so the start stays inside it.
  Fakes().Hold(kRecordConvertTaskCreate);
  auto start = std::async(std::launch::async, [this] {
    return Call(&S::StartRecordAudioToFile, Of<::proto::StartRecordAudioToFileRequest>("rec/held"));
  });
  // Once the fake has the call, the start is holding the recorder's control lock.
  ASSERT_TRUE(Fakes().WaitForCalls(1, kRecordConvertTaskCreate));
  // The keep-alive answers at once, with the recorder's state as it was before the start: not yet
  // started.
  const grpc::Status live = Call(&S::SetRecordAudioLive, Of<::proto::SetRecordAudioLiveRequest>());
  EXPECT_EQ(live.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(live.error_message(), "audio record already stopped");
  // A zero wait proves the start is still held while the keep-alive has already answered.
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the start is still held";
  Fakes().Release(kRecordConvertTaskCreate);
  EXPECT_TRUE(start.get().ok());
  // With the start done, the same keep-alive succeeds.
  EXPECT_TRUE(Call(&S::SetRecordAudioLive, Of<::proto::SetRecordAudioLiveRequest>()).ok());
}

// URLs without user information pass unchanged; with it, everything between the scheme (and its
// "//" if any) and the host is masked, the scheme matched in any case.
TEST(MaskedURL, UserInformationOfAnIceServerURLIsMasked) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"turn:turn.example.test:3478", "turn:turn.example.test:3478"},
      {"stun:stun.example.test:19302?transport=udp", "stun:stun.example.test:19302?transport=udp"},
      {"turn:alice:s3cr3t@turn.example.test:3478?transport=tcp", "turn:***@turn.example.test:3478?transport=tcp"},
      {"turns:alice@turn.example.test", "turns:***@turn.example.test"},
      {"STUN:alice:pw@stun.example.test", "STUN:***@stun.example.test"},
      {"turn://alice:pw@turn.example.test:3478", "turn://***@turn.example.test:3478"},
      // A password holding the characters that would end a user information early.
      {"turn:alice:p@ss/w?rd@turn.example.test", "turn:***@turn.example.test"},
      // Without an ICE scheme the first part may be the user name itself.
      {"alice:s3cr3t@turn.example.test", "***@turn.example.test"},
      {"turn:@turn.example.test", "turn:***@turn.example.test"},
      {"", ""},
  };
  // Each case reports its input on failure.
  for (const auto& c : cases) EXPECT_EQ(grpcServer::MaskedURL(c.url), c.want) << c.url;
}

// The requests with ICE servers as the log and /debug/requests write them: no user name, no
// credential, and the URLs' user information masked; the hub still gets the request whole.
TEST(GrpcServer, IceCredentialsNeverReachTheLogNorTheRequestPages) {
  Served srv;
  using S = ::proto::MixHall::Stub;
  // One plain URL and one with user information, plus a user name and credential that must never
  // be written.
  auto ice = [](::proto::IceServers* s) {
    s->add_urls("turn:turn.example.test:3478");
    s->add_urls("turn:url-user:url-s3cr3t@turn.example.test:3478?transport=tcp");
    s->set_username("alice-user");
    s->set_credential("s3cr3t-credential");
  };
  // The event is not launched, so both calls fail at the lookup, and yet each writes its request
  // to the log and the request pages.
  srv.Call(&S::ConnectAnotherMixhall, With<::proto::ConnectAnotherMixhallReq>([&](auto& r) {
             r.set_eventid("e-ice");
             r.set_offer("offer-text");
             ice(r.add_iceserversforanswerer());
           }));
  srv.Call(&S::RequestConnectAnotherMixhalls, With<::proto::RequestConnectAnotherMixhallsReq>([&](auto& r) {
             r.set_eventid("e-ice");
             ice(r.add_iceserversforofferer());
           }));
  // Each URL shows once per call: two calls, 2 each; the offer only in ConnectAnotherMixhall's
  // line.
  EXPECT_EQ(srv.Log().Count("turn:turn.example.test:3478"), 2u);
  EXPECT_EQ(srv.Log().Count("turn:***@turn.example.test:3478?transport=tcp"), 2u);
  EXPECT_EQ(srv.Log().Count("offer-text"), 1u) << "session descriptions are written whole";
  // The request pages are process-wide, shared with every other test of the process.
  const std::string pages = trace::Requests::Default().Page();
  EXPECT_NE(pages.find("turn:***@turn.example.test:3478?transport=tcp"), std::string::npos) << pages;
  // The user name and credential are left out of the logged request entirely, and the URL's user
  // information is masked.
  for (const char* secret : {"alice-user", "s3cr3t-credential", "url-user", "url-s3cr3t"}) {
    EXPECT_EQ(srv.Log().Count(secret), 0u) << secret;
    EXPECT_EQ(pages.find(secret), std::string::npos) << secret;
  }
}

// A caller's text of megabytes (an id, an address the hub cannot parse) is written by its
// call's log line clipped, with its length, and by the request pages clipped too.
TEST(GrpcServer, LongRequestTextsAreClippedInTheLogAndTheRequestPages) {
  Served srv;
  using S = ::proto::MixHall::Stub;
  // 4,000,000 bytes of id; the event does not exist, so the call ends NOT_FOUND and writes a warn
  // line.
  const std::string id(4'000'000, 'i');
  EXPECT_EQ(srv.Call(&S::TerminateEvent, With<::proto::TerminateEventReq>([&](auto& r) { r.set_eventid(id); }))
                .error_code(),
            StatusCode::NOT_FOUND);
  ASSERT_TRUE(srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-long"); })).ok());
  const std::string address(1'000'000, 'a');
  const grpc::Status direct = srv.Call(&S::ConnectSFUDirect, With<::proto::ConnectSFUDirectReq>([&](auto& r) {
    r.set_eventid("e-long");
    r.set_sfuid("sfu-long");
    r.set_sfuudpaddress(address);
  }));
  EXPECT_FALSE(direct.ok());

  const auto terminated = srv.Log().Messages("warn");
  std::size_t seen = 0;
  for (const std::string& line : terminated) {
    if (line.find("Method 'TerminateEvent'") != std::string::npos) {
      ++seen;
      // One clipped text of 4096 bytes plus the line's own words: under 4096 + 200 = 4296 bytes.
      EXPECT_LT(line.size(), grpcServer::kLoggedTextMax + 200);
      // The clipped text is the request 'EventID:"' + id + '"', 8 + 1 + 4,000,000 + 1 = 4,000,010
      // bytes, which the line gives as its length.
      EXPECT_NE(line.find("iiii... (" + std::to_string(id.size() + 10) + " bytes)'"), std::string::npos)
          << line.substr(line.size() - 200);
    }
    if (line.find("Method 'ConnectSFUDirect'") != std::string::npos) {
      ++seen;
      // The error names the address, and the request holds it: both clipped.
      EXPECT_LT(line.size(), 2 * grpcServer::kLoggedTextMax + 400);
      EXPECT_NE(line.find("aaaa... ("), std::string::npos);
    }
  }
  EXPECT_EQ(seen, 2u);
  const std::string pages = trace::Requests::Default().Page();
  // The page holds the entries of every test in the process, yet stays small since each entry is
  // clipped.
  EXPECT_LT(pages.size(), 100'000u) << "each entry's request and status clipped at 1 KiB";
}

// The lines of the debug server's /debug/requests section of one method.
std::string RequestsOf(const std::string& method) {
  const std::string page = trace::Requests::Default().Page();
  const auto at = page.find("\n/proto.MixHall/" + method + ":");
  if (at == std::string::npos) return {};
  // With no blank line after the section, find gives npos and substr takes the rest of the page.
  return page.substr(at + 1, page.find("\n\n", at + 1) - at - 1);
}

TEST(GrpcServer, DebugRequestsListEveryServedCallWithItsStatusAndNoIceCredentials) {
  Served srv;
  using S = ::proto::MixHall::Stub;
  auto launch = With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-trace"); });
  ASSERT_TRUE(srv.Call(&S::LaunchEvent, launch).ok());
  EXPECT_EQ(srv.Call(&S::LaunchEvent, launch).error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_TRUE(srv.Call(&S::HealthCheckMixhall, ::proto::HealthCheckReq()).ok());
  EXPECT_FALSE(srv.Call(&S::ConnectAnotherMixhall, With<::proto::ConnectAnotherMixhallReq>([&](auto& r) {
                          r.set_eventid("e-trace");
                          r.set_offer("not-an-offer");
                          auto* ice = r.add_iceserversforanswerer();
                          ice->add_urls("turn:turn.example.test:3478");
                          ice->set_username("alice-user");
                          ice->set_credential("s3cr3t-credential");
                        })).ok());
  EXPECT_EQ(srv.Call(&S::TerminateEvent, With<::proto::TerminateEventReq>([](auto& r) { r.set_eventid("e-gone"); }))
                .error_code(),
            StatusCode::NOT_FOUND);

  // An entry: four spaces, one token, the duration in ms, the status (its code name, with ":
  // message" when not OK), then the request text holding has.
  const auto line = [](const std::string& status, const std::string& has) {
    return std::regex("\n    \\S+  [0-9.]+ ms  " + status + "  request='[^\n]*" + has);
  };
  const std::string launched = RequestsOf("LaunchEvent");
  EXPECT_TRUE(std::regex_search(launched, line("OK", "\"e-trace\""))) << launched;
  EXPECT_TRUE(std::regex_search(launched, line("AlreadyExists: event already exist", "\"e-trace\""))) << launched;
  // The health check writes no log line but is still listed here.
  EXPECT_TRUE(std::regex_search(RequestsOf("HealthCheckMixhall"), line("OK", ""))) << "calls that are not logged too";
  EXPECT_TRUE(std::regex_search(RequestsOf("TerminateEvent"), line("NotFound: event not exist", "\"e-gone\"")));
  const std::string connected = RequestsOf("ConnectAnotherMixhall");
  // The URL stays in the listed request while the user name and credential are absent from the
  // whole page.
  EXPECT_TRUE(std::regex_search(connected, line("Internal: .*", "turn:turn.example.test:3478"))) << connected;
  for (const char* secret : {"alice-user", "s3cr3t-credential"})
    EXPECT_EQ(trace::Requests::Default().Page().find(secret), std::string::npos) << secret;
}

// Kept out of line so its frame is on the stack the recovery logs.
[[gnu::noinline]] customErrors::Result<mixhall::MixHallPtr> BuildHubOrThrow() {
  throw std::runtime_error("hub factory blew up");
}

// A throw in a handler's work is caught by the panic guard: the call answers INTERNAL, the panic
// is counted, the duration is still recorded, and the server goes on serving.
TEST(GrpcServer, HandlerFailureIsRecoveredCountedTimedAndServingGoesOn) {
  mixhallManager::Options o;
  std::atomic<int> builds{0};
  o.newHub = [&builds](const std::string& e, const std::string& m, logger::Sugared l,
                       std::shared_ptr<const configs::Config> c,
                       mixhall::MixHall::Collaborators with) -> customErrors::Result<mixhall::MixHallPtr> {
    // Only the first build throws; the later ones use the real factory, so the same event can be
    // launched again below.
    if (++builds == 1) return BuildHubOrThrow();
    return mixhall::MixHall::NewMixhall(e, m, std::move(l), std::move(c), std::move(with));
  };
  Served srv(std::move(o));
  using S = ::proto::MixHall::Stub;
  const auto timedBefore = Observations("LaunchEvent");
  // The recovery counter's series for this method and this exception's text.
  const prometheus::Labels panicked{{"method", "/proto.MixHall/LaunchEvent"}, {"panic", "hub factory blew up"}};
  auto panics = [&] {
    auto s = metrics::testkit::FindSeries(metrics::GrpcServerPanicRecoveryCount(), panicked);
    return s ? s->counter.value : 0.0;
  };
  // Counters are process-wide, so the test compares against the value before its call.
  const double countBefore = panics();

  // The caller gets INTERNAL with the exception's text as the message.
  const auto st = srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-panic"); }));
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "hub factory blew up");
  EXPECT_EQ(panics(), countBefore + 1);
  EXPECT_EQ(Observations("LaunchEvent"), timedBefore + 1) << "the duration is recorded on the way out";
  const auto errors = srv.Log().Messages("error");
  // Exactly one recovery line; its stack must name both the throwing function and the handler.
  ASSERT_EQ(srv.Log().Count("PANIC recovered, panic=hub factory blew up, stack="), 1u);
  for (const auto& m : errors) {
    if (m.find("PANIC recovered") == std::string::npos) continue;
    // The stack of the throw: the throwing function and the handler that called it.
    EXPECT_NE(m.find("BuildHubOrThrow"), std::string::npos) << m;
    EXPECT_NE(m.find("grpcServer::Server::LaunchEvent"), std::string::npos) << m;
  }
  EXPECT_TRUE(srv.Call(&S::HealthCheckMixhall, ::proto::HealthCheckReq()).ok());
  // The failed launch left nothing in its way: the same event launches (the call's own
  // deadline bounds a wait for a launch wrongly still marked in progress).
  EXPECT_TRUE(srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-panic"); })).ok());
}

// The served launch waits for a launch of the same event in progress only as long as its
// caller waits: its handler answers (and logs) at the call's deadline, the first launch still
// building.
TEST(GrpcServer, LaunchMeetingALaunchInProgressEndsAtTheCallsDeadline) {
  // building tells the test the factory was entered; release lets the factory finish, and its
  // shared future is copied into the factory so the factory's thread can wait on it.
  std::promise<void> building;
  std::promise<void> release;
  auto released = release.get_future().share();
  mixhallManager::Options o;
  o.newHub = [&building, released](const std::string& e, const std::string& m, logger::Sugared l,
                                   std::shared_ptr<const configs::Config> c,
                                   mixhall::MixHall::Collaborators with) -> customErrors::Result<mixhall::MixHallPtr> {
    building.set_value();
    released.wait();
    return mixhall::MixHall::NewMixhall(e, m, std::move(l), std::move(c), std::move(with));
  };
  Served srv(std::move(o));
  using S = ::proto::MixHall::Stub;
  auto launch = With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-slow"); });
  // The first launch blocks inside the factory, so the event stays marked as being launched.
  auto first = std::async(std::launch::async, [&] { return srv.Call(&S::LaunchEvent, launch); });
  building.get_future().wait();
  grpc::ClientContext ctx;
  // The second launch may wait only 300 ms, then its handler has to give up.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  ::proto::LaunchResp resp;
  // The handler gives up at the very deadline the client's own timer fires at: which of the two
  // the client sees first is a race, and either is the call ending on time.
  const grpc::Status st = srv.Stub().LaunchEvent(&ctx, launch, &resp);
  // A DEADLINE_EXCEEDED from the client's own timer is also a call ending on time; any other
  // answer must be the handler's.
  if (st.error_code() != StatusCode::DEADLINE_EXCEEDED) {
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "another launch of the event still in progress: context deadline exceeded");
  }
  // One logged error proves the handler itself returned instead of waiting on.
  const bool answered = Eventually(
      [&] { return srv.Log().Count("another launch of the event still in progress: context deadline exceeded") == 1; });
  // Released whatever the outcome, so the first launch completes and its thread can be joined.
  release.set_value();
  EXPECT_TRUE(answered) << "the second launch's handler is still waiting";
  EXPECT_TRUE(first.get().ok());
}

// With manual timers the watchdog moves only when the test advances them; MaxPingTime 1000 ms is
// its wait.
TEST(GrpcServer, KeepAliveRenewsTheWatchdogWithoutATask) {
  auto timers = tools::Timers::NewManual();
  mixhallManager::Options o;
  o.hub.timers = timers.get();
  Served srv(std::move(o), [](configs::Config& c) { c.MaxPingTime = 1000; });
  using S = ::proto::MixHall::Stub;
  ASSERT_TRUE(srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) { r.set_eventid("e-ping"); })).ok());
  auto hub = *srv.Server().Registry().GetEvent("e-ping");
  // Five rounds of 900 ms, 4500 ms in all, each followed by a keep-alive: far past 1000 ms, so
  // only the keep-alives keep the hub up.
  for (int i = 0; i < 5; ++i) {
    timers->Advance(std::chrono::milliseconds(900));
    ASSERT_TRUE(srv.Call(&S::SetEventLiveState, With<::proto::SetEventLiveStateReq>([](auto& r) {
                           r.set_eventid("e-ping");
                         })).ok());
  }
  // 900 ms after the last keep-alive is under 1000 ms: still up.
  timers->Advance(std::chrono::milliseconds(900));
  EXPECT_TRUE(hub->IsWork()) << "every ping renewed the 1000 ms watchdog";
  // 900 + 200 = 1100 ms passes 1000 ms; the stop runs asynchronously, hence the wait.
  timers->Advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(Eventually([&] { return !hub->IsWork(); }));
}

// A plain error gives UNKNOWN; a called service's status keeps its code, even wrapped; the message
// is always the error's whole text, wrap prefix included.
TEST(UnmappedStatus, KeepsTheCodeOfACalledServiceElseUnknown) {
  struct Case {
    customErrors::Error err;
    StatusCode want;
  } cases[] = {
      {customErrors::Error::New("disk full"), StatusCode::UNKNOWN},
      {customErrors::Wrap(grpcclient::StatusError(grpc::Status(StatusCode::UNAVAILABLE, "down")), "create task"),
       StatusCode::UNAVAILABLE},
      {grpcclient::StatusError(grpc::Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")),
       StatusCode::DEADLINE_EXCEEDED},
      {customErrors::Wrap(grpcclient::StatusError(grpc::Status(StatusCode::CANCELLED, "Cancelled")), "x"),
       StatusCode::CANCELLED},
  };
  for (const Case& c : cases) {
    const grpc::Status st = grpcServer::UnmappedStatus(c.err);
    EXPECT_EQ(st.error_code(), c.want) << c.err.Text();
    EXPECT_EQ(st.error_message(), c.err.Text());
  }
}

// The code names follow the Go spelling: CANCELLED is "Canceled"; the text form writes an empty
// message as "" and a UTF-8 string unescaped.
TEST(StatusText, GoStyleCodeNames) {
  EXPECT_EQ(grpcServer::StatusText(grpc::Status(StatusCode::NOT_FOUND, "event not exist")),
            "rpc error: code = NotFound desc = event not exist");
  EXPECT_EQ(grpcServer::CodeName(StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(grpcServer::CodeName(StatusCode::INVALID_ARGUMENT), "InvalidArgument");
  EXPECT_EQ(grpcServer::CodeName(StatusCode::INTERNAL), "Internal");
  EXPECT_EQ(proto::MessageText(::proto::LaunchResp()), "");
  auto r = With<::proto::AttachSpeakerReq>([](auto& m) {
    m.set_speakerid("сп");
    m.set_micstate(true);
  });
  EXPECT_EQ(proto::MessageText(r), "SpeakerID:\"сп\" MicState:true");
}

}  // namespace

namespace {

// The media controller's call made for RequestConnectAnotherMixhalls runs under the served
// call: the caller giving up cancels it on the controller too.
TEST(GrpcServer, PeerHubConnectionEndsWithTheCallersCancellation) {
  // The fake media controller; UseFakes points the config's addresses at it.
  grpcclients::testkit::FakeServices controller;
  configs::Config c;
  grpcclients::testkit::UseFakes(c, controller);
  auto mc = grpcclients::NewMediaControllerGrpcClient(c);
  ASSERT_TRUE(mc.ok()) << mc.error().Text();
  mixhallManager::Clients clients;
  clients.mediaController = *mc;
  udpconnectors::UseLoopbackOnlyForICE();
  Served srv({}, {}, clients);
  using S = ::proto::MixHall::Stub;
  ASSERT_TRUE(srv.Call(&S::LaunchEvent, With<::proto::LaunchReq>([](auto& r) {
                    r.set_eventid("e-peer");
                    r.set_mixhallid("m-peer");
                  })).ok());
  const std::string_view relay = grpcclients::testkit::method::kConnectAnotherMixhall;
  // The fake holds the relayed ConnectAnotherMixhall call unanswered.
  controller.Hold(relay);
  grpc::ClientContext call;
  ::proto::RequestConnectAnotherMixhallsReq req;
  req.set_eventid("e-peer");
  req.add_mixhallids("far-hub");
  ::proto::RequestConnectAnotherMixhallsResp resp;
  // Runs on its own thread with a context the test keeps, so it can cancel the call from here.
  auto served = std::async(std::launch::async, [&] { return srv.Stub().RequestConnectAnotherMixhalls(&call, req, &resp); });
  // The relay has reached the controller, so the served handler is waiting on it.
  ASSERT_TRUE(controller.WaitForCalls(1, relay));
  // Cancelling the client's call must end the served call and the relay to the controller alike.
  call.TryCancel();
  EXPECT_EQ(served.get().error_code(), StatusCode::CANCELLED);
  // The held relay is answered CANCELLED though the fake never released it.
  ASSERT_TRUE(Eventually([&] { return controller.CallsOf(relay).at(0).Answered; }));
  EXPECT_EQ(controller.CallsOf(relay).at(0).Code, StatusCode::CANCELLED);
  // The relayed offer names this hub as its sender and the requested hub as its receiver.
  const auto relayed = controller.Requests<::proto::ConnectAnotherMixhallReq>(relay).at(0);
  EXPECT_EQ(relayed.frommixhallid(), "m-peer");
  EXPECT_EQ(relayed.tomixhallid(), "far-hub");
  controller.Release(relay);
}

}  // namespace

namespace {

// Threads of this process, as the kernel counts them.
int Threads() {
  // Linux-only; -1 when no "Threads:" line is found.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Many RequestConnectAnotherMixhalls calls at once on one channel, completed on one thread of
// the test's own.
class Flood {
 public:
  // Starts n asynchronous calls on one completion queue, each tagged with its own Call, then
  // drains their completions on a thread that counts codes and keeps messages in the order calls
  // end.
  Flood(::proto::MixHall::Stub& stub, const std::string& eventID, int n, const std::string& peers = "peer-")
      : calls_(n) {
    for (int i = 0; i < n; ++i) {
      auto& c = calls_[i];
      // Each Call sits behind a unique_ptr, so the address used as its tag and its context stay
      // put.
      c = std::make_unique<Call>();
      c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      ::proto::RequestConnectAnotherMixhallsReq req;
      req.set_eventid(eventID);
      // One distinct peer id per call, "peer-0" to "peer-499" for the flood of 500.
      req.add_mixhallids(peers + std::to_string(i));
      c->reader = stub.AsyncRequestConnectAnotherMixhalls(&c->ctx, req, &cq_);
      c->reader->Finish(&c->resp, &c->st, c.get());
    }
    drain_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      // Next returns false only once the queue is shut down and empty, which ends the thread.
      while (cq_.Next(&tag, &ok)) {
        std::lock_guard lock(mu_);
        const grpc::Status& st = static_cast<Call*>(tag)->st;
        ++codes_[st.error_code()];
        messages_.push_back(st.error_message());
        ++done_;
        // Wakes WaitDone after each ended call.
        cv_.notify_all();
      }
    });
  }
  // Cancels every call and waits for all their completions before shutting the queue down, so
  // every tag is delivered and counted first.
  ~Flood() {
    CancelAll();
    WaitDone(static_cast<int>(calls_.size()), std::chrono::seconds(60));
    cq_.Shutdown();
    drain_.join();
  }
  void CancelAll() {
    for (auto& c : calls_) c->ctx.TryCancel();
  }
  // False when fewer than n calls ended within the timeout.
  bool WaitDone(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::map<StatusCode, int> Codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  // The status messages of the ended calls, in the order they ended.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  // What one call needs until it ends: its context, response, status and reader.
  struct Call {
    grpc::ClientContext ctx;
    ::proto::RequestConnectAnotherMixhallsResp resp;
    grpc::Status st;
    std::unique_ptr<grpc::ClientAsyncResponseReader<::proto::RequestConnectAnotherMixhallsResp>> reader;
  };
  // Declared first, so the queue outlives the calls whose completions it delivers.
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;                       // guarded by mu_
  std::map<StatusCode, int> codes_;    // guarded by mu_
  std::vector<std::string> messages_;  // guarded by mu_
};

// Keepalives of one event every second, as its controller sends them, each waited for as long
// as the hub's watchdog waits.
class KeepAlive {
 public:
  // One keep-alive, then a pause of up to a second, until Stop; the lock is released during each
  // call so Stop and the readers never wait on it.
  KeepAlive(::proto::MixHall::Stub& stub, std::string eventID, std::chrono::milliseconds maxPing)
      : thread_([this, &stub, eventID = std::move(eventID), maxPing] {
          ::proto::SetEventLiveStateReq req;
          req.set_eventid(eventID);
          std::unique_lock lock(mu_);
          while (!stop_) {
            lock.unlock();
            grpc::ClientContext ctx;
            // A keep-alive slower than the watchdog's wait counts as failed.
            ctx.set_deadline(std::chrono::system_clock::now() + maxPing);
            ::proto::SetEventLiveStateResp resp;
            const grpc::Status st = stub.SetEventLiveState(&ctx, req, &resp);
            lock.lock();
            ++(st.ok() ? answered_ : failed_);
            cv_.notify_all();
            // Waits a second between keep-alives unless Stop sets stop_ and notifies.
            cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
          }
        }) {}
  ~KeepAlive() { Stop(); }
  // Safe to call twice: the destructor calls it again after an explicit Stop.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until n more keepalives were answered than when asked.
  bool WaitAnswered(int n) {
    std::unique_lock lock(mu_);
    const int want = answered_ + n;
    return cv_.wait_for(lock, tools::testkit::kPatience, [&] { return answered_ >= want || failed_ > 0; }) &&
           failed_ == 0;
  }
  int Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  int answered_ = 0;   // guarded by mu_
  int failed_ = 0;     // guarded by mu_
  // Declared last, so the mutex, the condition and the counters exist before the constructor
  // starts the thread.
  std::thread thread_;
};

// A server whose media controller accepts connections and never answers.
struct HungController {
  // silent is declared before srv, so its address is ready when Clients(silent) runs in srv's
  // initializer, and it outlives the server.
  explicit HungController(mixhallManager::Options registry = {}, std::chrono::milliseconds maxPing = kMaxPing)
      : srv(std::move(registry), [maxPing](configs::Config& c) { c.MaxPingTime = static_cast<int>(maxPing.count()); },
            Clients(silent)) {}
  // A media-controller client whose only address is the silent service; null when the client could
  // not be built.
  static mixhallManager::Clients Clients(const grpcclients::testkit::SilentService& silent) {
    configs::Config c;
    c.Gateway.Addresses = {silent.Address()};
    auto mc = grpcclients::NewMediaControllerGrpcClient(c);
    EXPECT_TRUE(mc.ok()) << mc.error().Text();
    udpconnectors::UseLoopbackOnlyForICE();
    mixhallManager::Clients clients;
    clients.mediaController = mc.ok() ? *mc : nullptr;
    return clients;
  }
  // Launches with the event id only and gives the registry's hub, or null when it is not there.
  mixhall::MixHallPtr Launch(const std::string& eventID) {
    EXPECT_TRUE(srv.Call(&::proto::MixHall::Stub::LaunchEvent,
                         With<::proto::LaunchReq>([&](auto& r) { r.set_eventid(eventID); }))
                    .ok());
    auto hub = srv.Server().Registry().GetEvent(eventID);
    return hub.ok() ? *hub : nullptr;
  }

  // The watchdog's wait in these tests, 3000 ms.
  static constexpr std::chrono::milliseconds kMaxPing{3000};
  grpcclients::testkit::SilentService silent;
  Served srv;
};

// What a caller sees within "a few seconds" of its cancellation or of the event's end.
constexpr std::chrono::seconds kFewSeconds{5};
// An offer in flight holds its served call's thread and its link's few (receiver, pacer,
// sender, encoder); beside them the server keeps a few pollers of its own.
constexpr int kThreadsPerOffer = 8;
constexpr int kPollerSlack = 8;
// Each held offer's 8 threads, plus 8 for the server's own pollers.
constexpr int kHeldThreads = mixhall::kOffersInFlightPerHub * kThreadsPerOffer + kPollerSlack;

// With the media controller hung, a flood of peer-hub offers holds the hub's few slots and
// every call beyond them fails at once; the event's keepalives and its other calls are
// answered meanwhile. Once the held calls' callers cancel, or the event is terminated, they
// end and give back their threads and their half-made links.
TEST(GrpcServer, OffersUnderAHungMediaControllerAreBoundedAndGiveBackTheirThreads) {
  using S = ::proto::MixHall::Stub;
  // Far more calls than one hub holds slots for.
  constexpr int kFlood = 500;
  const struct {
    const char* name;
    bool terminate;
    StatusCode held;  // what the held calls end with
  } cases[] = {
      {"the callers cancel", false, StatusCode::CANCELLED},
      {"the event is terminated", true, StatusCode::INTERNAL},
  };
  // Each case builds its own server, hub and keep-alive, so the second starts without the first's
  // state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HungController h;
    auto hub = h.Launch("e-flood");
    ASSERT_TRUE(hub);
    KeepAlive keepalive(h.srv.Stub(), "e-flood", HungController::kMaxPing);
    // The first offer starts the process's WebRTC threads, which stay: counted in the baseline.
    grpc::ClientContext first;
    // The warm-up offer cannot finish against the silent controller and ends at its 300 ms
    // deadline.
    first.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    ::proto::RequestConnectAnotherMixhallsResp firstResp;
    EXPECT_EQ(h.srv.Stub()
                  .RequestConnectAnotherMixhalls(&first, With<::proto::RequestConnectAnotherMixhallsReq>([](auto& r) {
                                                   r.set_eventid("e-flood");
                                                   r.add_mixhallids("peer-first");
                                                 }),
                                                 &firstResp)
                  .error_code(),
              StatusCode::DEADLINE_EXCEEDED);
    // Its handler ends after the caller's deadline: once it logged, its slot is back.
    ASSERT_TRUE(Eventually([&] { return h.srv.Log().Count("Method 'RequestConnectAnotherMixhalls' error") == 1; }));
    // The warm-up's half-made link is gone before the baseline is taken.
    ASSERT_TRUE(Eventually([&] { return hub->UserCount() == 0; }));
    const int base = Threads();

    std::atomic<int> most{0};
    std::atomic<bool> sampling{true};
    // Polls the thread count every 5 ms and keeps the highest, for the peak check after the flood.
    std::thread sampler([&] {
      while (sampling) {
        most = std::max(most.load(), Threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    {
      Flood flood(h.srv.Stub(), "e-flood", kFlood);
      // Each call beyond the hub's slots is refused at once with RESOURCE_EXHAUSTED.
      const int beyond = kFlood - mixhall::kOffersInFlightPerHub;
      ASSERT_TRUE(flood.WaitDone(beyond, tools::testkit::kPatience));
      EXPECT_EQ(flood.Codes()[StatusCode::RESOURCE_EXHAUSTED], beyond);
      // The held offers keep their threads; those that served the refused calls go.
      EXPECT_TRUE(Eventually([&] { return Threads() <= base + kHeldThreads; }, kFewSeconds))
          << Threads() << " threads, " << base << " before";
      // Longer than the watchdog's wait: only the keepalives keep the event up.
      EXPECT_TRUE(keepalive.WaitAnswered(static_cast<int>(HungController::kMaxPing / std::chrono::seconds(1)) + 1));
      EXPECT_TRUE(hub->IsWork());
      // Only the refused calls have ended; the held ones still wait on the controller.
      EXPECT_EQ(flood.Done(), beyond) << "the held calls wait on the controller";
      // One user per held offer, each a half-made link.
      EXPECT_EQ(hub->UserCount(), static_cast<std::size_t>(mixhall::kOffersInFlightPerHub));
      ::proto::GetActiveVoiceDetectResp vad;
      grpc::ClientContext asked;
      asked.set_deadline(std::chrono::system_clock::now() + kFewSeconds);
      EXPECT_TRUE(h.srv.Stub()
                      .GetActiveVoiceDetect(&asked, With<::proto::GetActiveVoiceDetectReq>([](auto& r) {
                                              r.set_eventid("e-flood");
                                            }),
                                            &vad)
                      .ok());

      if (c.terminate) {
        // Stopped first, so no keep-alive fails against the terminated event and spoils the Failed
        // check below.
        keepalive.Stop();
        EXPECT_TRUE(h.srv.Call(&S::TerminateEvent, With<::proto::TerminateEventReq>([](auto& r) {
                                 r.set_eventid("e-flood");
                               })).ok());
      } else {
        flood.CancelAll();
      }
      EXPECT_TRUE(flood.WaitDone(kFlood, kFewSeconds)) << flood.Done() << " of " << kFlood << " calls ended";
      // Every held call ends, with CANCELLED or INTERNAL as the case says.
      EXPECT_EQ(flood.Codes()[c.held], mixhall::kOffersInFlightPerHub);
      if (!c.terminate) {
        // After the callers cancel, the hub removes their half-made links.
        EXPECT_TRUE(Eventually([&] { return hub->UserCount() == 0; }, kFewSeconds));
      }
      // Each link's threads are let go once it closed: every one of them is back within a few
      // seconds (a few of the server's own pollers may stay).
      EXPECT_TRUE(Eventually([&] { return Threads() <= base + kPollerSlack; }, kFewSeconds))
          << Threads() << " threads, " << base << " before";
    }
    // The peak is read only after the flood's calls have all ended.
    sampling = false;
    sampler.join();
    // While the flood comes in, the server may serve each call on a thread of its own (up to
    // its own bound on threads); a fault holds a link's threads for each.
    EXPECT_LE(most.load(), base + kFlood + kHeldThreads) << "threads went from " << base;
    EXPECT_EQ(keepalive.Failed(), 0);
    // The watchdog never ended the event while the flood was held.
    EXPECT_EQ(h.srv.Log().Count("Exit event by ping!"), 0u);
  }
}

// The process's bound holds across its hubs: a hub with room of its own refuses an offer while
// the other hubs hold every slot of the process, and a refused offer keeps no slot of either.
TEST(GrpcServer, OffersBeyondTheHubsOrTheProcesssBoundFailAtOnce) {
  // The process allows 3 offers in flight across its hubs, each hub 2.
  mixhall::OfferSlots process(3);
  mixhallManager::Options o;
  o.hub.offersInFlight = 2;
  o.hub.processOffers = &process;
  HungController h(std::move(o));
  ASSERT_TRUE(h.Launch("e-a") && h.Launch("e-b"));
  const std::string hubFull = "too many offers to peer hubs in flight: all 2 of this hub taken";
  const std::string processFull = "too many offers to peer hubs in flight: all 3 of this process taken";
  // Waits until the process has exactly n slots taken.
  auto held = [&](int n) { return Eventually([&] { return process.InUse() == n; }); };
  // One offer that must be refused at once, with the message naming which bound it hit.
  auto refused = [&](const std::string& event, const std::string& why) {
    Flood one(h.srv.Stub(), event, 1, "peer-refused-");
    EXPECT_TRUE(one.WaitDone(1, kFewSeconds));
    EXPECT_EQ(one.Codes()[StatusCode::RESOURCE_EXHAUSTED], 1) << event;
    EXPECT_EQ(one.Messages(), std::vector<std::string>{why}) << event;
  };

  // e-a takes both its hub's slots, 2 of the process's 3; its next offer is refused by its hub.
  Flood a(h.srv.Stub(), "e-a", 2, "peer-a-");
  ASSERT_TRUE(held(2));
  refused("e-a", hubFull);
  // e-b takes the process's last slot; its next offer is refused by the process though e-b's hub
  // still has room.
  Flood b(h.srv.Stub(), "e-b", 1, "peer-b-");
  ASSERT_TRUE(held(3));
  refused("e-b", processFull);
  a.CancelAll();
  ASSERT_TRUE(a.WaitDone(2, kFewSeconds));
  // Cancelling e-a gives back its 2 slots: 1 left in use.
  ASSERT_TRUE(held(1));
  // e-b's refused offer gave its hub's slot back: it has room for one more, not two.
  Flood b2(h.srv.Stub(), "e-b", 1, "peer-b2-");
  ASSERT_TRUE(held(2));
  // e-b now holds both its slots, so the next is refused by the hub: the process-refused offer
  // kept none of e-b's.
  refused("e-b", hubFull);
  b.CancelAll();
  b2.CancelAll();
  EXPECT_TRUE(held(0));
  // The two hub-refused offers, each logged with its status text.
  EXPECT_EQ(h.srv.Log().Count("rpc error: code = ResourceExhausted desc = " + hubFull), 2u);
}

}  // namespace
