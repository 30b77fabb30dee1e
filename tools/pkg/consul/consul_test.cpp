/*
 * Tests for the Consul client, each run against an in-process fake agent that records every
 * request and can be set to fail, stall or answer with bodies of its own. Each test builds a fresh
 * agent, connects a client to it with `Connect`, drives one client call or the registration loop,
 * and checks the agent's recorded calls, its catalog and the text of the returned error.
 * `PlainCapture` collects plain log lines so that tests can check what the loop and the duplicate
 * removal report. Loops started by `RegisterAndRemoveDuplicates` are stopped with
 * `StopReregistering` at the end of the tests that check the loop.
 */
#include "tools/pkg/consul/consul.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/plain.h"
#include "pkg/tools/tcp_port_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/consul/fake_agent_testkit.h"

namespace {

using consul::testkit::FakeAgent;
using consul::testkit::Instance;

// An empty token means the agent's own, so a call passes its ACL check; tests pass a different
// token to get 403 answers. On a failed connect the test is marked failed and nullptr is returned.
std::shared_ptr<consul::Consul> Connect(const FakeAgent& agent, std::string token = "") {
  consul::Settings s;
  s.Address = agent.Address();
  s.Token = token.empty() ? agent.Token() : token;
  auto c = consul::Consul::Connect(s, logger::Sugared());
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Builds the registration of one instance of "mixhall"; the first test pins which JSON key each
// health check value becomes, e.g. "1s" is the Timeout and "5s" the Interval.
consul::ServiceSettings Settings(const std::string& id, const std::string& addr = "10.0.0.5", int port = 50051) {
  consul::ServiceSettings s;
  s.Service.ID = id;
  s.Service.Name = "mixhall";
  s.Service.Address = addr;
  s.Service.Port = port;
  s.Service.Tags = {"version-1.2.3"};
  s.Service.Meta = {{"version", "1.2.3"}, {"organization", "org"}};
  s.HealthCheck = {"mixhall check", "http://10.0.0.5:8080/ping?service_node_id=" + id, "", "1s", "5s", "1m", true,
                   "passing"};
  return s;
}

// Lines of the plain process log written while it lives.
class PlainCapture {
 public:
  // Only one sink is active at a time: a second capture replaces the first, and either destructor
  // clears it.
  PlainCapture() {
    logger::SetPlainSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      // Assumes every plain line is at least 20 characters; a shorter one makes substr throw.
      lines_.emplace_back(l.substr(20));  // without the date and time
    });
  }
  ~PlainCapture() { logger::SetPlainSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One PUT carries the whole registration: the service fields at the top level and the health check
// under "Check", with no "Node" key.
TEST(Consul, RegisterSendsTheServiceAndItsCheckWithTheToken) {
  FakeAgent agent;
  auto c = Connect(agent);
  // An error that converts to false means success.
  ASSERT_FALSE(c->RegisterService(Settings("id-1")));
  const auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Method, "PUT");
  EXPECT_EQ(calls[0].Path, "/v1/agent/service/register");
  EXPECT_EQ(calls[0].Query.find("replace-existing-checks")->second, "true");
  const auto body = nlohmann::json::parse(calls[0].Body);
  EXPECT_EQ(body["ID"], "id-1");
  EXPECT_EQ(body["Name"], "mixhall");
  EXPECT_EQ(body["Address"], "10.0.0.5");
  EXPECT_EQ(body["Port"], 50051);
  EXPECT_EQ(body["Tags"], nlohmann::json::array({"version-1.2.3"}));
  EXPECT_EQ(body["Meta"]["organization"], "org");
  EXPECT_FALSE(body.contains("Node"));
  const auto& check = body["Check"];
  EXPECT_EQ(check["Name"], "mixhall check");
  EXPECT_EQ(check["HTTP"], "http://10.0.0.5:8080/ping?service_node_id=id-1");
  EXPECT_EQ(check["Interval"], "5s");
  EXPECT_EQ(check["Timeout"], "1s");
  EXPECT_EQ(check["DeregisterCriticalServiceAfter"], "1m");
  EXPECT_EQ(check["TLSSkipVerify"], true);
  EXPECT_EQ(check["Status"], "passing");
  EXPECT_FALSE(check.contains("TCP"));
}

// Every non-2xx answer becomes an error reading "Unexpected response code: <status> (<body>)".
TEST(Consul, AgentErrorsComeBackAsErrors) {
  FakeAgent agent;
  // The fake agent refuses any request whose X-Consul-Token differs from its own, with 403 and
  // "ACL not found".
  auto wrongToken = Connect(agent, "not-the-token");
  EXPECT_EQ(wrongToken->RegisterService(Settings("id-1")).Text(), "Unexpected response code: 403 (ACL not found)");
  EXPECT_EQ(wrongToken->AgentSelf().Text(), "Unexpected response code: 403 (ACL not found)");

  auto c = Connect(agent);
  EXPECT_FALSE(c->AgentSelf());
  agent.FailSelf(true);
  EXPECT_EQ(c->AgentSelf().Text(), "Unexpected response code: 500 (agent unavailable)");
  // A long error answer is clipped in the error text, which is logged.
  agent.FailSelf(true, std::string(consul::kMaxAnswerBytes, 'x'));
  EXPECT_EQ(c->AgentSelf().Text(),
            "Unexpected response code: 500 (" + std::string(consul::kMaxErrorBodyBytes, 'x') + "...)");

  // A port nobody listens on: the connection is refused at once.
  consul::Settings s;
  // A freshly freed port, so the connect itself succeeds and only the first request fails.
  s.Address = "http://127.0.0.1:" + std::to_string(tools::testkit::FreeTCPPort());
  auto down = consul::Consul::Connect(s, logger::Sugared());
  ASSERT_TRUE(down.ok());
  const auto err = (*down)->AgentSelf();
  ASSERT_TRUE(err);
  // A transport error names the method and the quoted URL it was sent to.
  EXPECT_NE(err.Text().find("GET \"" + s.Address + "/v1/agent/self\""), std::string::npos) << err.Text();

  // An unsupported scheme is rejected by Connect itself, before any request.
  EXPECT_EQ(consul::Consul::Connect({.Address = "ftp://x"}, logger::Sugared()).error().Text(),
            "unknown protocol scheme: ftp");
}

// GetService joins the catalog listing with one health query per instance; instances come in
// catalog order and "other" is left out by name.
TEST(Consul, GetServiceGivesEachInstanceWithItsOwnCheck) {
  FakeAgent agent;
  agent.Add({.Node = "n1", .ID = "a", .Name = "mixhall", .Address = "10.0.0.1", .Port = 1, .Tags = {"t1"},
             .Meta = {{"k", "v"}}, .Status = "passing"});
  agent.Add({.Node = "n2", .ID = "b", .Name = "mixhall", .Address = "10.0.0.2", .Port = 2, .Status = "critical"});
  agent.Add({.Node = "n3", .ID = "c", .Name = "other"});
  auto c = Connect(agent);
  auto list = c->GetService("mixhall", "", nullptr);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.Service.ID, "a");
  EXPECT_EQ(a.Service.Node, "n1");
  EXPECT_EQ(a.Service.Address, "10.0.0.1");
  EXPECT_EQ(a.Service.Port, 1);
  EXPECT_EQ(a.Service.Tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(a.Service.Meta.at("k"), "v");
  EXPECT_EQ(a.Service.DataCenter, "dc1");
  EXPECT_EQ(a.Health, "passing");
  EXPECT_EQ((*list)[1].Health, "critical");

  auto tagged = c->GetService("mixhall", "t1", nullptr);
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->size(), 1u);

