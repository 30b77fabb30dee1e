/*
 * Talks to a Consul agent over HTTP with libcurl. Connect turns the configured address into a base
 * URL, Do runs one bounded request, and Call turns any status other than 200 into an error. The
 * query methods check each answer through ListOfObjects and Fields, which report an unexpected
 * shape as an error instead of throwing. RegistrationStep combines GetService, DeregisterService
 * and RegisterService, and RegisterAndRemoveDuplicates repeats it on a background thread.
 * StopReregistering and the destructor end that thread through loopStop_, loopAbandoned_ and
 * loopWake_. The datacenter list is cached under dcMutex_, and dcRefreshedAt_ holds the time of
 * its last refresh.
 */
#include "tools/pkg/consul/consul.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/plain.h"

namespace consul {

namespace {

using customErrors::Error;
using nlohmann::json;

// Bounds on one request, so an agent that does not answer cannot hang start-up or shutdown.
constexpr long kConnectTimeoutMs = 5000;
// This covers the whole request, body included; when a deadline is given, Do lowers both bounds to
// the time left.
constexpr long kRequestTimeoutMs = 30000;

// A function-local static is initialized exactly once even under concurrent calls, so
// curl_global_init runs once per process; its result is not checked again and a failure is not
// retried.
void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Percent-encodes a path segment or a query value; when curl returns null the result is empty.
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The body of one answer, kept only up to kMaxAnswerBytes.
struct Sink {
  // Refers to the Response body inside Do, so a Sink must not outlive that Response.
  std::string& body;
  bool overflowed = false;
};

// Write callback: each chunk is size * n bytes. The test compares against the room left rather
// than adding, so it cannot overflow; body never exceeds kMaxAnswerBytes because every append
// passes this test. Example: 4194000 bytes held and a 400-byte chunk, 400 > 304, so the transfer
// stops.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (len > kMaxAnswerBytes - sink->body.size()) {
    sink->overflowed = true;
    return 0;  // anything but len makes curl abort the transfer
  }
  sink->body.append(data, len);
  return len;
}

// Called by curl while a request runs, also while it only waits (at least once a second).
int CutOffWhenAbandoned(void* abandoned, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer; Do then reports curl's own error text.
  return static_cast<const std::atomic<bool>*>(abandoned)->load() ? 1 : 0;
}

// Fields of an agent's answer, read as the agent's API defines them: an absent or null field
// leaves its zero value, a field of another type is an error, never an exception.
class Fields {
 public:
  // Keeps a reference to object, so a Fields must not outlive the parsed answer; where_ prefixes
  // every error text.
  Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // out is left untouched when the key is absent or null.
  Error Text(const char* key, std::string& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Bad(key, "a text");
    out = v->get<std::string>();
    return {};
  }
  // A whole number from 0 to 65535.
  Error Port(const char* key, int& out) const {
    // The unsigned test comes first because nlohmann also counts unsigned values as integers.
    // Example: 70000 and -1 both fail, 8500 passes.
    const json* v = Find(key);
    if (!v) return {};
    // Numbers with a fraction or an exponent are floats here, never ports.
    const bool port = v->is_number_unsigned()  ? v->get<std::uint64_t>() <= 65535
                      : v->is_number_integer() ? v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 65535
                                               : false;
    if (!port) return Bad(key, "a port number");
    // Safe to narrow here: the test above bounds the value to 0..65535.
    out = static_cast<int>(v->get<std::int64_t>());
    return {};
  }
  // Appends without clearing out; on a bad element the items read before it stay in out.
  Error Texts(const char* key, std::vector<std::string>& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_array()) return Bad(key, "a list of texts");
    for (const json& item : *v) {
      if (!item.is_string()) return Bad(key, "a list of texts");
      out.push_back(item.get<std::string>());
    }
    return {};
  }
  // Keys already in out are overwritten by the answer's values.
  Error TextMap(const char* key, std::map<std::string, std::string>& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_object()) return Bad(key, "an object of texts");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return Bad(key, "an object of texts");
      out[it.key()] = it->get<std::string>();
    }
    return {};
  }
  // A list, absent or null being an empty one.
  customErrors::Result<const json*> List(const char* key) const {
    // A static empty array, so the caller always gets a valid pointer, even for an absent list.
    static const json kEmpty = json::array();
    const json* v = Find(key);
    if (!v) return &kEmpty;
    if (!v->is_array()) return Bad(key, "a list");
    return v;
  }

 private:
  // A null value counts as absent, so every reader leaves its zero value for it.
  const json* Find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  Error Bad(const char* key, const char* want) const {
    return Error::New(fmt::format("{}: {} is not {}", where_, key, want));
  }

  const json& object_;
  const std::string where_;
};

