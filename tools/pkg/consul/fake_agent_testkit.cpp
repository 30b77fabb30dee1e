/*
 * A fake Consul agent for tests: an HTTP server on a loopback port, run on its own thread, that
 * serves register, catalog, health, deregister and agent-self requests from an in-memory catalog.
 * Every request first passes a pre-routing handler that can hold it until `Release`, delay it,
 * refuse it without the token, or answer it with a fixed or padded body set by `Answer` and
 * `AnswerPadded`. Handlers record each request under `mu_`, which guards all shared state, so
 * tests can read calls and instances from another thread. The condition variable `released_` wakes
 * both held requests and delayed ones, and the destructor sets `stopping_` and releases everything
 * before stopping the server.
 */
#include "tools/pkg/consul/fake_agent_testkit.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace consul::testkit {

namespace {

using nlohmann::json;

// The "Service" object of a health entry, keyed as Consul names the fields.
json ServiceJSON(const Instance& i) {
  return {{"ID", i.ID}, {"Service", i.Name}, {"Address", i.Address}, {"Port", i.Port}, {"Tags", i.Tags},
          {"Meta", i.Meta}};
}

// Parses `Checks.ServiceID=="<literal>"`, the one filter form the client sends.
bool ParseFilter(const std::string& f, std::string& id) {
  // Example: `Checks.ServiceID=="a\"b"` yields a"b; the loop stops before the closing quote.
  const std::string head = "Checks.ServiceID==\"";
  if (f.rfind(head, 0) != 0 || f.size() < head.size() + 1 || f.back() != '"') return false;
  id.clear();
  for (std::size_t i = head.size(); i + 1 < f.size(); ++i) {
    char c = f[i];
    if (c == '"') return false;  // an unescaped quote ends the literal early
    if (c == '\\') {
      // A backslash right before the closing quote would escape it and leave the literal open, so
      // it is rejected.
      if (i + 2 >= f.size()) return false;
      c = f[++i];
    }
    id.push_back(c);
  }
  return true;
}

}  // namespace

// Routes are set up by Serve before the port is bound; the bound port is then a free one on
// 127.0.0.1.
FakeAgent::FakeAgent(std::string token) : token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  Serve();
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake consul agent: cannot bind");
  // Shared with the thread, so the wait below also ends if listen_after_bind returns without ever
  // running.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, returned] {
    server_->listen_after_bind();
    *returned = true;
  });
  // The server's stop does nothing before its accept loop runs: wait for the loop, so the
  // destructor can always end it.
  while (!server_->is_running() && !*returned) std::this_thread::yield();
}

// stopping_ is set before Release so that delayed requests, woken by its notify, see it and
// return.
FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Frees every held request; otherwise their server threads would block the server's stop.
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeAgent::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// An instance with the same ID and Node is replaced, so registering twice keeps a single entry,
// placed at the end.
void FakeAgent::Add(Instance i) {
  std::lock_guard lock(mu_);
  std::erase_if(catalog_, [&](const Instance& o) { return o.ID == i.ID && o.Node == i.Node; });
  catalog_.push_back(std::move(i));
}

// Removes the ID on every node.
void FakeAgent::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(catalog_, [&](const Instance& o) { return o.ID == id; });
}

std::vector<Instance> FakeAgent::Instances() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

std::vector<Call> FakeAgent::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Counts calls with that method whose path starts with the prefix; an empty prefix counts all of
// them.
std::size_t FakeAgent::CountCalls(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Call& c : calls_) n += c.Method == method && c.Path.rfind(prefix, 0) == 0;
  return n;
}

void FakeAgent::FailCatalog(bool fail) {
  std::lock_guard lock(mu_);
  failCatalog_ = fail;
}

void FakeAgent::FailDeregisterOn(const std::string& node) {
  std::lock_guard lock(mu_);
  failDeregister_.insert(node);
}

void FakeAgent::FailSelf(bool fail, std::string text) {
  std::lock_guard lock(mu_);
  failSelf_ = fail;
  failSelfText_ = std::move(text);
}

// A body overrides every path starting with prefix; nullopt clears both the fixed and the padded
// answer for it.
void FakeAgent::Answer(const std::string& prefix, std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  if (body) {
    answers_[prefix] = std::move(*body);
  } else {
    answers_.erase(prefix);
    padded_.erase(prefix);
  }
}

void FakeAgent::AnswerPadded(const std::string& prefix, std::string head, std::size_t bytes, std::string tail,
                             bool chunked) {
  // The head and tail must fit in the declared size, since the padding between them cannot be
  // negative.
  if (bytes < head.size() + tail.size()) throw std::invalid_argument("fake consul agent: padded answer too short");
  std::lock_guard lock(mu_);
  padded_[prefix] = Padded{std::move(head), bytes, std::move(tail), chunked};
}

void FakeAgent::Delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