  // An instance the health query does not return makes the whole listing fail, not just skip that
  // instance.
  agent.Add({.Node = "n4", .ID = "ghost", .Name = "mixhall", .InHealth = false});
  EXPECT_EQ(c->GetService("mixhall", "", nullptr).error().Text(), "health check not found for service mixhall:ghost");
  agent.FailCatalog(true);
  EXPECT_EQ(c->GetService("mixhall", "", nullptr).error().Text(), "Unexpected response code: 500 (catalog unavailable)");
}

// Unlike GetService, this call makes no health query, so the ghost instance is still returned.
TEST(Consul, CatalogInstancesComeFromTheCatalogAlone) {
  FakeAgent agent;
  agent.Add({.Node = "n1", .ID = "a", .Name = "mixhall", .Address = "10.0.0.1", .Port = 1, .Tags = {"t1"}});
  agent.Add({.Node = "n2", .ID = "ghost", .Name = "mixhall", .InHealth = false});
  agent.Add({.Node = "n3", .ID = "c", .Name = "other"});
  auto c = Connect(agent);
  auto list = c->GetCatalogInstances("mixhall", "", nullptr);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u) << "an instance the health query does not know is listed all the same";
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[0].Node, "n1");
  EXPECT_EQ((*list)[0].Address, "10.0.0.1");
  EXPECT_EQ((*list)[0].Tags, std::vector<std::string>{"t1"});
  EXPECT_EQ((*list)[1].ID, "ghost");
  EXPECT_EQ((*list)[1].Node, "n2");
  EXPECT_EQ(agent.CountCalls("GET", "/v1/catalog/service/mixhall"), 1u);
  EXPECT_EQ(agent.CountCalls("GET", "/v1/health/"), 0u);
  agent.FailCatalog(true);
  EXPECT_EQ(c->GetCatalogInstances("mixhall", "", nullptr).error().Text(),
            "Unexpected response code: 500 (catalog unavailable)");
}

