#include "internal/pkg/mixhallManager/mixhallManager.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/customErrors/errors.h"
#include "internal/pkg/mixhall/hub_testkit.h"
#include "internal/pkg/repositories/recording_testkit.h"
#include "logger/capture_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/consul/fake_agent_testkit.h"

namespace {

using mixhallManager::MixHallManager;
using tools::testkit::Eventually;

consul::Settings AgentSettings(const consul::testkit::FakeAgent& agent) {
  consul::Settings s;
  s.Address = agent.Address();
  s.Token = agent.Token();
  return s;
}

std::shared_ptr<const configs::Config> Config() {
  auto c = mixhall::testkit::TestConfig();
  c.ServiceNodeID = "self-id";
  c.ConsulServiceGroup = "mixhall";
  return std::make_shared<const configs::Config>(c);
}

// A gate a test opens once: builds blocked on it go on when it opens.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Fixture {
  explicit Fixture(mixhallManager::Options o = {}, consul::ConsulPtr cnsul = nullptr,
                   mixhallManager::Clients clients = {}, std::shared_ptr<const configs::Config> cfg = Config()) {
    if (!o.exit) o.exit = [this](int status) { exits.push_back(status); };
    auto m = MixHallManager::NewMixHallManager(log.Log(), std::move(cfg), std::move(cnsul), std::move(clients),
                                               std::move(o));
    EXPECT_TRUE(m.ok());
    manager = *m;
  }
  logger::testkit::CapturedLog log;
  std::vector<int> exits;  // written by the thread that runs Shutdown, read after it
  mixhallManager::MixHallManagerPtr manager;
};

TEST(MixHallManager, LaunchLookupAndDuplicate) {
  Fixture f;
  auto hub = f.manager->StartEvent("e1", "m1");
  ASSERT_TRUE(hub.ok()) << hub.error().Text();
  EXPECT_EQ((*hub)->ID(), "m1");
  EXPECT_EQ((*hub)->EventID(), "e1");
  EXPECT_EQ(*f.manager->GetEvent("e1"), *hub);

  auto again = f.manager->StartEvent("e1", "m2");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(customErrors::ErrEventAlreadyExist));
  EXPECT_EQ((*hub)->ID(), "m1") << "the registered hub is not touched";
  EXPECT_EQ(f.manager->GetEvent("nope").error(), customErrors::ErrEventNotExist);

  auto empty = f.manager->StartEvent("", "");
  ASSERT_TRUE(empty.ok()) << "an empty id is a key like any other";
  EXPECT_EQ(*f.manager->GetEvent(""), *empty);
}

TEST(MixHallManager, StoppedHubStaysUntilItsRemovalThenTheEventCanStartAgain) {
  Fixture f;
  auto hub = *f.manager->StartEvent("e1", "m1");
  hub->Stop();
  ASSERT_TRUE(Eventually([&] { return !f.manager->GetEvent("e1").ok(); }));
  auto next = f.manager->StartEvent("e1", "m2");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_NE(*next, hub);
  EXPECT_TRUE((*next)->IsWork());
}

TEST(MixHallManager, FailedBuildLeavesNothingBehind) {
  mixhallManager::Options o;
  std::atomic<int> builds{0};
  const auto err = customErrors::Error::New("opus: bad bitrate");
  o.newHub = [&](auto&&...) -> customErrors::Result<mixhall::MixHallPtr> {
    ++builds;
    return err;
  };
  Fixture f(std::move(o));
  EXPECT_EQ(f.manager->StartEvent("e1", "m1").error(), err);
  EXPECT_EQ(f.manager->StartEvent("e1", "m1").error(), err) << "built again, no \"event already exist\"";
  EXPECT_EQ(builds, 2);
  EXPECT_FALSE(f.manager->GetEvent("e1").ok());
}

// A build that throws (std::thread out of resources) leaves no in-progress flag behind: the
// next launch of the event builds, instead of waiting for a launch that is gone.
TEST(MixHallManager, ThrownBuildLeavesNoLaunchInProgress) {
  mixhallManager::Options o;
  std::atomic<int> builds{0};
  o.newHub = [&](const std::string& e, const std::string& m, logger::Sugared l,
                 std::shared_ptr<const configs::Config> c,
                 mixhall::MixHall::Collaborators with) -> customErrors::Result<mixhall::MixHallPtr> {
    if (++builds == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return mixhall::MixHall::NewMixhall(e, m, std::move(l), std::move(c), std::move(with));
  };
  std::atomic<int> pauses{0};
  o.sleep = [&](std::chrono::milliseconds) {
    // Bounded: a flag left behind would make the relaunch pause for ever.
    if (++pauses > 50) throw std::runtime_error("the relaunch waits for a launch that ended");
  };
  Fixture f(std::move(o));
  EXPECT_THROW((void)f.manager->StartEvent("e1", "m1"), std::system_error);
  auto again = f.manager->StartEvent("e1", "m2");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->ID(), "m2");
  EXPECT_EQ(pauses.load(), 0);
  EXPECT_EQ(builds.load(), 2);
}

