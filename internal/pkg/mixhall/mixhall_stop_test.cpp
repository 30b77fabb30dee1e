// The hub's stop from every side: the last reference ending inside it, a fault of the mixing
// loop, the ping watchdog, and attaches of every kind racing it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "logger/capture_testkit.h"
#include "pkg/udpconnectors/webrtc_peer.h"

namespace mixhall {
namespace {

using logger::testkit::CapturedLog;
using testkit::CaptureLink;

std::shared_ptr<const configs::Config> Config() {
  return std::make_shared<const configs::Config>(testkit::TestConfig());
}

// A link whose every chunk write throws, as a fault inside the tick would.
class ThrowingLink final : public udpconnectors::UDPConnector {
 public:
  customErrors::Error AddRemoteWriter(std::uint32_t, udpconnectors::WriterPtr) override { return {}; }
  tools::DonePtr Done() const override { return done_; }
  customErrors::Result<udpconnectors::WriterPtr> GetRemoteWriter(std::uint32_t) const override {
    return customErrors::Error::New("no writer");
  }
  const std::string& InnerID() const override { return id_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  void Stop() override { done_->Close(); }
  customErrors::Error WriteData(const udpconnectors::MixedMsg&) override { throw std::runtime_error("link broke"); }
  customErrors::Error WriteRTP(const rtp::Header&, std::span<const std::uint8_t>) override { return {}; }

 private:
  tools::DonePtr done_ = tools::MakeDone();
  std::string id_ = "throwing-link";
};

void AddLink(MixHall& hub, const std::string& key, udpconnectors::UDPConnectorPtr link) {
  ASSERT_FALSE(hub.Links().AddWithReplace(key, [link](const udpconnectors::LinkContext&) {
    return customErrors::Result<udpconnectors::UDPConnectorPtr>(link);
  }));
}

::proto::AttachSpeakerReq Listener(const std::string& id, const std::string& sfu, bool mic = false) {
  ::proto::AttachSpeakerReq req;
  req.set_speakerid(id);
  req.set_sfuid(sfu);
  req.set_audiocodec(::proto::G711_PCMU);  // a frame every tick, even in silence
  req.set_mixedtrackssrc(5);
  req.set_micstate(mic);
  return req;
}

// Runs fn on a thread of its own and tells whether it returned within the patience; a call
// that hangs is left behind (its thread detached) so that the failure is reported.
bool ReturnsInTime(std::function<void()> fn) {
  auto returned = tools::MakeDone();
  std::thread t([fn = std::move(fn), returned] {
    fn();
    returned->Close();
  });
  if (!returned->WaitFor(testkit::kPatience)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// The hub registry drops a hub when its Done closes, so the last reference may end inside
// Stop, on a thread that holds none itself.
TEST(HubStop, LastReferenceEndingInsideStopDoesNotHangIt) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "with the mixing loop" : "without the loop");
    MixHall::Options o;
    o.startLoop = loop;
    auto made = MixHall::NewMixhall("event-stop-last-ref", "hub", {}, Config(), {}, o);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    std::shared_ptr<MixHall> registry = std::move(made).value();
    std::weak_ptr<MixHall> weak = registry;
    MixHall* raw = registry.get();
    raw->Done()->OnClose([&registry] { registry.reset(); });
    ASSERT_TRUE(ReturnsInTime([raw] { raw->Stop(); })) << "Stop hung";
    EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
    EXPECT_TRUE(weak.expired());
  }
}

// A fault inside a tick stops that hub only, with its two lines; the loop holds no reference
// of its own, so the stop it makes may be where the hub's last reference ends.
TEST(HubStop, FaultInTheMixingLoopLogsAndStopsTheHub) {
  CapturedLog log;
  auto made = MixHall::NewMixhall("event-stop-fault", "hub", log.Log(), Config(), {});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<MixHall> registry = std::move(made).value();
  std::weak_ptr<MixHall> weak = registry;
  tools::DonePtr done = registry->Done();
  done->OnClose([&registry] { registry.reset(); });
  AddLink(*registry, "sfu", std::make_shared<ThrowingLink>());
  ASSERT_TRUE(registry->AddUserWithReplace(Listener("g", "sfu")).ok());
  ASSERT_TRUE(done->WaitFor(testkit::kPatience)) << "the fault did not stop the hub";
  testkit::Eventually([&] { return testkit::DrainPool(tools::WorkerPool::Default()) && weak.expired(); });
  EXPECT_TRUE(weak.expired()) << "the hub was not released after its loop stopped it";

  const auto errors = log.Messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("panic in mixing loop: link broke \n ")) << errors[0];
  EXPECT_EQ(log.Count("\"mixhal exit!\""), 1u);
}

TEST(HubStop, PingWatchdogLogsItsErrorLine) {
  CapturedLog log;
  auto timers = tools::Timers::NewManual();
  auto c = testkit::TestConfig();
  c.MaxPingTime = 1000;
  MixHall::Options o;
  o.startLoop = false;
  o.timers = timers.get();
  auto hub = MixHall::NewMixhall("event-stop-ping", "hub", log.Log(), std::make_shared<const configs::Config>(c), {}, o);
  ASSERT_TRUE(hub.ok()) << hub.error().Text();
  timers->Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(log.Messages("error").empty());
  timers->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE((*hub)->Done()->WaitFor(testkit::kPatience));
  EXPECT_EQ(log.Messages("error"), std::vector<std::string>{"Exit event by ping!"});
  EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
}

// The lines of every family the server serves that carry the event's label.
std::vector<std::string> SeriesOfEvent(const std::string& eventID) {
  const std::string label = "event_id=\"" + eventID + "\"";
  std::vector<std::string> lines;
  std::istringstream text(metrics::ExpositionText(metrics::DefaultRegistry()));
  for (std::string line; std::getline(text, line);)
    if (line.find(label) != std::string::npos) lines.push_back(line);
  return lines;
}

// Every way a user joins a hub.
struct AttachPath {
  const char* name;
  int hubs;
  int attachesEach;  // bounds an attacher whose hub never stops
  // One attach; false once the hub refused it as stopped.
  std::function<bool(MixHall& hub, int attacher, int i)> attach;
};

// Attaches streaming in while the hub stops, one of them held just after its new user counted
// itself and before it joins, while Stop runs: whatever they raced, once Stop has returned no
// series of the event is left (a user counted before the deletion and stopped after it would
// bring its series back at -1, or leave it at 0).
TEST(HubStop, AttachesRacingStopLeaveNoSeriesOfTheEvent) {
  udpconnectors::UseLoopbackOnlyForICE();
  constexpr int kAttachers = 3;
  // The held attach waits a bounded window for Stop to return; where Stop waits for the
  // attach, the window closes after it.
  constexpr int kWindowChoices = 5;  // which attach of a round is held
  const auto cfg = Config();

  // A peer hub's offer to answer; each answer makes a connection of its own.
  MixHall::Options quiet;
  quiet.startLoop = false;
  auto offering = MixHall::NewMixhall("event-stop-race-offerer", "offerer", {}, cfg, {}, quiet);
  ASSERT_TRUE(offering.ok()) << offering.error().Text();
  auto offered = (*offering)->Links().AddUdpConnectorOffererPC("answerers", {});
  ASSERT_TRUE(offered.ok()) << offered.error().Text();
  const std::string offer = offered->offer;

  const AttachPath paths[] = {
      {"a speaker of an SFU, switching its microphone", 60, 200,
       [](MixHall& hub, int a, int i) {
         auto u = hub.AddUserWithReplace(Listener(std::to_string(a) + "-" + std::to_string(i % 4), "sfu", i % 2 == 0));
         if (u.ok()) (*u)->SetIsAudioEnabled(i % 2 != 0);  // microphone switches race the stop too
         return u.ok() || !u.error().Is(customErrors::ErrEventDone);
       }},
      // No media controller: the link and its user go again right after the attach.
      {"a peer hub this hub offers to", 10, 10,
       [](MixHall& hub, int a, int i) {
         ::proto::RequestConnectAnotherMixhallsReq req;
         req.add_mixhallids(fmt::format("peer-{}-{}", a, i));
         return !hub.RequestConnectAnotherMixhalls(grpcclient::Context(), req).Is(customErrors::ErrEventDone);
       }},
      {"a peer hub that offered", 10, 10,
       [&offer](MixHall& hub, int a, int i) {
         ::proto::ConnectAnotherMixhallReq req;
         req.set_frommixhallid(fmt::format("peer-{}-{}", a, i));
         req.set_offer(offer);
         auto answer = hub.AnswerConnectAnotherMixhallPC(req);
         return answer.ok() || !answer.error().Is(customErrors::ErrEventDone);
       }},
  };
  for (std::size_t p = 0; p < std::size(paths); ++p) {
    const AttachPath& path = paths[p];
    SCOPED_TRACE(path.name);
    for (int round = 0; round < path.hubs; ++round) {
      const std::string ev = fmt::format("event-stop-race-{}-{}", p, round);
      std::atomic<int> attaches{0};
      std::atomic<bool> stopReturned{false};
      tools::DonePtr held = tools::MakeDone();
      MixHall::Options o;
      o.startLoop = false;
      o.whileAttaching = [&, heldAt = round % kWindowChoices] {
        if (attaches.fetch_add(1) != heldAt) return;
        held->Close();
        (void)tools::testkit::YieldsUntilSet(stopReturned);
      };
      auto made = MixHall::NewMixhall(ev, "hub", {}, cfg, {}, o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      std::shared_ptr<MixHall> hub = *made;
      AddLink(*hub, "sfu", std::make_shared<CaptureLink>());
      std::vector<std::thread> attachers;
      for (int a = 0; a < kAttachers; ++a) {
        attachers.emplace_back([&, a] {
          for (int i = 0; i < path.attachesEach && path.attach(*hub, a, i); ++i) {
          }
        });
      }
      EXPECT_TRUE(held->WaitFor(testkit::kPatience)) << "round " << round << ": no attach reached the window";
      hub->Stop();
      stopReturned.store(true);
      for (auto& t : attachers) t.join();
      const auto left = SeriesOfEvent(ev);
      EXPECT_TRUE(left.empty()) << "round " << round << ": left after Stop: "
                                << fmt::format("{}", fmt::join(left, " | "));
      EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
    }
  }
  (*offering)->Stop();
}

// A detach (or a replacement) stopping a user while the hub stops it too, the detach's stop
// held after the user was marked stopped and before its gauges were uncounted: the hub's stop
// of that user must not return before the uncount, else the hub removes the event's series
// first and the late uncount brings them back at -1.
TEST(HubStop, DetachRacingStopLeavesNoSeriesOfTheEvent) {
  constexpr int kRounds = 5;
  // The held stop waits a bounded window for the hub's Stop to return; where that Stop waits
  // for the held one, the window closes after it.
  for (bool mic : {false, true}) {
    SCOPED_TRACE(mic ? "microphone on" : "microphone off");
    for (int round = 0; round < kRounds; ++round) {
      const std::string ev = fmt::format("event-stop-detach-{}-{}", mic, round);
      std::atomic<bool> stopReturned{false};
      tools::DonePtr held = tools::MakeDone();
      MixHall::Options o;
      o.startLoop = false;
      o.user.whileStopping = [&] {
        if (!held->Close()) return;  // holds the first stop only
        (void)tools::testkit::YieldsUntilSet(stopReturned);
      };
      auto made = MixHall::NewMixhall(ev, "hub", {}, Config(), {}, o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      std::shared_ptr<MixHall> hub = *made;
      AddLink(*hub, "sfu", std::make_shared<CaptureLink>());
      ASSERT_TRUE(hub->AddUserWithReplace(Listener("speaker", "sfu", mic)).ok());
      std::thread detacher([&] {
        ::proto::DetachSpeakerReq req;
        req.set_speakerid("speaker");
        EXPECT_FALSE(hub->DeleteUser(req));
      });
      EXPECT_TRUE(held->WaitFor(testkit::kPatience)) << "round " << round << ": the detach never stopped the user";
      hub->Stop();
      stopReturned.store(true);
      detacher.join();
      const auto left = SeriesOfEvent(ev);
      EXPECT_TRUE(left.empty()) << "round " << round << ": left after Stop: "
                                << fmt::format("{}", fmt::join(left, " | "));
      EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
    }
  }
}

}  // namespace
}  // namespace mixhall