// Resident memory of this process at its peak since the last ResetPeakResident, in bytes.
long PeakResidentBytes() {
  // VmHWM is given in kB, e.g. "VmHWM:   1234 kB" yields 1234 * 1024 = 1263616; -1 if the line is
  // absent.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

// The peak becomes the resident memory of now.
bool ResetPeakResident() {
  // The stream's state after the flush tells whether the kernel took the write; the test stops if
  // it did not.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  return static_cast<bool>(clear);
}

// Every answer of the agent is read up to a bound far above any real one: at the bound it is
// used, beyond it the call fails with an error, and an answer of 100 MB, whether its length
// is announced or it comes in chunks, is cut off without the client holding it.
TEST(Consul, AnswersBeyondTheBoundFailTheirCallUnread) {
  // Each case pads the agent's answer for one path up to a given size, with `head` before the
  // padding and `tail` after it, so the answer stays valid JSON.
  struct Case {
    const char* name;
    const char* path;  // what the agent answers padded
    std::string head, tail;
    std::function<customErrors::Error(consul::Consul&)> call;
  };
  // GetService is used for both the catalog and the health cases because it reads both paths; on
  // success it must yield the one instance, passing.
  auto getService = [](consul::Consul& c) {
    auto r = c.GetService("mixhall", "", nullptr);
    if (r.ok()) {
      EXPECT_EQ(r->size() == 1 ? (*r)[0].Health : "", "passing");
    }
    return r.ok() ? customErrors::Error() : r.error();
  };
  const Case cases[] = {
      {"agent self-description", "/v1/agent/self", R"({"Config":{},"Pad":")", R"("})",
       [](consul::Consul& c) { return c.AgentSelf(); }},
      {"catalog", "/v1/catalog/service/mixhall", R"([{"Node":"n1","ServiceID":"a","ServiceName":"mixhall","Pad":")",
       R"("}])", getService},
      {"health", "/v1/health/service/mixhall", R"([{"Checks":[{"CheckID":"service:a","Status":"passing"}],"Pad":")",
       R"("}])", getService},
  };
  // 100 MiB, far above the bound; kHeldAtMost is the most the peak may grow while the call runs,
  // so the answer cannot have been buffered whole.
  constexpr std::size_t kHuge = 100u << 20;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory (the body's smaller buffers, the agent's chunks) resident.
  constexpr long kHeldAtMost = 64l << 20;
#else
  constexpr long kHeldAtMost = 20l << 20;
#endif
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      // Three sizes per path and framing: exactly the bound must succeed, one byte more must fail,
      // and the huge one must fail without being held in memory.
      for (std::size_t bytes : {consul::kMaxAnswerBytes, consul::kMaxAnswerBytes + 1, kHuge}) {
        const std::string name = fmt::format("{}, {} bytes{}", c.name, bytes, chunked ? " in chunks" : "");
        FakeAgent agent;
        agent.Add({.Node = "n1", .ID = "a", .Name = "mixhall"});
        agent.AnswerPadded(c.path, c.head, bytes, c.tail, chunked);
        auto client = Connect(agent);
        // The peak is reset after the agent and the client exist, so only the call's own
        // allocations count.
        ASSERT_TRUE(ResetPeakResident()) << "the peak of resident memory cannot be measured";
        const long before = PeakResidentBytes();
        const customErrors::Error err = c.call(*client);
        const long grew = PeakResidentBytes() - before;
        if (bytes == consul::kMaxAnswerBytes) {
          EXPECT_FALSE(err) << name << ": " << err.Text();
          continue;
        }
        // The error must start with the method and quoted URL and end with the size message.
        const std::string url = "GET \"http://" + agent.Address() + c.path;
        EXPECT_EQ(err.Text().rfind(url, 0), 0u) << name << ": " << err.Text();
        EXPECT_TRUE(err.Text().ends_with("\": answer larger than 4194304 bytes")) << name << ": " << err.Text();
        if (bytes == kHuge) {
          EXPECT_LT(grew, kHeldAtMost) << name << ": the answer was held";
        }
      }
    }
  }
}

