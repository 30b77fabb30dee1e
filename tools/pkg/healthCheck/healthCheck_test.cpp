/*
 * Tests of the readiness checks against a fake Consul agent and a fake store probe that counts its
 * calls. They cover the overall status and health JSON for each mix of absent, healthy and failing
 * components, the JSON keys and the warning for an empty component list, the remembering of passes
 * under a manual clock, and components with no client.
 */
#include "tools/pkg/healthCheck/healthCheck.h"

#include <atomic>

#include <gtest/gtest.h>

#include "logger/capture_testkit.h"
#include "tools/pkg/consul/fake_agent_testkit.h"

namespace {

using healthCheck::kStatusFail;
using healthCheck::kStatusWarn;
using nlohmann::json;

// The call count is atomic because SharedCheck calls IsOnline from its own runner thread.
class FakeProbe final : public healthCheck::ObjectStoreProbe {
 public:
  explicit FakeProbe(bool online) : online_(online) {}
  bool IsOnline() override {
    ++calls;
    return online_;
  }
  std::atomic<int> calls{0};

 private:
  bool online_;
};

// The time point sits behind a shared_ptr, so every clock function handed out sees later Advance
// calls; it starts at the clock's epoch.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  healthCheck::Clock Fn() const {
    return [n = now] { return *n; };
  }
  void Advance(std::chrono::milliseconds d) { *now += d; }
};

// Connects a real client to the fake agent's address using its token.
consul::ConsulPtr ClientOf(const consul::testkit::FakeAgent& agent) {
  consul::Settings s;
  s.Address = agent.Address();
  s.Token = agent.Token();
  return *consul::Consul::Connect(s, logger::Sugared());
}

enum class Comp { Absent, Healthy, Failing };

TEST(CheckReady, StatusTable) {
  struct Case {
    const char* name;
    Comp consul, s3;
    const char* status;
    json health;
  };
  // When both components fail, the order of the errors follows which run ended first, so that case
  // gives a null health and only the number of errors is checked.
  const Case cases[] = {
      {"both off", Comp::Absent, Comp::Absent, "OK", {{"errors", json::array()}}},
      {"both healthy", Comp::Healthy, Comp::Healthy, "OK", {{"Consul", true}, {"S3", true}, {"errors", json::array()}}},
      {"consul failing warns",
       Comp::Failing,
       Comp::Healthy,
       "WARN",
       {{"Consul", false},
        {"S3", true},
        {"errors", {"Consul: consul health check failed: Unexpected response code: 500 (agent unavailable)"}}}},
      {"store unreachable fails", Comp::Healthy, Comp::Failing, "FAIL",
       {{"Consul", true}, {"S3", false}, {"errors", {"S3: s3 connection failed"}}}},
      {"store unreachable fails whatever consul says", Comp::Failing, Comp::Failing, "FAIL", json()},
      {"only the store, off consul", Comp::Absent, Comp::Healthy, "OK", {{"S3", true}, {"errors", json::array()}}},
  };
  for (const Case& c : cases) {
    consul::testkit::FakeAgent agent;
    agent.FailSelf(c.consul == Comp::Failing);
    std::shared_ptr<FakeProbe> probe;
    if (c.s3 != Comp::Absent) probe = std::make_shared<FakeProbe>(c.s3 == Comp::Healthy);
    logger::testkit::CapturedLog log;
    // An absent component is given a null client, so its check reports not initialized and is left
    // out of the health object.
    healthCheck::ExtendedHealthCheckService ready(
        log.Log(), {std::make_shared<healthCheck::S3HealthCheckService>(probe, kStatusFail, log.Log()),
                    std::make_shared<healthCheck::ConsulHealthCheckService>(
                        c.consul == Comp::Absent ? nullptr : ClientOf(agent), kStatusWarn, log.Log())});
    const auto r = ready.CheckReady();
    EXPECT_EQ(r.Status, c.status) << c.name;
    if (!c.health.is_null()) {
      EXPECT_EQ(r.Health, c.health) << c.name << ": " << r.Health.dump();
    } else {
      EXPECT_EQ(r.Health["errors"].size(), 2u) << c.name;
    }
    // A failing store check logs once per CheckReady; a healthy or absent one never logs.
    EXPECT_EQ(log.Count("s3 connection failed"), c.s3 == Comp::Failing ? 1u : 0u) << c.name;
  }
}

TEST(CheckReady, JsonKeysAndEmptyListWarning) {
  logger::testkit::CapturedLog log;
  healthCheck::ExtendedHealthCheckService ready(log.Log(), {});
  // nlohmann dumps object keys in sorted order, so "health" comes before "status".
  EXPECT_EQ(json(ready.CheckReady()).dump(), R"({"health":{"errors":[]},"status":"OK"})");
  EXPECT_EQ(log.Messages("warn"), std::vector<std::string>{"No components provided to ExtendedHealthCheckService"});
}

TEST(ComponentCache, PassingCheckIsReusedForTenSecondsFailingOneIsNot) {
  ManualClock clock;
  auto healthy = std::make_shared<FakeProbe>(true);
  healthCheck::S3HealthCheckService s3(healthy, kStatusFail, logger::Sugared(), clock.Fn());
  EXPECT_FALSE(s3.Check());
  // 9999 ms is still inside the 10 s window, so the probe is not called again; one more
  // millisecond reaches expiry.
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(s3.Check());
  EXPECT_EQ(healthy->calls, 1);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(s3.Check());
  EXPECT_EQ(healthy->calls, 2);

  auto down = std::make_shared<FakeProbe>(false);
  healthCheck::S3HealthCheckService failing(down, kStatusFail, logger::Sugared(), clock.Fn());
  // A failure is not remembered, so two checks make two probe calls.
  EXPECT_TRUE(failing.Check());
  EXPECT_TRUE(failing.Check());
  EXPECT_EQ(down->calls, 2);

  consul::testkit::FakeAgent agent;
  healthCheck::ConsulHealthCheckService c(ClientOf(agent), kStatusWarn, logger::Sugared(), clock.Fn());
  EXPECT_FALSE(c.Check());
  EXPECT_FALSE(c.Check());
  EXPECT_EQ(agent.CountCalls("GET", "/v1/agent/self"), 1u) << "the agent is not asked again within 10 s";
  agent.FailSelf(true);
  // At 10 s the remembered pass expires; with the agent failing, both checks ask it, giving 1 + 2
  // = 3 calls.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(c.Check());
  EXPECT_TRUE(c.Check());
  EXPECT_EQ(agent.CountCalls("GET", "/v1/agent/self"), 3u);
}

// A null client makes either check return the shared ErrComponentNotInitialized value before any
// probe or cache lookup.
TEST(ComponentCheck, AbsentClientIsNotInitialized) {
  healthCheck::S3HealthCheckService s3(nullptr, kStatusFail, logger::Sugared());
  healthCheck::ConsulHealthCheckService c(nullptr, kStatusWarn, logger::Sugared());
  EXPECT_EQ(s3.Check(), healthCheck::ErrComponentNotInitialized);
  EXPECT_EQ(c.Check(), healthCheck::ErrComponentNotInitialized);
  EXPECT_EQ(s3.Check().Text(), "component not initialized");
}

}  // namespace