// A launch that meets a launch in progress waits no longer than its deadline.
TEST(MixHallManager, WaitForALaunchInProgressEndsAtTheDeadline) {
  Gate firstBuilding, releaseFirst;
  mixhallManager::Options o;
  o.newHub = [&](const std::string& e, const std::string& m, logger::Sugared l,
                 std::shared_ptr<const configs::Config> c,
                 mixhall::MixHall::Collaborators with) -> customErrors::Result<mixhall::MixHallPtr> {
    firstBuilding.Open();
    releaseFirst.Wait();
    return mixhall::MixHall::NewMixhall(e, m, std::move(l), std::move(c), std::move(with));
  };
  std::atomic<int> pauses{0};
  o.sleep = [&](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    if (++pauses == 50) releaseFirst.Open();  // bounded: a wait past the deadline ends here
  };
  Fixture f(std::move(o));
  auto first = std::async(std::launch::async, [&] { return f.manager->StartEvent("e", "first"); });
  firstBuilding.Wait();
  auto late = f.manager->StartEvent("e", "second", std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  const int pausesAtReturn = pauses.load();
  releaseFirst.Open();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "another launch of the event still in progress: context deadline exceeded");
  EXPECT_GE(pausesAtReturn, 1);
  EXPECT_LT(pausesAtReturn, 50) << "waited on past the deadline";
  ASSERT_TRUE(first.get().ok());
  // A deadline already past still finds a stored hub.
  EXPECT_TRUE(f.manager->StartEvent("e", "third", std::chrono::system_clock::now() - std::chrono::seconds(1))
                  .error()
                  .Is(customErrors::ErrEventAlreadyExist));
}

// Two launches of one event meet while the first builds its hub: the second pauses (100 ms)
// and then finds the stored hub, or builds its own when the first build failed.
TEST(MixHallManager, LaunchMeetingALaunchInProgress) {
  for (bool firstFails : {false, true}) {
    for (int round = 0; round < 5; ++round) {
      Gate firstBuilding, releaseFirst;
      std::atomic<int> builds{0};
      std::vector<std::chrono::milliseconds> pauses;
      mixhallManager::Options o;
      o.newHub = [&](const std::string& e, const std::string& m, logger::Sugared l,
                     std::shared_ptr<const configs::Config> c,
                     mixhall::MixHall::Collaborators with) -> customErrors::Result<mixhall::MixHallPtr> {
        if (++builds == 1) {
          firstBuilding.Open();
          releaseFirst.Wait();
          if (firstFails) return customErrors::Error::New("first build failed");
        }
        return mixhall::MixHall::NewMixhall(e, m, std::move(l), std::move(c), std::move(with));
      };
      Fixture* fp = nullptr;
      // The second launch's pause is where the first one is let go and finishes.
      std::future<customErrors::Result<mixhall::MixHallPtr>> first;
      o.sleep = [&](std::chrono::milliseconds d) {
        pauses.push_back(d);
        if (pauses.size() == 1) {
          releaseFirst.Open();
          (void)first.wait();
        }
      };
      Fixture f(std::move(o));
      fp = &f;
      first = std::async(std::launch::async, [fp] { return fp->manager->StartEvent("e", "first"); });
      firstBuilding.Wait();
      auto second = f.manager->StartEvent("e", "second");
      ASSERT_EQ(pauses.size(), 1u);
      EXPECT_EQ(pauses[0], std::chrono::milliseconds(100));
      auto firstResult = first.get();
      if (firstFails) {
        EXPECT_FALSE(firstResult.ok());
        ASSERT_TRUE(second.ok()) << second.error().Text();
        EXPECT_EQ((*second)->ID(), "second");
        EXPECT_EQ(builds, 2);
      } else {
        ASSERT_TRUE(firstResult.ok());
        ASSERT_FALSE(second.ok());
        EXPECT_TRUE(second.error().Is(customErrors::ErrEventAlreadyExist));
        EXPECT_EQ(builds, 1) << "exactly one hub is built";
      }
    }
  }
}

