// The speech task of one record at the records service: created when the record starts; after
// the stop its files go to the object store and their keys to the task. The local folder is
// removed once its files are stored; until then it holds the record's only copy, so it stays
// when an upload failed or the record ended in error. Runs on a background thread, on copies
// of everything it needs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "internal/pkg/customErrors/error.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "internal/pkg/repositories/s3_repository.h"
#include "logger/logger.h"

namespace speechRecorder {

class Task {
 public:
  // RecordSpeechTaskCreate(convert task id, now): wrap("create speech task on quillet").
  static customErrors::Result<std::unique_ptr<Task>> New(logger::Sugared log,
                                                         std::shared_ptr<grpcclients::Quillet> quillet,
                                                         std::shared_ptr<repositories::S3Repository> s3,
                                                         const std::string& convertTaskID, std::string s3BasePath,
                                                         std::filesystem::path tempDirPath,
                                                         std::filesystem::path webmFilePath,
                                                         std::filesystem::path metaFilePath);

  // With an error: the task's status becomes error and nothing is uploaded. Otherwise the end
  // time, the uploads and the job_success update. The folder is removed when both uploads
  // worked. Gives err, or the failure of the uploads and update.
  customErrors::Error Finish(const customErrors::Error& err);

  const std::string& ID() const { return id_; }

 private:
  Task() = default;
  customErrors::Error ProcessFinishCmd();
  customErrors::Result<std::string> UploadFileToS3(const std::filesystem::path& path);
  void SetTaskError(const customErrors::Error& err);
  void CleanFiles();

  logger::Sugared log_;
  std::shared_ptr<grpcclients::Quillet> quillet_;
  std::shared_ptr<repositories::S3Repository> s3_;
  std::string id_;
  std::string s3BasePath_;
  std::filesystem::path tempDirPath_;
  std::filesystem::path webmFilePath_;  // empty without WebM
  std::filesystem::path metaFilePath_;
  bool stored_ = false;  // every file of the folder is in the object store
};

}  // namespace speechRecorder
