/*
 * Turns each records-service operation into a protobuf request and sends it through one shared
 * retry loop, execWithRetries. The loop makes up to callRetryCount_ attempts, each with a fresh
 * context, deadline and response, and a fixed pause after each failure. Operations that only
 * report success or failure keep the Error of an Empty reply; the create and lookup calls pull the
 * id or task out of the reply. The three speech-task updates differ only in the fields set before
 * RecordSpeechTaskUpdate sends them, and times go over the wire through ToTimestamp.
 */
#include "internal/pkg/grpcclients/quillet.h"

#include <thread>

#include "internal/pkg/grpcclients/connections.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace grpcclients {

using customErrors::Error;
using customErrors::Result;
using google::protobuf::Empty;
using Stub = quillet::Quillet::Stub;

// Splits a time into whole seconds and a non-negative nanosecond part, as a protobuf Timestamp
// needs. For -1500ms, ns is -1'500'000'000; integer division truncates toward zero, so secs is -1
// and nanos is -500'000'000. The fix-up below turns these into secs -2 and nanos 500'000'000.
google::protobuf::Timestamp ToTimestamp(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t secs = ns / kSecond;
  std::int64_t nanos = ns % kSecond;
  if (nanos < 0) {  // before the epoch: nanoseconds count forward within the second
    nanos += kSecond;
    --secs;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<std::int32_t>(nanos));
  return ts;
}

Quillet::Quillet(std::shared_ptr<grpcclient::ClientConn> conn, std::chrono::nanoseconds timeout, int callRetryCount,
                 std::chrono::nanoseconds backoffTime, Sleeper sleep)
    : client_(std::move(conn)),
      timeout_(timeout),
      callRetryCount_(callRetryCount),
      backoffTime_(backoffTime),
      sleep_(sleep ? std::move(sleep) : Sleeper([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); })) {}

// Every failure counts, whatever its code; the pause is fixed and follows the last failed
// attempt too; the last error comes back unwrapped. No attempt at all is a success.
template <class Resp, class Call>
Result<Resp> Quillet::execWithRetries(const Call& call) const {
  // Stays empty unless an attempt fails; only the latest failure is kept.
  Error last;
  for (int attempt = 0; attempt < callRetryCount_; ++attempt) {
    // A new ClientContext and deadline per attempt: gRPC does not allow a context to be reused,
    // and a slow attempt cannot eat into the next one's time.
    grpc::ClientContext ctx;
    ctx.set_deadline(grpcclient::DeadlineAfter(timeout_));
    // A fresh response each attempt, so nothing a failed attempt left behind reaches the caller.
    Resp resp;
    const grpc::Status st = client_.Call(ctx, [&](Stub& stub) { return call(stub, &ctx, &resp); });
    if (st.ok()) return resp;
    last = grpcclient::StatusError(st);
    // A zero or negative backoff skips the pause altogether; otherwise the pause runs even after
    // the final attempt, before the loop ends.
    if (backoffTime_.count() > 0) sleep_(backoffTime_);
  }
  // Reached with an empty error only when callRetryCount_ is zero or negative. The default reply
  // then stands for success, so a create, for example, returns an empty id.
  if (!last) return Resp{};
  return last;
}

Result<std::string> Quillet::RecordConvertTaskCreate(const std::string& eventID, const std::vector<std::string>& userIDs,
                                                     TaskStatus status, TimePoint startTime, bool isOnCloud,
                                                     const std::string& organizationID) const {
  quillet::RecordConvertTaskCreateRequest req;
  req.set_event_id(eventID);
  req.set_status(status);
  *req.mutable_record_start_at() = ToTimestamp(startTime);
  for (const auto& u : userIDs) req.add_users_ids_from_signalling(u);
  req.set_is_on_cloud(isOnCloud);
  req.set_organization_id(organizationID);
  // The lambda captures req by reference, so every attempt sends the request built above.
  auto r = execWithRetries<quillet::RecordConvertTaskCreateResponse>(
      [&](Stub& s, grpc::ClientContext* c, auto* resp) { return s.RecordConvertTaskCreate(c, req, resp); });
  if (!r.ok()) return r.error();
  // Empty when the reply carries no task id.
  return r->task_id();
}

Error Quillet::RecordConvertTaskUpdateStatus(const std::string& taskID, const std::string& errText,
                                             TaskStatus status) const {
  quillet::RecordConvertTaskUpdateStatusRequest req;
  req.set_id(taskID);
  req.set_status(status);
  req.set_error(errText);
  // error() of a successful result is an empty Error, which is what success looks like to callers.
  return execWithRetries<Empty>(
             [&](Stub& s, grpc::ClientContext* c, auto* resp) { return s.RecordConvertTaskUpdateStatus(c, req, resp); })
      .error();
}