// Holds up to count matching requests, or all of them if count is 0; an empty method matches any.
void FakeAgent::Hold(std::string method, std::string prefix, std::size_t count) {
  std::lock_guard lock(mu_);
  hold_ = HoldRule{std::move(method), std::move(prefix), count};
}

// Bumping releases_ wakes every waiting request, since each compares it with the value seen when
// it started to wait.
void FakeAgent::Release() {
  {
    std::lock_guard lock(mu_);
    hold_.reset();
    ++releases_;
  }
  released_.notify_all();
}

// Snapshot of requests waiting now, in the order they were held.
std::vector<Call> FakeAgent::Held() const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& h : held_) out.push_back(h.second);
  return out;
}

namespace {

// Query parameters are copied into the Call's own map; RawTarget keeps the target as sent, before
// decoding.
Call CallOf(const httplib::Request& req) {
  Call c{req.method, req.path, {}, req.target, req.body};
  for (const auto& [k, v] : req.params) c.Query.emplace(k, v);
  return c;
}

}  // namespace

// Runs on the server's thread for the request and blocks it until the next Release.
void FakeAgent::WaitWhileHeld(const httplib::Request& req) {
  std::unique_lock lock(mu_);
  if (!hold_ || hold_->exhausted || (!hold_->method.empty() && hold_->method != req.method) ||
      req.path.rfind(hold_->prefix, 0) != 0) {
    return;
  }
  // With count 2 the first match leaves 1, the second leaves 0 and sets exhausted, so later
  // requests pass; a count of 0 stays 0 and never exhausts.
  if (hold_->left > 0) hold_->exhausted = --hold_->left == 0;
  const std::uint64_t id = ++heldSeq_;
  held_.emplace_back(id, CallOf(req));
  // Only a Release after this point frees the call; one made before it does not.
  const std::uint64_t release = releases_;
  released_.wait(lock, [&] { return releases_ != release; });
  std::erase_if(held_, [&](const auto& h) { return h.first == id; });
}

// A zero or negative delay means none.
void FakeAgent::WaitOutDelay() {
  std::unique_lock lock(mu_);
  if (delay_ <= std::chrono::milliseconds::zero()) return;
  // Cut short only by the agent's end, so its destructor does not wait for the delays.
  released_.wait_for(lock, delay_, [this] { return stopping_; });
}

// The Call is built before locking so the lock covers only the append.
void FakeAgent::Record(const httplib::Request& req) {
  Call c = CallOf(req);
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
}

// Streams a padded answer without building it: each piece is made on demand from the head, the
// tail and 'x' padding.
void FakeAgent::ServePadded(std::shared_ptr<const Padded> p, httplib::Response& res) {
  // The body's bytes from offset on, one piece of them, in a buffer of the response's own: a
  // response's pieces are made one after the other, and the agent allocates next to nothing.
  auto piece = [p, buf = std::make_shared<std::string>()](std::size_t offset) -> const std::string& {
    constexpr std::size_t kPiece = 64 << 10;
    // Example: bytes 100, head 10, tail 2, offset 0: tailAt is 98, end 100, the buffer gets the
    // head at 0..9, 'x' at 10..97 and the tail at 98..99.
    const std::size_t tailAt = p->bytes - p->tail.size();
    // A piece is at most 64 KiB, and shorter at the end of the body.
    const std::size_t end = offset + std::min(kPiece, p->bytes - offset);
    buf->assign(end - offset, 'x');
    for (std::size_t at = offset; at < std::min(end, p->head.size()); ++at) (*buf)[at - offset] = p->head[at];
    for (std::size_t at = std::max(offset, tailAt); at < end; ++at) (*buf)[at - offset] = p->tail[at - tailAt];
    return *buf;
  };
  if (p->chunked) {
    // In chunked mode no length is sent; the provider ends the stream once the offset reaches the
    // declared size.
    res.set_chunked_content_provider("application/json", [p, piece](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= p->bytes) {
        sink.done();
        return true;
      }
      const std::string& bytes = piece(offset);
      return sink.write(bytes.data(), bytes.size());
    });
  } else {
    // With a declared length the server asks for pieces until that many bytes are written.
    res.set_content_provider(p->bytes, "application/json",
                             [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::string& bytes = piece(offset);
                               return sink.write(bytes.data(), bytes.size());
                             });
  }
}