// ServiceIDFilter puts a backslash before each quote and backslash, e.g. a"b\c becomes "a\"b\\c".
TEST(Consul, FilterLiteralAndQueryAreEscaped) {
  EXPECT_EQ(consul::ServiceIDFilter(R"(a"b\c)"), R"(Checks.ServiceID=="a\"b\\c")");
  FakeAgent agent;
  // An id that would widen the filter if left unescaped; the second instance "x" would then also
  // match, and its status "passing" would be returned instead of "warning".
  const std::string id = R"(x" or Checks.ServiceID!="&y=1 \)";
  agent.Add({.Node = "n1", .ID = id, .Name = "grp/with space", .Status = "warning"});
  agent.Add({.Node = "n1", .ID = "x", .Name = "grp/with space", .Status = "passing"});
  auto c = Connect(agent);
  auto status = c->GetValidCheck("grp/with space", id);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(*status, "warning");
  for (const auto& call : agent.Calls()) {
    // No raw space, quote or backslash may reach the request target, and the slash inside the name
    // must be encoded so the name stays one path segment.
    EXPECT_EQ(call.RawTarget.find_first_of(" \"\\"), std::string::npos) << call.RawTarget;
    EXPECT_EQ(call.RawTarget.find("grp/with"), std::string::npos) << "the name is one path segment";
  }
}

// The same service id on two nodes: deregistering is by node and id, so n1's copy stays.
TEST(Consul, DeregisterRemovesTheInstanceOfThatNode) {
  FakeAgent agent;
  agent.Add({.Node = "n1", .ID = "a", .Name = "mixhall"});
  agent.Add({.Node = "n2", .ID = "a", .Name = "mixhall"});
  auto c = Connect(agent);
  ASSERT_FALSE(c->DeregisterService("n2", "a"));
  const auto left = agent.Instances();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Node, "n1");
  agent.FailDeregisterOn("n1");
  EXPECT_EQ(c->DeregisterService("n1", "a").Text(), "Unexpected response code: 500 (deregistration refused on n1)");
}

// One registration step per case against a catalog as given; the register PUT is made only when
// "me" is not listed yet.
TEST(Consul, RegistrationStepTable) {
  struct Case {
    const char* name;
    std::vector<Instance> catalog;
    bool registers;
    std::vector<std::string> idsLeft;  // after the step, in catalog order
    std::vector<std::string> plainLines;
  };
  const Case cases[] = {
      {"empty catalog registers", {}, true, {"me"}, {}},
      {"already listed: left untouched",
       {{.Node = "n1", .ID = "me", .Name = "mixhall", .Address = "10.0.0.5", .Port = 50051}},
       false,
       {"me"},
       {}},
      {"stale instance on the same address and port is removed first",
       {{.Node = "old", .ID = "stale", .Name = "mixhall", .Address = "10.0.0.5", .Port = 50051},
        {.Node = "n1", .ID = "other-port", .Name = "mixhall", .Address = "10.0.0.5", .Port = 50052},
        {.Node = "n2", .ID = "other-host", .Name = "mixhall", .Address = "10.0.0.6", .Port = 50051}},
       true,
       {"other-port", "other-host", "me"},
       {"consul-service-instance deregistered id=stale \n"}},
  };
  // Each case gets a new agent and capture, so calls and log lines of one case cannot leak into
  // the next.
  for (const Case& c : cases) {
    FakeAgent agent;
    for (const auto& i : c.catalog) agent.Add(i);
    auto client = Connect(agent);
    PlainCapture plain;
    // An instance with another ID but the same address and port as the new one counts as stale and
    // is deregistered before the new one is added; matching only the address or only the port is
    // not enough.
    ASSERT_FALSE(client->RegisterAndRemoveDuplicates(Settings("me"), std::chrono::nanoseconds(0))) << c.name;
    EXPECT_EQ(agent.CountCalls("PUT", "/v1/agent/service/register"), c.registers ? 1u : 0u) << c.name;
    std::vector<std::string> ids;
    for (const auto& i : agent.Instances()) ids.push_back(i.ID);
    EXPECT_EQ(ids, c.idsLeft) << c.name;
    EXPECT_EQ(plain.Lines(), c.plainLines) << c.name;
  }
}

