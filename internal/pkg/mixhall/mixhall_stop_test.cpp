// The hub's stop from every side: the last reference ending inside it, a fault of the mixing
// loop, the ping watchdog, and attaches racing it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/mixhall/mixhall.h"
#include "logger/capture_testkit.h"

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

// Attaches and microphone switches streaming in while the hub stops: whatever they raced, once Stop has returned no
// series of the event is left (a user counted before the deletion and stopped after it would
// bring its series back at -1, or leave it at 0).
TEST(HubStop, AttachesRacingStopLeaveNoSeriesOfTheEvent) {
  constexpr int kHubs = 60;
  constexpr int kAttachers = 3;
  constexpr int kAttachesEach = 200;  // bounds an attacher whose hub never stops
  const auto cfg = Config();
  for (int round = 0; round < kHubs; ++round) {
    const std::string ev = "event-stop-race-" + std::to_string(round);
    MixHall::Options o;
    o.startLoop = false;
    auto made = MixHall::NewMixhall(ev, "hub", {}, cfg, {}, o);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    std::shared_ptr<MixHall> hub = *made;
    AddLink(*hub, "sfu", std::make_shared<CaptureLink>());
    std::atomic<int> started{0};
    std::vector<std::thread> attachers;
    for (int a = 0; a < kAttachers; ++a) {
      attachers.emplace_back([&, a] {
        started.fetch_add(1);
        for (int i = 0; i < kAttachesEach; ++i) {
          auto u = hub->AddUserWithReplace(Listener(std::to_string(a) + "-" + std::to_string(i % 4), "sfu", i % 2 == 0));
          if (!u.ok() && u.error().Is(customErrors::ErrEventDone)) return;
          if (u.ok()) (*u)->SetIsAudioEnabled(i % 2 != 0);  // microphone switches race the stop too
        }
      });
    }
    while (started.load() < kAttachers) std::this_thread::yield();
    for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
    hub->Stop();
    for (auto& t : attachers) t.join();
    for (metrics::GaugeVec* vec : {&metrics::EventsCount(), &metrics::MicOnline(), &metrics::InterconnectCount()}) {
      auto left = testkit::FindSeries(*vec, "event_id", ev);
      EXPECT_FALSE(left.has_value()) << "round " << round << ": a series is left at " << left->value;
    }
    EXPECT_TRUE(testkit::DrainPool(tools::WorkerPool::Default()));
  }
}

}  // namespace
}  // namespace mixhall