// The answer's body as a JSON list whose elements are all objects.
customErrors::Result<json> ListOfObjects(const std::string& body, const char* what) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an array and so yields
  // the error below.
  json list = json::parse(body, nullptr, false);
  if (!list.is_array()) return Error::New(fmt::format("{}: the answer is not a list", what));
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].is_object()) return Error::New(fmt::format("{}: element {} is not an object", what, i));
  return list;
}

}  // namespace

// Example: the id a"b gives Checks.ServiceID=="a\"b".
std::string ServiceIDFilter(const std::string& serviceID) {
  std::string lit;
  for (char c : serviceID) {
    if (c == '"' || c == '\\') lit.push_back('\\');
    lit.push_back(c);
  }
  return "Checks.ServiceID==\"" + lit + "\"";
}

customErrors::Result<std::shared_ptr<Consul>> Consul::Connect(Settings settings, logger::Sugared log) {
  InitCurlOnce();
  std::string addr = settings.Address;
  std::string scheme = "http";
  if (const auto at = addr.find("://"); at != std::string::npos) {
    scheme = addr.substr(0, at);
    addr = addr.substr(at + 3);
  }
  if (scheme != "http" && scheme != "https") {
    return Error::New(fmt::format("unknown protocol scheme: {}", scheme));
  }
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  if (addr.empty()) return Error::New("consul address is empty");
  // The constructor is private, so make_shared cannot reach it; plain new is used instead.
  auto* c = new Consul(std::move(settings), scheme + "://" + addr, log.Named("ConsulService"));
  return std::shared_ptr<Consul>(c);
}

Consul::Consul(Settings settings, std::string baseURL, logger::Sugared log)
    : config_(std::move(settings)), baseURL_(std::move(baseURL)), logger_(std::move(log)) {}

