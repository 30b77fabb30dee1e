/*
 * Serves the records, events, key-management and media-controller gRPC services from one server
 * for tests. Every handler funnels into Serve. Serve records the call under one mutex, then may
 * hold it until released, cancelled or shut down. It answers with, in order of preference: a
 * queued failure, a handler registered by OnCall, or the service's default. Setters change the
 * defaults under the same mutex. Query methods copy the recorded calls, and the condition variable
 * wakes WaitForCalls and held calls. SilentService is a bare loopback listener that never reads
 * its connections.
 */
#include "internal/pkg/grpcclients/fake_services_testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "tools/pkg/grpc/grpcclient/server_keepalive.h"

namespace grpcclients::testkit {

using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::Status;

// Shared by every service override. The defaultAnswer lambdas may read and change FakeServices
// fields because they run while mu_ is held.
template <class Req, class Resp>
Status FakeServices::Serve(ServerContext* ctx, std::string_view method, const Req& req, Resp* resp,
                           const std::function<void(const Req&, Resp*)>& defaultAnswer) {
  std::string cn;
  if (auto auth = ctx->auth_context()) {
    // The value is taken from the TLS peer's certificate. Without TLS or without a client
    // certificate, cn stays empty.
    for (const auto& v : auth->FindPropertyValues("x509_common_name")) cn.assign(v.data(), v.size());
  }
  std::unique_lock lock(mu_);
  // The call is recorded before it is held, so tests can see held calls. Only its index is kept,
  // because later push_backs may move the elements.
  const std::size_t index = calls_.size();
  calls_.push_back({std::string(method), std::make_shared<Req>(req), nullptr, cn});
  // Wakes WaitForCalls waiters on the new call.
  cv_.notify_all();

  // The sync server tells of a cancelled call only when asked, so the hold looks now and then.
  auto held = [&] {
    // Looked up on every pass, so Release, which sets the entry to false, ends the loop on the
    // next wake-up.
    auto it = held_.find(method);
    return it != held_.end() && it->second;
  };
  while (held() && !shutdown_ && !ctx->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(5));

  // Precedence: a queued failure first, then an OnCall handler, then the default answer.
  Status st;
  // Failures are used in FIFO order, one per call. FailNext(m, s, 2) fails exactly the next two
  // calls of m.
  if (auto f = failures_.find(method); f != failures_.end() && !f->second.empty()) {
    st = f->second.front();
    f->second.erase(f->second.begin());
  } else if (auto h = handlers_.find(method); h != handlers_.end()) {
    // The handler is copied so that an OnCall replacing it while the lock is released cannot
    // destroy the function as it runs.
    Handler handler = h->second;
    // The handler runs without mu_ because std::mutex is not recursive. A handler that called
    // Hold, SetAnswer or any other locking method would otherwise deadlock.
    lock.unlock();
    st = handler(req, resp);
    lock.lock();
  } else {
    defaultAnswer(req, resp);
  }
  // A cancellation reported by the server overrides whatever answer was chosen, so a released or
  // failed call that the client dropped is recorded as CANCELLED.
  if (ctx->IsCancelled()) st = Status(grpc::StatusCode::CANCELLED, "cancelled by the client");
  calls_[index].Answered = true;
  calls_[index].Code = st.error_code();
  // A response is stored only on OK. This is why TaskStatuses and the Resp accessor can rely on
  // Response being non-null only for successful calls.
  if (st.ok()) calls_[index].Response = std::make_shared<Resp>(*resp);
  cv_.notify_all();
  return st;
}

// Each override only names its method path and default answer. Recording, holding and failing all
// happen in Serve.
class FakeServices::QuilletService final : public quillet::Quillet::Service {
 public:
  explicit QuilletService(FakeServices& f) : f_(f) {}