TEST(MixHallManager, ShutdownStopsEveryHub_HangsIfRemovalRunsInsideStop) {
  Fixture f;
  std::vector<mixhall::MixHallPtr> hubs;
  for (int i = 0; i < 6; ++i) hubs.push_back(*f.manager->StartEvent("e" + std::to_string(i), "m"));
  f.manager->Shutdown("terminated");
  EXPECT_EQ(f.exits, std::vector<int>{0});
  for (auto& h : hubs) EXPECT_FALSE(h->IsWork());
  EXPECT_EQ(f.log.Messages("info")[0], "mixhall graceful down, sig = terminated");
  ASSERT_TRUE(Eventually([&] { return !f.manager->GetEvent("e0").ok() && !f.manager->GetEvent("e5").ok(); }));
}

TEST(MixHallManager, ShutdownDeregistrationTable) {
  using consul::testkit::Instance;
  struct Case {
    const char* name;
    bool consulOn;
    std::vector<Instance> catalog;
    bool catalogFails;
    std::vector<std::string> failDeregisterOn;
    std::vector<std::string> warn;
    std::vector<std::string> infoAfterSignal;
    std::vector<std::string> left;  // nodes of the instances left, in catalog order
  };
  const Case cases[] = {
      {"consul off", false, {{.Node = "n1", .ID = "self-id", .Name = "mixhall"}}, false, {}, {}, {}, {"n1"}},
      {"not in the catalogue", true, {{.Node = "n1", .ID = "other", .Name = "mixhall"}}, false, {}, {}, {}, {"n1"}},
      {"catalogue query failing", true, {{.Node = "n1", .ID = "self-id", .Name = "mixhall"}}, true, {},
       {"error get service self-id instances, err=Unexpected response code: 500 (catalog unavailable)"}, {}, {"n1"}},
      {"first deregistration failing, the second goes through",
       true,
       {{.Node = "n1", .ID = "self-id", .Name = "mixhall"},
        {.Node = "n2", .ID = "other", .Name = "mixhall"},
        {.Node = "n3", .ID = "self-id", .Name = "mixhall"}},
       false,
       {"n1"},
       {"error deregister service self-id, err=Unexpected response code: 500 (deregistration refused on n1)"},
       {"deregister service self-id complete"},
       {"n1", "n2"}},
      {"another instance of the group unknown to the health query",
       true,
       {{.Node = "n1", .ID = "ghost", .Name = "mixhall", .InHealth = false},
        {.Node = "n2", .ID = "self-id", .Name = "mixhall"}},
       false,
       {},
       {},
       {"deregister service self-id complete"},
       {"n1"}},
      {"only the first match is deregistered",
       true,
       {{.Node = "n1", .ID = "self-id", .Name = "mixhall"}, {.Node = "n2", .ID = "self-id", .Name = "mixhall"}},
       false,
       {},
       {},
       {"deregister service self-id complete"},
       {"n2"}},
  };
  for (const Case& c : cases) {
    consul::testkit::FakeAgent agent;
    for (const auto& i : c.catalog) agent.Add(i);
    agent.FailCatalog(c.catalogFails);
    for (const auto& n : c.failDeregisterOn) agent.FailDeregisterOn(n);
    consul::ConsulPtr client;
    if (c.consulOn) client = *consul::Consul::Connect(AgentSettings(agent), {});
    mixhallManager::Options o;
    o.newHub = mixhall::testkit::NewHubWithoutLoop;  // the warn lines are compared whole
    Fixture f(std::move(o), client);
    auto hub = *f.manager->StartEvent("e1", "m1");
    f.manager->Shutdown("interrupt");
    EXPECT_EQ(f.exits, std::vector<int>{0}) << c.name;
    EXPECT_FALSE(hub->IsWork()) << c.name;
    EXPECT_EQ(f.log.Messages("warn"), c.warn) << c.name;
    auto info = f.log.Messages("info");
    ASSERT_FALSE(info.empty()) << c.name;
    EXPECT_EQ(info[0], "mixhall graceful down, sig = interrupt") << c.name;
    std::vector<std::string> after;
    for (const auto& m : info)
      if (m.rfind("deregister", 0) == 0) after.push_back(m);
    EXPECT_EQ(after, c.infoAfterSignal) << c.name;
    std::vector<std::string> left;
    for (const auto& i : agent.Instances()) left.push_back(i.Node);
    EXPECT_EQ(left, c.left) << c.name;
    if (!c.consulOn) {
      EXPECT_TRUE(agent.Calls().empty()) << c.name;
    }
  }
}