// A failed deregistration of a stale instance does not fail the step: it is logged with its error
// and the registration still happens.
TEST(Consul, FailedDuplicateRemovalIsLoggedAndRegistrationGoesOn) {
  FakeAgent agent;
  agent.Add({.Node = "old", .ID = "stale", .Name = "mixhall", .Address = "10.0.0.5", .Port = 50051});
  agent.FailDeregisterOn("old");
  auto client = Connect(agent);
  PlainCapture plain;
  ASSERT_FALSE(client->RegisterAndRemoveDuplicates(Settings("me"), std::chrono::nanoseconds(0)));
  EXPECT_EQ(plain.Lines(), std::vector<std::string>{"consul-service-instance deregister failed id=stale "
                                                    "err=Unexpected response code: 500 (deregistration refused on "
                                                    "old) \n"});
  EXPECT_EQ(agent.CountCalls("PUT", "/v1/agent/service/register"), 1u);
}

// The catalog read comes first, and its error is returned as is.
TEST(Consul, FirstStepFailureIsReturned) {
  FakeAgent agent;
  agent.FailCatalog(true);
  auto client = Connect(agent);
  EXPECT_EQ(client->RegisterAndRemoveDuplicates(Settings("me"), std::chrono::seconds(1)).Text(),
            "Unexpected response code: 500 (catalog unavailable)");
}

// With a 10 ms interval the loop checks the catalog again and again and re-registers "me" once the
// agent has dropped it.
TEST(Consul, LoopRegistersAgainWhenTheAgentForgetsAndLogsItsFailures) {
  FakeAgent agent;
  auto client = Connect(agent);
  PlainCapture plain;
  ASSERT_FALSE(client->RegisterAndRemoveDuplicates(Settings("me"), std::chrono::milliseconds(10)));
  ASSERT_EQ(agent.Instances().size(), 1u);
  agent.Forget("me");
  ASSERT_TRUE(tools::testkit::Eventually([&] { return agent.Instances().size() == 1; }));
  EXPECT_EQ(agent.CountCalls("PUT", "/v1/agent/service/register"), 2u);

  // In the loop an error is not returned but logged with the prefix "error reregister service!!".
  agent.FailCatalog(true);
  ASSERT_TRUE(tools::testkit::Eventually([&] { return !plain.Lines().empty(); }));
  EXPECT_EQ(plain.Lines()[0], "error reregister service!! err=Unexpected response code: 500 (catalog unavailable) \n");
  // Ends the loop while the capture and the agent still exist.
  client->StopReregistering();
}

// Answers of an agent that is broken or not an agent at all: each is an error of the call that
// got it, never a fault of the process (these crashed it once, at start-up and in the loop).
struct BadAnswer {
  const char* name;
  const char* path;  // answered with body
  const char* body;
  std::string error;
};