Error Quillet::RecordConvertTaskSetS3SourcePath(const std::string& taskID, const std::string& objectKey,
                                                const std::string& fileKey, const std::string& fileIV) const {
  quillet::RecordConvertTaskSetS3SourcePathRequest req;
  req.set_id(taskID);
  req.set_s3_source_path(objectKey);
  req.set_file_enc_key(fileKey);
  req.set_file_enc_iv(fileIV);
  return execWithRetries<Empty>([&](Stub& s, grpc::ClientContext* c, auto* resp) {
           return s.RecordConvertTaskSetS3SourcePath(c, req, resp);
         }).error();
}

Error Quillet::RecordConvertTaskSetRecordEndAt(const std::string& taskID) const {
  quillet::RecordConvertTaskSetRecordEndAtRequest req;
  req.set_id(taskID);
  return execWithRetries<Empty>([&](Stub& s, grpc::ClientContext* c, auto* resp) {
           return s.RecordConvertTaskSetRecordEndAt(c, req, resp);
         }).error();
}

Result<std::optional<quillet::Task>> Quillet::RecordConvertTaskGetByID(const std::string& taskID) const {
  quillet::RecordConvertTaskGetByIDRequest req;
  req.set_id(taskID);
  auto r = execWithRetries<quillet::RecordConvertTaskGetByIDResponse>(
      [&](Stub& s, grpc::ClientContext* c, auto* resp) { return s.RecordConvertTaskGetByID(c, req, resp); });
  if (!r.ok()) return r.error();
  // Also taken when no attempt was made, since the default reply holds no task.
  if (!r->has_task()) return std::optional<quillet::Task>();
  return std::optional<quillet::Task>(r->task());
}

Error Quillet::RecordConvertTaskDelete(const std::string& taskID) const {
  quillet::RecordConvertTaskDeleteRequest req;
  req.set_id(taskID);
  return execWithRetries<Empty>(
             [&](Stub& s, grpc::ClientContext* c, auto* resp) { return s.RecordConvertTaskDelete(c, req, resp); })
      .error();
}

Result<std::string> Quillet::RecordSpeechTaskCreate(const std::string& convertTaskID, TimePoint startTime) const {
  quillet::RecordSpeechTaskCreateRequest req;
  req.set_recordconverttaskid(convertTaskID);
  *req.mutable_startat() = ToTimestamp(startTime);
  // A new speech task always starts as record_in_progress; callers cannot choose its status.
  req.set_status(quillet::record_in_progress);
  auto r = execWithRetries<quillet::RecordSpeechTaskCreateResponse>(
      [&](Stub& s, grpc::ClientContext* c, auto* resp) { return s.RecordSpeechTaskCreate(c, req, resp); });
  if (!r.ok()) return r.error();
  return r->taskid();
}

Error Quillet::RecordSpeechTaskRecordEnd(const std::string& speechTaskID, TimePoint endTime) const {
  quillet::RecordSpeechTaskUpdateRequest req;
  req.set_taskid(speechTaskID);
  // Recording has stopped and upload begins; of the three updates, only this one carries an end
  // time.
  req.set_status(quillet::record_uploading);
  *req.mutable_endat() = ToTimestamp(endTime);
  return RecordSpeechTaskUpdate(req);
}

Error Quillet::RecordSpeechTaskUploadingEnd(const std::string& speechTaskID, const std::string& webmKey,
                                            const std::string& metaKey) const {
  quillet::RecordSpeechTaskUpdateRequest req;
  req.set_taskid(speechTaskID);
  // No end time here; the two storage keys go with the success status.
  req.set_status(quillet::job_success);
  req.set_s3speechpath(webmKey);
  req.set_s3metapath(metaKey);
  return RecordSpeechTaskUpdate(req);
}

Error Quillet::RecordSpeechTaskError(const std::string& speechTaskID, const Error& err) const {
  quillet::RecordSpeechTaskUpdateRequest req;
  req.set_taskid(speechTaskID);
  req.set_status(quillet::error);
  // Only the error's text is sent, wrap prefixes included, e.g. "upload: disk".
  req.set_error(err.Text());
  return RecordSpeechTaskUpdate(req);
}

Error Quillet::RecordSpeechTaskUpdate(const quillet::RecordSpeechTaskUpdateRequest& req) const {
  return execWithRetries<Empty>(
             [&](Stub& s, grpc::ClientContext* c, auto* resp) { return s.RecordSpeechTaskUpdate(c, req, resp); })
      .error();
}

Result<std::shared_ptr<Quillet>> NewQuilletClient(const configs::Config& cfg) {
  auto conn = Connect(cfg.Gateway, cfg.GRPC.KeepAlive);
  if (!conn.ok()) return conn.error();
  // The timeout is configured in seconds and the backoff in milliseconds; both become nanoseconds
  // in the client.
  return std::make_shared<Quillet>(std::move(conn).value(), std::chrono::seconds(cfg.GRPC.DefaultTimeoutSec),
                                   cfg.GRPC.DefaultCallRetryCount, std::chrono::milliseconds(cfg.GRPC.BackoffTimeMs));
}

}  // namespace grpcclients