// An agent that takes its time over every request, in a group of six instances: the shutdown
// asks the catalog once, without a health query per instance, and removes this instance's
// entry with what the query left of the shutdown's Consul bound; the shutdown ends within
// that bound also when nothing fits in it.
TEST(MixHallManager, ShutdownDeregistersFromASlowAgentWithinItsBound) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds answerAfter;
    bool removed;  // false: the catalog answer leaves too little for the deregistration
  };
  for (const Case& c : {Case{milliseconds(500), true}, Case{milliseconds(1100), true}, Case{milliseconds(2900), false}}) {
    const std::string name = std::to_string(c.answerAfter.count()) + " ms per answer";
    consul::testkit::FakeAgent agent;
    for (int i = 0; i < 6; ++i) {
      agent.Add({.Node = "n" + std::to_string(i), .ID = i == 3 ? "self-id" : "other-" + std::to_string(i),
                 .Name = "mixhall"});
    }
    mixhallManager::Options o;
    o.newHub = mixhall::testkit::NewHubWithoutLoop;  // the warn lines are compared
    Fixture f(std::move(o), *consul::Consul::Connect(AgentSettings(agent), {}));
    auto hub = *f.manager->StartEvent("e1", "m1");
    agent.Delay(c.answerAfter);

    const auto signalled = std::chrono::steady_clock::now();
    f.manager->Shutdown("terminated");
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, milliseconds(3000 + 1000)) << name << ": beyond the shutdown's Consul bound";
    EXPECT_EQ(f.exits, std::vector<int>{0}) << name;
    EXPECT_FALSE(hub->IsWork()) << name;
    EXPECT_EQ(agent.CountCalls("GET", "/v1/health/"), 0u) << name;
    EXPECT_EQ(agent.CountCalls("GET", "/v1/catalog/service/mixhall"), 1u) << name;
    const auto warn = f.log.Messages("warn");
    if (c.removed) {
      EXPECT_EQ(f.log.Count("deregister service self-id complete"), 1u) << name;
      EXPECT_TRUE(warn.empty()) << name << ": " << warn[0];
      for (const auto& i : agent.Instances()) EXPECT_NE(i.ID, "self-id") << name;
      EXPECT_EQ(agent.Instances().size(), 5u) << name;
    } else {
      // The deregistration gets the few milliseconds left (none on a busy machine, where the
      // catalog answer itself may come too late).
      EXPECT_EQ(f.log.Count("deregister service self-id complete"), 0u) << name;
      ASSERT_EQ(warn.size(), 1u) << name;
      EXPECT_TRUE(warn[0].rfind("error deregister service self-id, err=PUT ", 0) == 0 ||
                  warn[0].rfind("error get service self-id instances, err=GET ", 0) == 0)
          << name << ": " << warn[0];
    }
  }
}

// The registry over a Consul client whose re-registration loop runs every millisecond, the
// instance registered.
struct ConsulFixture {
  explicit ConsulFixture(std::chrono::milliseconds consulWait = std::chrono::milliseconds(3000)) {
    client = *consul::Consul::Connect(AgentSettings(agent), {});
    consul::ServiceSettings self;
    self.Service.ID = "self-id";
    self.Service.Name = "mixhall";
    EXPECT_FALSE(client->RegisterAndRemoveDuplicates(self, std::chrono::milliseconds(1)));
    mixhallManager::Options o;
    o.consulWait = consulWait;
    o.newHub = mixhall::testkit::NewHubWithoutLoop;  // a late tick's warning would join the compared lines
    fixture = std::make_unique<Fixture>(std::move(o), client);
  }
  // Runs Shutdown on a thread of its own; true when it reached the exit within timeout.
  bool ShutdownWithin(std::chrono::milliseconds timeout) {
    shutdown = std::async(std::launch::async, [this] { fixture->manager->Shutdown("terminated"); });
    return shutdown.wait_for(timeout) == std::future_status::ready;
  }
  // Ends the loop's thread: nothing of the client is sent after this.
  void DropClient() {
    if (shutdown.valid()) shutdown.wait();
    fixture.reset();
    client.reset();
  }
  consul::testkit::FakeAgent agent;
  consul::ConsulPtr client;
  std::unique_ptr<Fixture> fixture;
  std::future<void> shutdown;
};

