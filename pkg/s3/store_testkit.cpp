#include "pkg/s3/store_testkit.h"

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace s3::testkit {

namespace {

std::string RandomText(std::size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(n, 'x');
  for (char& c : s) c = kChars[rd() % (sizeof kChars - 1)];
  return s;
}

std::size_t Append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The node found at build time, or the one MIXHALL_NODE names (a run under another Node.js).
std::string NodeProgram() {
  const char* chosen = std::getenv("MIXHALL_NODE");
  return chosen && *chosen ? chosen : MIXHALL_NODE;
}

}  // namespace

std::optional<std::string> LocalStore::Unavailable() {
  if (!std::filesystem::exists(NodeProgram())) return "node not found (scripts/setup.sh installs it): " + NodeProgram();
  if (!std::filesystem::exists(std::filesystem::path(MIXHALL_NPM_DIR) / "node_modules/@20minutes/s3rver"))
    return std::string("npm packages not installed (scripts/setup.sh installs them)");
  return std::nullopt;
}

LocalStore::LocalStore(std::string bucket)
    : bucket_(std::move(bucket)), accessKey_("AK" + RandomText(10)), secretKey_(RandomText(32)) {
  process_ = tools::testkit::ChildProcess::Start(
      {NodeProgram(), MIXHALL_S3_SERVER_SCRIPT, MIXHALL_NPM_DIR, dir_.Path().string(), bucket_});
  if (!process_ ||
      !process_->WriteLine(nlohmann::json{{"accessKey", accessKey_}, {"secretKey", secretKey_}}.dump())) {
    ADD_FAILURE() << "cannot start the local object store";
    return;
  }
  auto line = process_->ReadLine(std::chrono::seconds(30));
  if (!line) {
    ADD_FAILURE() << "the local object store did not report its port";
    return;
  }
  port_ = nlohmann::json::parse(*line).at("port").get<int>();
}

LocalStore::~LocalStore() { Kill(); }

void LocalStore::Kill() {
  if (process_) process_->Stop();
}

ClientOptions LocalStore::Options() const {
  ClientOptions o;
  o.endpoint = Endpoint();
  o.accessKey = accessKey_;
  o.secretKey = secretKey_;
  return o;
}

std::shared_ptr<Client> LocalStore::NewClient() const { return Client::New(Options()).value(); }

StoreStats LocalStore::Control(const std::string& what) {
  StoreStats s;
  CURL* c = curl_easy_init();
  std::string body;
  const std::string url = Endpoint().insert(0, "http://") + "/__control/" + what;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    ADD_FAILURE() << "store control " << what << ": " << curl_easy_strerror(rc);
    return s;
  }
  const auto j = nlohmann::json::parse(body);
  s.requests = j.at("requests");
  s.puts = j.at("puts");
  s.inFlight = j.at("inFlight");
  s.maxInFlight = j.at("maxInFlight");
  s.bytesReceived = j.at("bytesReceived");
  return s;
}

void LocalStore::FailNext(int count, int status) {
  Control("fail?count=" + std::to_string(count) + "&status=" + std::to_string(status));
}
void LocalStore::StallNext(int count) { Control("stall?count=" + std::to_string(count)); }
void LocalStore::HoldNext(int count) { Control("hold?count=" + std::to_string(count)); }
void LocalStore::Release() { Control("release"); }
void LocalStore::DownFor(std::chrono::milliseconds d) { Control("down?ms=" + std::to_string(d.count())); }
StoreStats LocalStore::Stats() { return Control("stats"); }
void LocalStore::Reset() { Control("reset"); }

}  // namespace s3::testkit