// Each path is a prefix: "/v1/catalog/" also covers the datacenters path. The error texts name the
// answer, the element index and the field.
const std::vector<BadAnswer>& BadAnswers() {
  static const std::vector<BadAnswer> answers = {
      {"catalog element that is no object", "/v1/catalog/", "[0]", "consul catalog: element 0 is not an object"},
      {"catalog port as text", "/v1/catalog/", R"([{"ServicePort":"x"}])",
       "consul catalog: element 0: ServicePort is not a port number"},
      {"catalog port beyond any integer", "/v1/catalog/", R"([{"ServicePort":1e30}])",
       "consul catalog: element 0: ServicePort is not a port number"},
      {"catalog port with a fraction", "/v1/catalog/", R"([{"ServicePort":80.5}])",
       "consul catalog: element 0: ServicePort is not a port number"},
      {"catalog port below 0", "/v1/catalog/", R"([{"ServicePort":-1}])",
       "consul catalog: element 0: ServicePort is not a port number"},
      {"catalog port above 65535", "/v1/catalog/", R"([{"ServicePort":65536}])",
       "consul catalog: element 0: ServicePort is not a port number"},
      {"catalog id as number", "/v1/catalog/", R"([{"ServiceID":7}])",
       "consul catalog: element 0: ServiceID is not a text"},
      {"catalog tags with a number", "/v1/catalog/", R"([{"ServiceTags":["a",1]}])",
       "consul catalog: element 0: ServiceTags is not a list of texts"},
      {"catalog meta with a list", "/v1/catalog/", R"([{"ServiceMeta":{"k":[]}}])",
       "consul catalog: element 0: ServiceMeta is not an object of texts"},
      {"catalog as object", "/v1/catalog/", R"({"ServicePort":1})", "consul catalog: the answer is not a list"},
      {"catalog not JSON", "/v1/catalog/", "<html>", "consul catalog: the answer is not a list"},
      {"health element that is no object", "/v1/health/", "[[]]", "consul health: element 0 is not an object"},
      {"health checks as object", "/v1/health/", R"([{"Checks":{}}])",
       "consul health: element 0: Checks is not a list"},
      {"health check that is no object", "/v1/health/", R"([{"Checks":[1]}])",
       "consul health: element 0: check 0 is not an object"},
      {"health check status as number", "/v1/health/", R"([{"Checks":[{"CheckID":"service:a","Status":1}]}])",
       "consul health: element 0: check 0: Status is not a text"},
  };
  return answers;
}

// A malformed answer fails the start-up step with the parse error and no registration is sent.
TEST(Consul, BadAnswersAreErrorsOfTheStartUpStep) {
  for (const BadAnswer& a : BadAnswers()) {
    FakeAgent agent;
    // Instance "a" gives the catalog one element, so the health query is reached too.
    agent.Add({.Node = "n1", .ID = "a", .Name = "mixhall"});
    agent.Answer(a.path, a.body);
    auto client = Connect(agent);
    EXPECT_EQ(client->RegisterAndRemoveDuplicates(Settings("me"), std::chrono::seconds(1)).Text(), a.error) << a.name;
    EXPECT_EQ(agent.CountCalls("PUT", "/v1/agent/service/register"), 0u) << a.name;
  }
}

// The loop runs every 5 ms; each bad answer must show up as a log line of its own error text while
// the loop keeps going.
TEST(Consul, BadAnswersInTheLoopAreLoggedAndTheLoopGoesOn) {
  FakeAgent agent;
  auto client = Connect(agent);
  PlainCapture plain;
  ASSERT_FALSE(client->RegisterAndRemoveDuplicates(Settings("me"), std::chrono::milliseconds(5)));
  for (const BadAnswer& a : BadAnswers()) {
    const std::string line = "error reregister service!! err=" + a.error + " \n";
    agent.Answer(a.path, a.body);
    ASSERT_TRUE(tools::testkit::Eventually([&] {
      const auto lines = plain.Lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    })) << a.name;
    // Clears the override so the next case starts from the fake agent's normal answers.
    agent.Answer(a.path, std::nullopt);
  }
  // Still running: it puts back a registration the agent forgot.
  agent.Forget("me");
  EXPECT_TRUE(tools::testkit::Eventually([&] { return agent.Instances().size() == 1; }));
  // The loop is still running here, so it must be stopped before the test's locals go away.
  client->StopReregistering();
}

// Answers of the wrong JSON shape are errors, for the self-description and the datacenter list
// alike.
TEST(Consul, BadAgentSelfAndDatacenterAnswersAreErrors) {
  FakeAgent agent;
  auto client = Connect(agent);
  agent.Answer("/v1/agent/self", "[]");
  EXPECT_EQ(client->AgentSelf().Text(), "consul agent self: the answer is not an object");
  agent.Answer("/v1/catalog/datacenters", R"(["dc1",2])");
  EXPECT_EQ(client->AvailableDataCenters().error().Text(), "consul datacenters: element 1 is not a text");
}

// The call's result is unwrapped without a check, so these expectations also need it to succeed.
TEST(Consul, IsExists) {
  FakeAgent agent;
  agent.Add({.Node = "n1", .ID = "a", .Name = "mixhall"});
  auto c = Connect(agent);
  EXPECT_TRUE(*c->IsExists("mixhall", "a"));
  EXPECT_FALSE(*c->IsExists("mixhall", "b"));
}

}  // namespace
