// Client of the records service: convert tasks of mix records and speech tasks of speech
// records. Every operation makes up to callRetryCount attempts, each under its own deadline,
// with a fixed pause after every failed one. Shared by all hubs and recorders; holds no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "quillet/quillet.grpc.pb.h"
#include "tools/pkg/grpc/grpcclient/client.h"

namespace grpcclients {

using TaskStatus = quillet::TaskStatus;
using TimePoint = std::chrono::system_clock::time_point;

class Quillet {
 public:
  // Pauses between attempts; tests observe them instead of waiting.
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  Quillet(std::shared_ptr<grpcclient::ClientConn> conn, std::chrono::nanoseconds timeout, int callRetryCount,
          std::chrono::nanoseconds backoffTime, Sleeper sleep = {});

  // The new convert task's id.
  customErrors::Result<std::string> RecordConvertTaskCreate(const std::string& eventID,
                                                            const std::vector<std::string>& userIDs, TaskStatus status,
                                                            TimePoint startTime, bool isOnCloud,
                                                            const std::string& organizationID) const;
  customErrors::Error RecordConvertTaskUpdateStatus(const std::string& taskID, const std::string& errText,
                                                    TaskStatus status) const;
  customErrors::Error RecordConvertTaskSetS3SourcePath(const std::string& taskID, const std::string& objectKey,
                                                       const std::string& fileKey, const std::string& fileIV) const;
  customErrors::Error RecordConvertTaskSetRecordEndAt(const std::string& taskID) const;
  // Nothing when the reply holds no task.
  customErrors::Result<std::optional<quillet::Task>> RecordConvertTaskGetByID(const std::string& taskID) const;
  customErrors::Error RecordConvertTaskDelete(const std::string& taskID) const;

  // The new speech task's id (empty when the reply has none).
  customErrors::Result<std::string> RecordSpeechTaskCreate(const std::string& convertTaskID, TimePoint startTime) const;
  customErrors::Error RecordSpeechTaskRecordEnd(const std::string& speechTaskID, TimePoint endTime) const;
  // webmKey is empty when no WebM file was written.
  customErrors::Error RecordSpeechTaskUploadingEnd(const std::string& speechTaskID, const std::string& webmKey,
                                                   const std::string& metaKey) const;
  customErrors::Error RecordSpeechTaskError(const std::string& speechTaskID, const customErrors::Error& err) const;
  // Sends the same request in every attempt.
  customErrors::Error RecordSpeechTaskUpdate(const quillet::RecordSpeechTaskUpdateRequest& req) const;

  const grpcclient::ClientConn& Connection() const { return *client_.Connection(); }

 private:
  template <class Resp, class Call>
  customErrors::Result<Resp> execWithRetries(const Call& call) const;

  grpcclient::Client<quillet::Quillet> client_;
  const std::chrono::nanoseconds timeout_;
  const int callRetryCount_;
  const std::chrono::nanoseconds backoffTime_;
  const Sleeper sleep_;
};

customErrors::Result<std::shared_ptr<Quillet>> NewQuilletClient(const configs::Config& cfg);

// A time as the records service takes it: seconds since the epoch and the nanoseconds within.
google::protobuf::Timestamp ToTimestamp(TimePoint t);

}  // namespace grpcclients
