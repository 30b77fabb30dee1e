#include "tools/pkg/consul/consul.h"

#include <curl/curl.h>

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
constexpr long kRequestTimeoutMs = 30000;

void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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
  auto* c = new Consul(std::move(settings), scheme + "://" + addr, log.Named("ConsulService"));
  return std::shared_ptr<Consul>(c);
}

Consul::Consul(Settings settings, std::string baseURL, logger::Sugared log)
    : config_(std::move(settings)), baseURL_(std::move(baseURL)), logger_(std::move(log)) {}

Consul::~Consul() { StopReregistering(); }

void Consul::StopReregistering() {
  {
    std::lock_guard lock(loopMutex_);
    loopStop_ = true;
  }
  loopWake_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

customErrors::Result<Consul::Response> Consul::Do(const char* method, const std::string& pathAndQuery,
                                                  const std::string* body) const {
  const std::string url = baseURL_ + pathAndQuery;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error::New(fmt::format("{} {}: cannot create a request", method, url));
  Response resp;
  curl_slist* headers = nullptr;
  if (!config_.Token.empty()) headers = curl_slist_append(headers, ("X-Consul-Token: " + config_.Token).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  // Never take a proxy from the environment: the agent is always reached directly.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (config_.SkipTLSVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Error::New(fmt::format("{} \"{}\": {}", method, url, curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

customErrors::Result<std::string> Consul::Call(const char* method, const std::string& pathAndQuery,
                                               const std::string* body) const {
  auto r = Do(method, pathAndQuery, body);
  if (!r.ok()) return r.error();
  if (r->status != 200) {
    std::string text = r->body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error::New(fmt::format("Unexpected response code: {} ({})", r->status, text));
  }
  return std::move(r->body);
}

customErrors::Error Consul::RegisterService(const ServiceSettings& s) const {
  const HKSettings& hk = s.HealthCheck;
  json check = {{"Name", hk.Name},
                {"HTTP", hk.HTTP},
                {"Interval", hk.Interval},
                {"Timeout", hk.Timeout},
                {"Status", hk.Status},
                {"TLSSkipVerify", hk.SkipTLSVerify},
                {"DeregisterCriticalServiceAfter", hk.DeregisterAfter}};
  if (!hk.TCP.empty()) check["TCP"] = hk.TCP;
  json body = {{"ID", s.Service.ID},       {"Name", s.Service.Name},       {"Tags", s.Service.Tags},
               {"Port", s.Service.Port},   {"Address", s.Service.Address}, {"Meta", s.Service.Meta},
               {"Check", std::move(check)}};
  if (s.Service.Meta.empty()) body["Meta"] = json::object();
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = Call("PUT", "/v1/agent/service/register?replace-existing-checks=true", &text);
  return r.ok() ? Error() : r.error();
}

customErrors::Result<std::vector<CatalogService>> Consul::GetService(const std::string& name, const std::string& tag,
                                                                     const QueryOptions* options) const {
  std::string path = "/v1/catalog/service/" + Escape(name);
  std::vector<std::string> query;
  if (!tag.empty()) query.push_back("tag=" + Escape(tag));
  const std::string& dc = options && !options->Datacenter.empty() ? options->Datacenter : config_.DataCenter;
  if (!dc.empty()) query.push_back("dc=" + Escape(dc));
  for (std::size_t i = 0; i < query.size(); ++i) path += (i == 0 ? "?" : "&") + query[i];

  auto body = Call("GET", path);
  if (!body.ok()) return body.error();
  const json entries = json::parse(*body, nullptr, false);
  if (!entries.is_array()) return Error::New("consul catalog: the answer is not a list");

  std::vector<CatalogService> out;
  for (const json& e : entries) {
    CatalogService cs;
    Service& s = cs.Service;
    s.ID = Str(e, "ServiceID");
    s.Name = Str(e, "ServiceName");
    s.Node = Str(e, "Node");
    s.Address = Str(e, "ServiceAddress");
    s.Port = e.value("ServicePort", 0);
    if (auto t = e.find("ServiceTags"); t != e.end() && t->is_array())
      for (const json& tagItem : *t)
        if (tagItem.is_string()) s.Tags.push_back(tagItem.get<std::string>());
    if (auto m = e.find("ServiceMeta"); m != e.end() && m->is_object())
      for (auto it = m->begin(); it != m->end(); ++it)
        if (it->is_string()) s.Meta[it.key()] = it->get<std::string>();
    s.DataCenter = Str(e, "Datacenter");
    auto health = GetValidCheck(s.Name, s.ID);
    if (!health.ok()) return health.error();
    cs.Health = std::move(*health);
    out.push_back(std::move(cs));
  }
  return out;
}

customErrors::Result<std::string> Consul::GetValidCheck(const std::string& serviceName,
                                                        const std::string& serviceID) const {
  std::string path = "/v1/health/service/" + Escape(serviceName) + "?filter=" + Escape(ServiceIDFilter(serviceID));
  if (!config_.DataCenter.empty()) path += "&dc=" + Escape(config_.DataCenter);
  auto body = Call("GET", path);
  if (!body.ok()) return body.error();
  const json entries = json::parse(*body, nullptr, false);
  if (!entries.is_array() || entries.empty()) {
    return Error::New(fmt::format("health check not found for service {}:{}", serviceName, serviceID));
  }
  std::string status;
  const std::string want = "service:" + serviceID;
  if (auto checks = entries[0].find("Checks"); checks != entries[0].end() && checks->is_array())
    for (const json& c : *checks)
      if (Str(c, "CheckID") == want) status = Str(c, "Status");
  return status;
}

customErrors::Error Consul::DeregisterService(const std::string& node, const std::string& serviceID) const {
  json body = {{"Node", node}, {"ServiceID", serviceID}};
  if (!config_.DataCenter.empty()) body["Datacenter"] = config_.DataCenter;
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = Call("PUT", "/v1/catalog/deregister", &text);
  return r.ok() ? Error() : r.error();
}

customErrors::Error Consul::AgentSelf() const {
  auto r = Call("GET", "/v1/agent/self");
  return r.ok() ? Error() : r.error();
}

customErrors::Result<bool> Consul::IsExists(const std::string& serviceName, const std::string& serviceID) const {
  auto list = GetService(serviceName, "", nullptr);
  if (!list.ok()) return list.error();
  for (const auto& cs : *list)
    if (cs.Service.ID == serviceID) return true;
  return false;
}

customErrors::Result<std::vector<std::string>> Consul::AvailableDataCenters() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto every = std::chrono::duration_cast<std::chrono::seconds>(config_.DatacenterListUpdateInterval).count();
  // A stale read only costs one extra refresh; the list itself is read under the lock.
  if (dcRefreshedAt_.load() != 0 && now - dcRefreshedAt_.load() < every) {
    std::shared_lock lock(dcMutex_);
    return dataCenters_;
  }
  auto body = Call("GET", "/v1/catalog/datacenters");
  if (!body.ok()) return body.error();
  const json list = json::parse(*body, nullptr, false);
  if (!list.is_array()) return Error::New("consul datacenters: the answer is not a list");
  std::vector<std::string> dcs;
  for (const json& d : list)
    if (d.is_string()) dcs.push_back(d.get<std::string>());
  {
    std::unique_lock lock(dcMutex_);
    dataCenters_ = dcs;
  }
  dcRefreshedAt_.store(now);
  return dcs;
}

customErrors::Error Consul::RegistrationStep(const ServiceSettings& s) const {
  auto instances = GetService(s.Service.Name, "", nullptr);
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
      if (Error err = DeregisterService(other.Node, other.ID)) {
        logger::PlainLogf("consul-service-instance deregister failed id={} err={} \n", other.ID, err.Text());
      } else {
        logger::PlainLogf("consul-service-instance deregistered id={} \n", other.ID);
      }
    }
  }
  if (registered) return {};
  return RegisterService(s);
}

customErrors::Error Consul::RegisterAndRemoveDuplicates(const ServiceSettings& s, std::chrono::nanoseconds period) {
  if (Error err = RegistrationStep(s)) return err;
  if (period <= std::chrono::nanoseconds::zero()) return {};
  std::lock_guard lock(loopMutex_);
  if (loop_.joinable() || loopStop_) return {};
  loop_ = std::thread([this, s, period] {
    std::unique_lock lk(loopMutex_);
    for (;;) {
      if (loopWake_.wait_for(lk, period, [this] { return loopStop_; })) return;
      lk.unlock();
      if (Error err = RegistrationStep(s)) logger::PlainLogf("error reregister service!! err={} \n", err.Text());
      lk.lock();
    }
  });
  return {};
}

}  // namespace consul