  Status RecordConvertTaskCreate(ServerContext* ctx, const quillet::RecordConvertTaskCreateRequest* req,
                                 quillet::RecordConvertTaskCreateResponse* resp) override {
    return f_.Serve<quillet::RecordConvertTaskCreateRequest, quillet::RecordConvertTaskCreateResponse>(
        ctx, method::kRecordConvertTaskCreate, *req, resp,
        [this](const auto&, auto* r) { r->set_task_id("convert-task-" + std::to_string(++f_.convertSeq_)); });
  }
  Status RecordConvertTaskUpdateStatus(ServerContext* ctx, const quillet::RecordConvertTaskUpdateStatusRequest* req,
                                       Empty* resp) override {
    return f_.Serve<quillet::RecordConvertTaskUpdateStatusRequest, Empty>(ctx, method::kRecordConvertTaskUpdateStatus,
                                                                         *req, resp, Nothing<quillet::RecordConvertTaskUpdateStatusRequest>);
  }
  Status RecordConvertTaskSetS3SourcePath(ServerContext* ctx,
                                          const quillet::RecordConvertTaskSetS3SourcePathRequest* req,
                                          Empty* resp) override {
    return f_.Serve<quillet::RecordConvertTaskSetS3SourcePathRequest, Empty>(
        ctx, method::kRecordConvertTaskSetS3SourcePath, *req, resp, Nothing<quillet::RecordConvertTaskSetS3SourcePathRequest>);
  }
  Status RecordConvertTaskSetRecordEndAt(ServerContext* ctx, const quillet::RecordConvertTaskSetRecordEndAtRequest* req,
                                         Empty* resp) override {
    return f_.Serve<quillet::RecordConvertTaskSetRecordEndAtRequest, Empty>(
        ctx, method::kRecordConvertTaskSetRecordEndAt, *req, resp, Nothing<quillet::RecordConvertTaskSetRecordEndAtRequest>);
  }
  Status RecordConvertTaskGetByID(ServerContext* ctx, const quillet::RecordConvertTaskGetByIDRequest* req,
                                  quillet::RecordConvertTaskGetByIDResponse* resp) override {
    return f_.Serve<quillet::RecordConvertTaskGetByIDRequest, quillet::RecordConvertTaskGetByIDResponse>(
        ctx, method::kRecordConvertTaskGetByID, *req, resp,
        [](const auto& q, auto* r) { r->mutable_task()->set_id(q.id()); });
  }
  Status RecordConvertTaskDelete(ServerContext* ctx, const quillet::RecordConvertTaskDeleteRequest* req,
                                 Empty* resp) override {
    return f_.Serve<quillet::RecordConvertTaskDeleteRequest, Empty>(ctx, method::kRecordConvertTaskDelete, *req, resp,
                                                                   Nothing<quillet::RecordConvertTaskDeleteRequest>);
  }
  Status RecordSpeechTaskCreate(ServerContext* ctx, const quillet::RecordSpeechTaskCreateRequest* req,
                                quillet::RecordSpeechTaskCreateResponse* resp) override {
    return f_.Serve<quillet::RecordSpeechTaskCreateRequest, quillet::RecordSpeechTaskCreateResponse>(
        ctx, method::kRecordSpeechTaskCreate, *req, resp,
        [this](const auto&, auto* r) { r->set_taskid("speech-task-" + std::to_string(++f_.speechSeq_)); });
  }
  Status RecordSpeechTaskUpdate(ServerContext* ctx, const quillet::RecordSpeechTaskUpdateRequest* req,
                                Empty* resp) override {
    return f_.Serve<quillet::RecordSpeechTaskUpdateRequest, Empty>(ctx, method::kRecordSpeechTaskUpdate, *req, resp,
                                                                  Nothing<quillet::RecordSpeechTaskUpdateRequest>);
  }

 private:
  template <class Req>
  static void Nothing(const Req&, Empty*) {}
  FakeServices& f_;
};

class FakeServices::EventsService final : public marlo::Events::Service {
 public:
  explicit EventsService(FakeServices& f) : f_(f) {}
  Status GetByID(ServerContext* ctx, const google::protobuf::StringValue* req, marlo::Event* resp) override {
    return f_.Serve<google::protobuf::StringValue, marlo::Event>(ctx, method::kGetByID, *req, resp,
                                                                 [this](const auto& q, auto* r) {
                                                                   // An event set by SetEvent is returned whole for
                                                                   // every ID. Otherwise the reply echoes the requested
                                                                   // ID with kDefaultOrgID.
                                                                   if (f_.event_) {
                                                                     *r = *f_.event_;
                                                                     return;
                                                                   }
                                                                   r->set_id(q.value());
                                                                   r->set_orgid(kDefaultOrgID);
                                                                 });
  }