// Stopping first wakes the loop so the join below ends. The thread check keeps the loop's own
// thread from trying to join itself.
Consul::~Consul() {
  StopReregistering();
  // A request in flight is cut off within about a second.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

// Both flags change under the lock, so the loop's wait predicate cannot miss them between testing
// and sleeping. The notify comes after the lock is released.
void Consul::StopReregistering() {
  {
    std::lock_guard lock(loopMutex_);
    loopStop_ = true;
    loopAbandoned_ = true;
  }
  loopWake_.notify_all();
}

customErrors::Result<Consul::Response> Consul::Do(const char* method, const std::string& pathAndQuery,
                                                  const std::string* body, const Bound& bound) const {
  const std::string url = baseURL_ + pathAndQuery;
  // Checked before a handle exists, so no new request starts once the loop is abandoned.
  if (bound.abandoned && bound.abandoned->load()) {
    return Error::New(fmt::format("{} \"{}\": abandoned", method, url));
  }
  long requestTimeoutMs = kRequestTimeoutMs;
  long connectTimeoutMs = kConnectTimeoutMs;
  if (bound.deadline) {
    // Example: a deadline 1200 ms away lowers both timeouts to 1200 and 1200; 40 ms left lowers
    // both to 40.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*bound.deadline - std::chrono::steady_clock::now())
            .count();
    // curl reads a timeout of 0 as none at all.
    if (left <= 0) return Error::New(fmt::format("{} \"{}\": deadline exceeded", method, url));
    requestTimeoutMs = std::min<long>(requestTimeoutMs, left);
    connectTimeoutMs = std::min<long>(connectTimeoutMs, left);
  }
  // Owned by unique_ptr, so the handle is freed on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error::New(fmt::format("{} {}: cannot create a request", method, url));
  Response resp;
  curl_slist* headers = nullptr;
  if (!config_.Token.empty()) headers = curl_slist_append(headers, ("X-Consul-Token: " + config_.Token).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // curl keeps only a pointer to this list, so it must stay alive until perform returns, which it
  // does.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from using signals for its timeouts, which matters because requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, requestTimeoutMs);
  if (bound.abandoned) {
    // The transfer callback is called only with progress enabled, so this is set only when there
    // is a flag to watch.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CutOffWhenAbandoned);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(bound.abandoned));
  }
  Sink sink{resp.body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length beyond the bound fails before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  // Never take a proxy from the environment: the agent is always reached directly.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (config_.SkipTLSVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (body) {
    // curl does not copy these bytes; the caller's body string outlives perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc: when Collect refuses a chunk, curl reports a write error, and that must read
  // as an oversized answer.
  if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error::New(fmt::format("{} \"{}\": answer larger than {} bytes", method, url, kMaxAnswerBytes));
  }
  if (rc != CURLE_OK) return Error::New(fmt::format("{} \"{}\": {}", method, url, curl_easy_strerror(rc)));
  // The HTTP status is read only after a completed transfer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// Example: a 3000-byte error body becomes its first 1024 bytes followed by "...".
customErrors::Result<std::string> Consul::Call(const char* method, const std::string& pathAndQuery,
                                               const std::string* body, const Bound& bound) const {
  auto r = Do(method, pathAndQuery, body, bound);
  if (!r.ok()) return r.error();
  if (r->status != 200) {
    // The body goes into an error text that is logged, at every readiness request while the
    // agent fails: a long one is clipped.
    std::string text = r->body.substr(0, kMaxErrorBodyBytes);
    if (r->body.size() > kMaxErrorBodyBytes) text += "...";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error::New(fmt::format("Unexpected response code: {} ({})", r->status, text));
  }
  return std::move(r->body);
}

customErrors::Error Consul::RegisterService(const ServiceSettings& s) const { return RegisterService(s, Bound{}); }

customErrors::Error Consul::RegisterService(const ServiceSettings& s, const Bound& bound) const {
  const HKSettings& hk = s.HealthCheck;
  json check = {{"Name", hk.Name},
                {"HTTP", hk.HTTP},
                {"Interval", hk.Interval},
                {"Timeout", hk.Timeout},
                {"Status", hk.Status},
                {"TLSSkipVerify", hk.SkipTLSVerify},
                {"DeregisterCriticalServiceAfter", hk.DeregisterAfter}};
  // TCP is sent only when set.
  if (!hk.TCP.empty()) check["TCP"] = hk.TCP;
  json body = {{"ID", s.Service.ID},       {"Name", s.Service.Name},       {"Tags", s.Service.Tags},
               {"Port", s.Service.Port},   {"Address", s.Service.Address}, {"Meta", s.Service.Meta},
               {"Check", std::move(check)}};
  // Meta is always sent as an object, {} when the map is empty.
  if (s.Service.Meta.empty()) body["Meta"] = json::object();
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing during
  // dump.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // replace-existing-checks makes the agent drop the service's old checks and keep only this one.
  auto r = Call("PUT", "/v1/agent/service/register?replace-existing-checks=true", &text, bound);
  return r.ok() ? Error() : r.error();
}

customErrors::Result<std::vector<CatalogService>> Consul::GetService(const std::string& name, const std::string& tag,
                                                                     const QueryOptions* options) const {
  // A non-empty datacenter in options wins over the configured one; the deadline, if any, bounds
  // every request of the call.
  return GetService(name, tag, options && !options->Datacenter.empty() ? options->Datacenter : config_.DataCenter,
                    Bound{options ? options->Deadline : std::nullopt});
}

customErrors::Result<std::vector<CatalogService>> Consul::GetService(const std::string& name, const std::string& tag,
                                                                     const std::string& dc, const Bound& bound) const {
  // One catalog request plus one health request per instance, all sharing the same bound. Example:
  // 3 instances make 4 requests. Any failed health query fails the whole call and drops the
  // results gathered so far.
  auto instances = GetCatalogInstances(name, tag, dc, bound);
  if (!instances.ok()) return instances.error();
  std::vector<CatalogService> out;
  for (Service& s : *instances) {
    auto health = GetValidCheck(s.Name, s.ID, bound);
    if (!health.ok()) return health.error();
    out.push_back({std::move(s), std::move(*health)});
  }
  return out;
}

customErrors::Result<std::vector<Service>> Consul::GetCatalogInstances(const std::string& name, const std::string& tag,
                                                                       const QueryOptions* options) const {
  return GetCatalogInstances(name, tag,
                             options && !options->Datacenter.empty() ? options->Datacenter : config_.DataCenter,
                             Bound{options ? options->Deadline : std::nullopt});
}

customErrors::Result<std::vector<Service>> Consul::GetCatalogInstances(const std::string& name, const std::string& tag,
                                                                       const std::string& dc,
                                                                       const Bound& bound) const {
  // Example: name web, tag v1 and no datacenter give /v1/catalog/service/web?tag=v1.
  std::string path = "/v1/catalog/service/" + Escape(name);
  std::vector<std::string> query;
  if (!tag.empty()) query.push_back("tag=" + Escape(tag));
  if (!dc.empty()) query.push_back("dc=" + Escape(dc));
  for (std::size_t i = 0; i < query.size(); ++i) path += (i == 0 ? "?" : "&") + query[i];

  auto body = Call("GET", path, nullptr, bound);
  if (!body.ok()) return body.error();
  auto entries = ListOfObjects(*body, "consul catalog");
  if (!entries.ok()) return entries.error();

  std::vector<Service> out;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Fields e((*entries)[i], fmt::format("consul catalog: element {}", i));
    Service s;
    // Every reader in the braced list runs, left to right, before the loop checks them; the first
    // error in list order is returned.
    for (Error err : {e.Text("ServiceID", s.ID), e.Text("ServiceName", s.Name), e.Text("Node", s.Node),
                      e.Text("ServiceAddress", s.Address), e.Port("ServicePort", s.Port),
                      e.Texts("ServiceTags", s.Tags), e.TextMap("ServiceMeta", s.Meta),
                      e.Text("Datacenter", s.DataCenter)})
      if (err) return err;
    out.push_back(std::move(s));
  }
  return out;
}

customErrors::Result<std::string> Consul::GetValidCheck(const std::string& serviceName, const std::string& serviceID,
                                                        const QueryOptions* options) const {
  return GetValidCheck(serviceName, serviceID, Bound{options ? options->Deadline : std::nullopt});
}

customErrors::Result<std::string> Consul::GetValidCheck(const std::string& serviceName, const std::string& serviceID,
                                                        const Bound& bound) const {
  // The filter is escaped as a whole query value. The datacenter below comes from the
  // configuration only, never from options.
  std::string path = "/v1/health/service/" + Escape(serviceName) + "?filter=" + Escape(ServiceIDFilter(serviceID));
  if (!config_.DataCenter.empty()) path += "&dc=" + Escape(config_.DataCenter);
  auto body = Call("GET", path, nullptr, bound);
  if (!body.ok()) return body.error();
  auto entries = ListOfObjects(*body, "consul health");
  if (!entries.ok()) return entries.error();
  // An empty answer is an error, unlike a matching check that is missing.
  if (entries->empty()) {
    return Error::New(fmt::format("health check not found for service {}:{}", serviceName, serviceID));
  }
  // Only the first health entry is examined.
  auto checks = Fields((*entries)[0], "consul health: element 0").List("Checks");
  if (!checks.ok()) return checks.error();
  std::string status;
  const std::string want = "service:" + serviceID;
  for (std::size_t i = 0; i < (*checks)->size(); ++i) {
    const json& c = (**checks)[i];
    if (!c.is_object()) return Error::New(fmt::format("consul health: element 0: check {} is not an object", i));
    const Fields check(c, fmt::format("consul health: element 0: check {}", i));
    std::string id, checkStatus;
    if (Error err = check.Text("CheckID", id)) return err;
    if (Error err = check.Text("Status", checkStatus)) return err;
    // With several matching checks, the last one wins; with none, status stays "".
    if (id == want) status = std::move(checkStatus);
  }
  return status;
}

customErrors::Error Consul::DeregisterService(const std::string& node, const std::string& serviceID,
                                              const WriteOptions* options) const {
  return DeregisterService(node, serviceID, Bound{options ? options->Deadline : std::nullopt});
}

customErrors::Error Consul::DeregisterService(const std::string& node, const std::string& serviceID,
                                              const Bound& bound) const {
  // Deregisters through the catalog, so the node must be the one the instance is listed on.
  json body = {{"Node", node}, {"ServiceID", serviceID}};
  if (!config_.DataCenter.empty()) body["Datacenter"] = config_.DataCenter;
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = Call("PUT", "/v1/catalog/deregister", &text, bound);
  return r.ok() ? Error() : r.error();
}

customErrors::Error Consul::AgentSelf() const {
  auto r = Call("GET", "/v1/agent/self", nullptr, Bound{});
  if (!r.ok()) return r.error();
  // Only the shape of the answer is checked, not its fields.
  if (!json::parse(*r, nullptr, false).is_object()) return Error::New("consul agent self: the answer is not an object");
  return {};
}

customErrors::Result<bool> Consul::IsExists(const std::string& serviceName, const std::string& serviceID) const {
  // Goes through GetService, so every instance's health is fetched too, and one failing health
  // query fails this call.
  auto list = GetService(serviceName, "", nullptr);
  if (!list.ok()) return list.error();
  for (const auto& cs : *list)
    if (cs.Service.ID == serviceID) return true;
  return false;
}

customErrors::Result<std::vector<std::string>> Consul::AvailableDataCenters() {
  // Measured in whole seconds. With an interval of zero, now - x < 0 never holds, so every call
  // refreshes.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto every = std::chrono::duration_cast<std::chrono::seconds>(config_.DatacenterListUpdateInterval).count();
  // A stale read only costs one extra refresh; the list itself is read under the lock.
  if (dcRefreshedAt_.load() != 0 && now - dcRefreshedAt_.load() < every) {
    std::shared_lock lock(dcMutex_);
    return dataCenters_;
  }
  auto body = Call("GET", "/v1/catalog/datacenters", nullptr, Bound{});
  if (!body.ok()) return body.error();
  const json list = json::parse(*body, nullptr, false);
  if (!list.is_array()) return Error::New("consul datacenters: the answer is not a list");
  std::vector<std::string> dcs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return Error::New(fmt::format("consul datacenters: element {} is not a text", i));
    dcs.push_back(list[i].get<std::string>());
  }
  {
    std::unique_lock lock(dcMutex_);
    // Copied under the exclusive lock, so readers never see a half-written list.
    dataCenters_ = dcs;
  }
  // The time is stored after the list, so a reader that trusts the time finds the new list.
  dcRefreshedAt_.store(now);
  return dcs;
}

// Example: the catalog holds this service's own id plus a stale id on the same address and port.
// The stale one is deregistered and nothing is registered again.
customErrors::Error Consul::RegistrationStep(const ServiceSettings& s, const Bound& bound) const {
  auto instances = GetService(s.Service.Name, "", config_.DataCenter, bound);
  if (!instances.ok()) return instances.error();
  bool registered = false;
  for (const CatalogService& cs : *instances) {
    const Service& other = cs.Service;
    if (other.ID == s.Service.ID) {
      registered = true;
      continue;
    }
    // A registration left on this address and port by an earlier process.
    if (other.Address == s.Service.Address && other.Port == s.Service.Port) {
      // A failed deregistration is logged, not returned, so it never blocks registration.
      if (Error err = DeregisterService(other.Node, other.ID, bound)) {
        logger::PlainLogf("consul-service-instance deregister failed id={} err={} \n", other.ID, err.Text());
      } else {
        logger::PlainLogf("consul-service-instance deregistered id={} \n", other.ID);
      }
    }
  }
  // Duplicates are removed even when the service is already registered.
  if (registered) return {};
  return RegisterService(s, bound);
}

customErrors::Error Consul::RegisterAndRemoveDuplicates(const ServiceSettings& s, std::chrono::nanoseconds period) {
  // The first step runs on the caller's thread with no bound; if it fails, the error is returned
  // and no loop starts.
  if (Error err = RegistrationStep(s, Bound{})) return err;
  if (period <= std::chrono::nanoseconds::zero()) return {};
  std::lock_guard lock(loopMutex_);
  // A second call, or a call after StopReregistering, starts no new thread.
  if (loop_.joinable() || loopStop_) return {};
  // s is copied into the thread, so the caller's settings may go away.
  loop_ = std::thread([this, s, period] {
    std::unique_lock lk(loopMutex_);
    for (;;) {
      // The predicate covers spurious wakeups and a stop that came before the wait; a true result
      // means stop.
      if (loopWake_.wait_for(lk, period, [this] { return loopStop_; })) return;
      // The lock is released during the step so StopReregistering can take it while a request
      // runs.
      lk.unlock();
      Error err = RegistrationStep(s, Bound{std::nullopt, &loopAbandoned_});
      // Errors caused by abandonment are expected during shutdown and are not logged.
      if (err && !loopAbandoned_) logger::PlainLogf("error reregister service!! err={} \n", err.Text());
      lk.lock();
    }
  });
  return {};
}

}  // namespace consul