// The loop's step waits at an agent that has forgotten the instance: answered, it would
// register it again. The shutdown does not wait for that step, and the step, answered after
// the shutdown, registers nothing.
TEST(MixHallManager, ShutdownAbandonsTheReregistrationInProgressAndNoneFollows) {
  // A shutdown that waited for the held step would end only at its own Consul bound.
  ConsulFixture c(std::chrono::seconds(20));
  auto hub = *c.fixture->manager->StartEvent("e1", "m1");
  c.agent.Hold("GET", "/v1/catalog/service/", 1);
  c.agent.Forget("self-id");
  ASSERT_TRUE(Eventually([&] { return c.agent.Held().size() == 1; }));
  const std::size_t callsBefore = c.agent.Calls().size();

  const bool done = c.ShutdownWithin(std::chrono::seconds(10));
  c.agent.Release();
  ASSERT_TRUE(done) << "the shutdown waited for the loop's step";
  EXPECT_EQ(c.fixture->exits, std::vector<int>{0});
  EXPECT_FALSE(hub->IsWork());
  // The held catalog query is answered now ("not listed"); the abandoned step stops there.
  ASSERT_TRUE(Eventually([&] { return c.agent.Calls().size() >= callsBefore + 2; }));
  c.DropClient();
  for (std::size_t i = callsBefore; i < c.agent.Calls().size(); ++i)
    EXPECT_NE(c.agent.Calls()[i].Path, "/v1/agent/service/register") << "registered again after the signal";
  EXPECT_TRUE(c.agent.Instances().empty());
}

// An agent that answers nothing after the registration: the shutdown's Consul work ends at its
// own bound, and the hubs are stopped all the same; launches are refused from the signal on,
// also while the shutdown still waits for the agent.
TEST(MixHallManager, ShutdownWithAHungAgentStopsTheHubsAfterItsConsulBound) {
  ConsulFixture c(std::chrono::milliseconds(500));
  auto hub = *c.fixture->manager->StartEvent("e1", "m1");
  c.agent.Hold();
  const auto signalled = std::chrono::steady_clock::now();
  c.shutdown = std::async(std::launch::async, [&] { c.fixture->manager->Shutdown("terminated"); });
  // Logged once launches are refused; the agent holds the shutdown meanwhile.
  ASSERT_TRUE(Eventually([&] { return c.fixture->log.Count("mixhall graceful down, sig = terminated") == 1; }));
  auto late = c.fixture->manager->StartEvent("e2", "m2");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "mixhall is shutting down");

  ASSERT_EQ(c.shutdown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::milliseconds(500 + 1500)) << "bounded by the shutdown's Consul wait";
  EXPECT_EQ(c.fixture->exits, std::vector<int>{0});
  EXPECT_FALSE(hub->IsWork());
  const auto warn = c.fixture->log.Messages("warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("error get service self-id instances, err=GET \"http://" + c.agent.Address() +
                              "/v1/catalog/service/mixhall\": ",
                          0),
            0u)
      << warn[0];
  c.agent.Release();
  c.DropClient();
}

// A registry whose hubs record through the fake records service (the store is down: only an
// upload would notice, and none gets that far); the records' background work runs on a pool
// of the test's own.
struct RecordingFixture {
  // configure: adjusts the peers before they connect.
  explicit RecordingFixture(std::chrono::milliseconds wait, std::function<void(int)> exit,
                            const std::function<void(repositories::testkit::RecordingPeers&)>& configure = {})
      : peers(repositories::testkit::Store::kDown, {}, mixhall::testkit::TestConfig()) {
    peers.Config().ServiceNodeID = "self-id";
    if (configure) configure(peers);
    peers.Connect();
    mixhallManager::Options o;
    o.background = &pool;
    o.backgroundWait = wait;
    o.exit = std::move(exit);
    mixhallManager::Clients clients;
    clients.quillet = peers.Quillet();
    clients.kms = peers.Kms();
    clients.eventService = peers.Events();
    clients.s3Repository = peers.Repository();
    fixture = std::make_unique<Fixture>(std::move(o), nullptr, clients, peers.SharedConfig());
  }
  // A hub with a mix record running; the record's convert task id.
  std::string LaunchRecording(const std::string& event) {
    auto hub = fixture->manager->StartEvent(event, "m");
    EXPECT_TRUE(hub.ok());
    if (!hub.ok()) return {};
    EXPECT_FALSE((*hub)->StartAudioRecord({"rec/" + event, {}, false, "org", false}));
    const auto creates = Fakes().CallsOf(kCreate);
    return creates.empty() ? std::string{} : creates.back().Resp<quillet::RecordConvertTaskCreateResponse>().task_id();
  }
  grpcclients::testkit::FakeServices& Fakes() { return peers.Services(); }
  static constexpr std::string_view kCreate = grpcclients::testkit::method::kRecordConvertTaskCreate;
  static constexpr std::string_view kEndAt = grpcclients::testkit::method::kRecordConvertTaskSetRecordEndAt;

