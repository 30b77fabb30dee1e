// Test support: a Consul agent of our own on 127.0.0.1 (no agent is packaged), serving the
// calls the client makes (agent registration with check, catalog service, health service with
// filter, catalog deregistration, agent self) and refusing requests without its token with
// 403, as the real agent does with ACLs on. It keeps a catalog that tests can fill and read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace consul::testkit {

struct Instance {
  std::string Node;
  std::string ID;
  std::string Name;
  std::string Address{};
  int Port = 0;
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Meta{};
  std::string Status = "passing";  // of its check "service:<ID>"
  nlohmann::json Check{};          // as registered
  bool InHealth = true;            // false: the catalog lists it, the health query does not
};

struct Call {
  std::string Method;
  std::string Path;                           // decoded
  std::multimap<std::string, std::string> Query;  // decoded
  std::string RawTarget;                      // the request target as sent
  std::string Body;
};

class FakeAgent {
 public:
  static constexpr const char* kNode = "fake-node";  // the agent's own node

  explicit FakeAgent(std::string token = "test-token");
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  const std::string& Token() const { return token_; }

  void Add(Instance i);
  // The agent forgets a registration (as after its check was critical for a minute).
  void Forget(const std::string& id);
  std::vector<Instance> Instances() const;
  std::vector<Call> Calls() const;
  // Calls whose method is method and whose path starts with prefix.
  std::size_t CountCalls(const std::string& method, const std::string& prefix) const;

  void FailCatalog(bool fail);
  void FailDeregisterOn(const std::string& node);
  // The self-description answers 500 with this text.
  void FailSelf(bool fail, std::string text = "agent unavailable");
  // Requests whose path starts with prefix are answered with this body and status 200, in
  // place of what the agent would answer; none: the agent's own answer again.
  void Answer(const std::string& prefix, std::optional<std::string> body);
  // As Answer, with a body of `bytes` bytes that is made while it is sent, so the agent holds
  // none of it: head, then 'x' repeated, then tail. chunked: sent without a Content-Length.
  // Answer(prefix, none) ends it too.
  void AnswerPadded(const std::string& prefix, std::string head, std::size_t bytes, std::string tail, bool chunked);
  // A slow agent: every request from now on waits this long before it takes effect (zero:
  // none), then runs as if it had just come, also when its client has given up meanwhile.
  void Delay(std::chrono::milliseconds delay);
  // The agent stops answering: the next `count` requests whose method is method and whose
  // path starts with prefix (empty: any), or all of them with count 0, wait before they take
  // effect until Release; then each runs as if it had just come, answering into a connection
  // its client may have given up.
  void Hold(std::string method = "", std::string prefix = "", std::size_t count = 0);
  void Release();
  // Requests waiting now, in the order they came.
  std::vector<Call> Held() const;

 private:
  void Serve();
  void Record(const httplib::Request& req);
  void WaitWhileHeld(const httplib::Request& req);
  void WaitOutDelay();
  struct Padded {
    std::string head;
    std::size_t bytes = 0;
    std::string tail;
    bool chunked = false;
  };
  static void ServePadded(std::shared_ptr<const Padded> p, httplib::Response& res);

  const std::string token_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<Instance> catalog_;  // guarded by mu_
  std::vector<Call> calls_;        // guarded by mu_
  bool failCatalog_ = false;       // guarded by mu_
  bool failSelf_ = false;          // guarded by mu_
  std::string failSelfText_;       // guarded by mu_
  std::set<std::string> failDeregister_;  // guarded by mu_
  std::map<std::string, std::string> answers_;  // path prefix to body; guarded by mu_
  std::map<std::string, Padded> padded_;  // path prefix to its answer; guarded by mu_
  std::chrono::milliseconds delay_{0};    // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_; ends the delays
  struct HoldRule {
    std::string method, prefix;
    std::size_t left = 0;  // 0: every match
    bool exhausted = false;
  };
  std::optional<HoldRule> hold_;                         // guarded by mu_
  std::uint64_t releases_ = 0;                           // guarded by mu_
  std::uint64_t heldSeq_ = 0;                            // guarded by mu_
  std::vector<std::pair<std::uint64_t, Call>> held_;     // guarded by mu_
  std::condition_variable released_;
};

}  // namespace consul::testkit