 private:
  FakeServices& f_;
};

class FakeServices::KmsService final : public kms::KmsService::Service {
 public:
  explicit KmsService(FakeServices& f) : f_(f) {}
  Status GetRecordsMasterKey(ServerContext* ctx, const kms::GetRecordsMasterKeyRequest* req,
                             kms::GetRecordsMasterKeyResponse* resp) override {
    return f_.Serve<kms::GetRecordsMasterKeyRequest, kms::GetRecordsMasterKeyResponse>(
        ctx, method::kGetRecordsMasterKey, *req, resp, [this](const auto&, auto* r) {
          // Whatever SetMasterKey last stored, read under the lock, so a test can switch keys
          // between calls.
          r->set_key(f_.keyHex_);
          r->set_initvector(f_.ivHex_);
        });
  }

 private:
  FakeServices& f_;
};

class FakeServices::MediaControllerService final : public mediacontroller::mediacontroller::Service {
 public:
  explicit MediaControllerService(FakeServices& f) : f_(f) {}
  Status ConnectAnotherMixhall(ServerContext* ctx, const proto::ConnectAnotherMixhallReq* req,
                               proto::ConnectAnotherMixhallResp* resp) override {
    return f_.Serve<proto::ConnectAnotherMixhallReq, proto::ConnectAnotherMixhallResp>(
        ctx, method::kConnectAnotherMixhall, *req, resp, [this](const auto&, auto* r) { r->set_answer(f_.answer_); });
  }

 private:
  FakeServices& f_;
};

// The service objects live in services_ and must outlive server_. The server is shut down in the
// destructor before either member is destroyed.
FakeServices::FakeServices(Options opts) : host_(opts.Host) {
  services_.push_back(std::make_unique<QuilletService>(*this));
  services_.push_back(std::make_unique<EventsService>(*this));
  services_.push_back(std::make_unique<KmsService>(*this));
  services_.push_back(std::make_unique<MediaControllerService>(*this));
  grpc::ServerBuilder builder;
  // Port 0: the kernel picks a free one; no sharing with another process's listener.
  builder.AddListeningPort(host_ + ":0", opts.Credentials ? opts.Credentials : grpc::InsecureServerCredentials(),
                           &port_);
  // With port reuse off, the kernel will not hand this port to a second listener.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // As the fleet's services do: the service's clients ping every 20 s, also without calls.
  grpcclient::AcceptClientKeepalive(builder);
  for (auto& s : services_) builder.RegisterService(s.get());
  server_ = builder.BuildAndStart();
  // If binding fails, port_ stays 0 or no server is built. Both become an exception, so a
  // constructed fake is always serving.
  if (!server_ || port_ == 0) throw std::runtime_error("fake services: cannot listen on " + host_);
}

FakeServices::~FakeServices() { Shutdown(); }

std::string FakeServices::Address() const { return host_ + ":" + std::to_string(port_); }

// shutdown_ is set under the lock, so a second call returns at once, including the one from the
// destructor after an explicit Shutdown.
void FakeServices::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  // Wakes held calls so they see shutdown_ and answer. server_->Wait is reached with mu_ released,
  // because those handlers need mu_ to finish.
  cv_.notify_all();
  // In-flight calls get up to 5 s before the server cancels them.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

// Copies the records. The message pointers are shared_ptr, so a copy shares the recorded messages,
// which are never changed after recording.
std::vector<RecordedCall> FakeServices::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeServices::CallsOf(std::string_view m) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.Method == m) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeServices::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.Method);
  return out;
}

bool FakeServices::WaitForCalls(std::size_t n, std::string_view m, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Rechecked on every notify: each new call and each answer. An empty method counts all calls.
  // Returns false if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& c : calls_) count += m.empty() || c.Method == m;
    return count >= n;
  });
}

void FakeServices::FailNext(std::string_view m, grpc::Status status, int times) {
  std::lock_guard lock(mu_);
  // Appends to the method's queue, so earlier FailNext calls are used first. A times of 0 or less
  // queues nothing.
  auto& q = failures_[std::string(m)];
  for (int i = 0; i < times; ++i) q.push_back(status);
}

void FakeServices::Hold(std::string_view m) {
  std::lock_guard lock(mu_);
  // The hold stays until Release and covers every later call of the method, not just the next one.
  held_[std::string(m)] = true;
}

void FakeServices::Release(std::string_view m) {
  {
    std::lock_guard lock(mu_);
    held_[std::string(m)] = false;
  }
  // Notified after unlocking, so held calls waking in Serve can take mu_ straight away.
  cv_.notify_all();
}