  repositories::testkit::RecordingPeers peers;
  tools::WorkerPool pool{4};
  std::unique_ptr<Fixture> fixture;
};

// The stop of a hub hands its record to the background; the shutdown lets that work end (here
// in the error status of the record's task, the record being empty) before the exit.
TEST(MixHallManager, ShutdownWaitsForTheStoppedRecordsProcessing) {
  std::vector<std::vector<quillet::TaskStatus>> atExit;
  std::vector<std::string> tasks;
  RecordingFixture* self = nullptr;
  RecordingFixture r(std::chrono::seconds(30), [&](int status) {
    EXPECT_EQ(status, 0);
    for (const auto& t : tasks) atExit.push_back(self->Fakes().ConvertTaskStatuses(t));
  });
  self = &r;
  for (const char* e : {"ev-a", "ev-b"}) tasks.push_back(r.LaunchRecording(e));
  // The processing waits at its first call until the signal's stops are done.
  r.Fakes().Hold(RecordingFixture::kEndAt);
  auto shutdown = std::async(std::launch::async, [&] { r.fixture->manager->Shutdown("terminated"); });
  ASSERT_TRUE(r.Fakes().WaitForCalls(2, RecordingFixture::kEndAt));
  r.Fakes().Release(RecordingFixture::kEndAt);
  shutdown.get();
  const std::vector<quillet::TaskStatus> processed = {quillet::record_in_progress, quillet::error};
  EXPECT_EQ(atExit, (std::vector<std::vector<quillet::TaskStatus>>{processed, processed}));
  EXPECT_EQ(r.fixture->log.Count("records' background work finished"), 1u);
  // Launches after the signal are refused: nothing would stop their hubs before the exit.
  auto late = r.fixture->manager->StartEvent("ev-late", "m");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "mixhall is shutting down");
}

TEST(MixHallManager, ShutdownExitsWhenTheRecordsProcessingOutlastsItsWait) {
  std::atomic<int> exits{0};
  RecordingFixture r(std::chrono::milliseconds(100), [&](int) { ++exits; });
  r.LaunchRecording("ev-slow");
  r.Fakes().Hold(RecordingFixture::kEndAt);
  r.fixture->manager->Shutdown("terminated");
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(r.fixture->log.Count("records' background work not finished after 100 ms; exiting without it"), 1u);
  r.Fakes().Release(RecordingFixture::kEndAt);
  EXPECT_TRUE(r.pool.WaitPostedDone(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// A stopped record's upload, the store being down, pauses long between its attempts: the
// shutdown ends the pauses, so the attempts are all made and the record's task ends in error
// within the shutdown's wait.
TEST(MixHallManager, ShutdownEndsThePausesBetweenUploadAttempts) {
  std::vector<quillet::TaskStatus> atExit;
  std::string task;
  RecordingFixture* self = nullptr;
  RecordingFixture r(
      std::chrono::seconds(20),
      [&](int) { atExit = self->Fakes().ConvertTaskStatuses(task); },
      [](repositories::testkit::RecordingPeers& p) {
        p.Config().Record.MinFileSizeKb = 0;  // the empty record goes as far as its upload
        p.Uploads().firstPause = p.Uploads().maxPause = std::chrono::seconds(45);  // beyond the wait
      });
  self = &r;
  task = r.LaunchRecording("ev-upload");
  r.fixture->manager->Shutdown("terminated");
  EXPECT_EQ(atExit, (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading,
                                                       quillet::error}));
  EXPECT_EQ(r.fixture->log.Count("records' background work finished"), 1u);
}

TEST(SignalName, Names) {
  EXPECT_EQ(mixhallManager::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(mixhallManager::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(mixhallManager::SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(mixhallManager::SignalName(SIGBUS), "bus error");
  EXPECT_EQ(mixhallManager::SignalName(SIGILL), "illegal instruction");
  EXPECT_EQ(mixhallManager::SignalName(SIGSYS), "bad system call");
}

}  // namespace