// Registers the pre-routing handler and the route handlers; called once, before the server
// listens.
void FakeAgent::Serve() {
  auto& s = *server_;
  // Every request must carry the token; a refused one is recorded here (its body is not read
  // yet), an accepted one by its handler, before it answers.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Hold and delay come before the token check, so refused requests wait as well.
    WaitWhileHeld(req);
    WaitOutDelay();
    // Any token other than the agent's, a missing one included, gets 403.
    if (req.get_header_value("X-Consul-Token") != token_) {
      Record(req);
      res.status = 403;
      res.set_content("ACL not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::optional<std::string> answer;
    std::shared_ptr<const Padded> padded;
    {
      std::lock_guard lock(mu_);
      // If several prefixes match, the one visited last wins; the padded entry is copied out so it
      // outlives the lock and a later Answer(..., nullopt).
      for (const auto& [prefix, body] : answers_)
        if (req.path.rfind(prefix, 0) == 0) answer = body;
      for (const auto& [prefix, p] : padded_)
        if (req.path.rfind(prefix, 0) == 0) padded = std::make_shared<const Padded>(p);
    }
    // A fixed answer takes precedence over a padded one for the same path.
    if (answer) {
      Record(req);
      res.set_content(*answer, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (padded) {
      Record(req);
      ServePadded(std::move(padded), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Registers on the fake's own node; a body that is not an object or has no Name gets 400.
  s.Put("/v1/agent/service/register", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    const json b = json::parse(req.body, nullptr, false);
    if (!b.is_object() || !b.contains("Name")) {
      res.status = 400;
      res.set_content("Request decode failed", "text/plain");
      return;
    }
    Instance i;
    i.Node = kNode;
    i.Name = b.value("Name", "");
    // ID defaults to the name, and the status to "critical" when the check gives none.
    i.ID = b.value("ID", i.Name);
    i.Address = b.value("Address", "");
    i.Port = b.value("Port", 0);
    if (b.contains("Tags") && b["Tags"].is_array()) i.Tags = b["Tags"].get<std::vector<std::string>>();
    if (b.contains("Meta") && b["Meta"].is_object()) i.Meta = b["Meta"].get<std::map<std::string, std::string>>();
    i.Check = b.value("Check", json::object());
    i.Status = i.Check.value("Status", "critical");
    Add(std::move(i));
    res.status = 200;
  });

  // Lists instances of the named service in catalog order, each with data center "dc1"; with a tag
  // only those carrying it.
  s.Get(R"(/v1/catalog/service/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    const std::string name = req.matches[1];
    const std::string tag = req.get_param_value("tag");
    std::lock_guard lock(mu_);
    if (failCatalog_) {
      res.status = 500;
      res.set_content("catalog unavailable", "text/plain");
      return;
    }

    json out = json::array();
    for (const Instance& i : catalog_) {
      if (i.Name != name) continue;
      if (!tag.empty() && std::find(i.Tags.begin(), i.Tags.end(), tag) == i.Tags.end()) continue;
      out.push_back({{"Node", i.Node}, {"Datacenter", "dc1"}, {"ServiceID", i.ID}, {"ServiceName", i.Name},
                     {"ServiceAddress", i.Address}, {"ServicePort", i.Port}, {"ServiceTags", i.Tags},
                     {"ServiceMeta", i.Meta}});
    }
    res.set_content(out.dump(), "application/json");
  });

  // Answers only with a filter of the one accepted form; entries marked not InHealth are left out,
  // which makes the client report a missing check.
  s.Get(R"(/v1/health/service/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    const std::string name = req.matches[1];
    std::string id;
    if (!ParseFilter(req.get_param_value("filter"), id)) {
      res.status = 400;
      res.set_content("Failed to create boolexpr evaluator", "text/plain");
      return;
    }
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const Instance& i : catalog_) {
      if (i.Name != name || i.ID != id || !i.InHealth) continue;
      // Each entry has a node check "serfHealth" and a service check "service:<id>" carrying the
      // instance's status, so the client must pick its own check.
      out.push_back({{"Node", {{"Node", i.Node}}},
                     {"Service", ServiceJSON(i)},
                     {"Checks", json::array({{{"CheckID", "serfHealth"}, {"ServiceID", ""}, {"Status", "passing"}},
                                             {{"CheckID", "service:" + i.ID}, {"ServiceID", i.ID},
                                              {"Status", i.Status}}})}});
    }
    res.set_content(out.dump(), "application/json");
  });

  // A node in failDeregister_ refuses with 500; otherwise only the instance with that node and
  // service ID is removed, and "true" is answered even if none matched.
  s.Put("/v1/catalog/deregister", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    const json b = json::parse(req.body, nullptr, false);
    const std::string node = b.is_object() ? b.value("Node", "") : "";
    const std::string id = b.is_object() ? b.value("ServiceID", "") : "";
    std::lock_guard lock(mu_);
    if (failDeregister_.count(node)) {
      res.status = 500;
      res.set_content("deregistration refused on " + node, "text/plain");
      return;
    }
    std::erase_if(catalog_, [&](const Instance& i) { return i.Node == node && i.ID == id; });
    res.set_content("true", "application/json");
  });

  // Answers with the node name and data center "dc1" under "Config", or with 500 and the text set
  // by FailSelf.
  s.Get("/v1/agent/self", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::lock_guard lock(mu_);
    if (failSelf_) {
      res.status = 500;
      res.set_content(failSelfText_, "text/plain");
      return;
    }
    res.set_content(json{{"Config", {{"NodeName", kNode}, {"Datacenter", "dc1"}}}}.dump(), "application/json");
  });
}

}  // namespace consul::testkit