void FakeServices::OnCall(std::string_view m, Handler handler) {
  std::lock_guard lock(mu_);
  // Replaces any earlier handler for the method. Queued failures still win over it.
  handlers_[std::string(m)] = std::move(handler);
}

void FakeServices::SetMasterKey(std::string keyHex, std::string ivHex) {
  std::lock_guard lock(mu_);
  keyHex_ = std::move(keyHex);
  ivHex_ = std::move(ivHex);
}

void FakeServices::SetEvent(marlo::Event event) {
  std::lock_guard lock(mu_);
  event_ = std::make_unique<marlo::Event>(std::move(event));
}

void FakeServices::SetAnswer(std::string answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

namespace {

// A task's states in the calls accepted: the creation whose reply named it, then every update
// that names it.
template <class CreateReq, class CreateResp, class UpdateReq>
std::vector<quillet::TaskStatus> TaskStatuses(const std::vector<RecordedCall>& calls, std::string_view create,
                                              std::string_view update, const std::string& taskID,
                                              std::string (*createdID)(const CreateResp&),
                                              std::string (*updatedID)(const UpdateReq&)) {
  std::vector<quillet::TaskStatus> out;
  for (const auto& c : calls) {
    // Calls that are unanswered or failed have no Response, so a failed create or update
    // contributes no state.
    if (!c.Response) continue;
    // A creation is matched by the ID in its reply, because the fake assigns it. An update is
    // matched by the ID in its request.
    if (c.Method == create && createdID(c.Resp<CreateResp>()) == taskID) {
      out.push_back(c.Req<CreateReq>().status());
    } else if (c.Method == update && updatedID(c.Req<UpdateReq>()) == taskID) {
      out.push_back(c.Req<UpdateReq>().status());
    }
  }
  return out;
}

}  // namespace

std::vector<quillet::TaskStatus> FakeServices::ConvertTaskStatuses(const std::string& taskID) const {
  // Holds mu_ for the whole scan, so answers arriving meanwhile cannot change calls_ under it.
  std::lock_guard lock(mu_);
  return TaskStatuses<quillet::RecordConvertTaskCreateRequest, quillet::RecordConvertTaskCreateResponse,
                      quillet::RecordConvertTaskUpdateStatusRequest>(
      calls_, method::kRecordConvertTaskCreate, method::kRecordConvertTaskUpdateStatus, taskID,
      [](const quillet::RecordConvertTaskCreateResponse& r) { return r.task_id(); },
      [](const quillet::RecordConvertTaskUpdateStatusRequest& r) { return r.id(); });
}

std::vector<quillet::TaskStatus> FakeServices::SpeechTaskStatuses(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  return TaskStatuses<quillet::RecordSpeechTaskCreateRequest, quillet::RecordSpeechTaskCreateResponse,
                      quillet::RecordSpeechTaskUpdateRequest>(
      calls_, method::kRecordSpeechTaskCreate, method::kRecordSpeechTaskUpdate, taskID,
      [](const quillet::RecordSpeechTaskCreateResponse& r) { return r.taskid(); },
      [](const quillet::RecordSpeechTaskUpdateRequest& r) { return r.taskid(); });
}

SilentService::SilentService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel chooses the port. getsockname afterwards
  // reads which one it chose.
  socklen_t len = sizeof addr;
  // Never accepted: the backlog holds every connection a test's few channels make.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The socket is closed before throwing, because the destructor never runs for a constructor
    // that throws.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("silent service: cannot listen on 127.0.0.1");
  }
  // sin_port is in network byte order.
  port_ = ntohs(addr.sin_port);
}

SilentService::~SilentService() { ::close(fd_); }

// Each ConnConfig is reset before its address is set, clearing any TLS settings, so both
// connections go to the fake in plaintext.
void UseFakes(configs::Config& cfg, const FakeServices& fake) {
  for (configs::ConnConfig* c : {&cfg.Gateway, &cfg.KMS}) {
    *c = configs::ConnConfig{};
    c->Addresses = {fake.Address()};
  }
  cfg.GRPC.DefaultTimeoutSec = 30;
  cfg.GRPC.DefaultCallRetryCount = 3;
  cfg.GRPC.BackoffTimeMs = 1;
  cfg.GRPC.KeepAlive = {20, 10, true};
}

}  // namespace grpcclients::testkit
