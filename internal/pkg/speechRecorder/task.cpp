/*
 * Runs the speech task of one record at quillet. New creates the task remotely before any local
 * state exists. Finish either marks the task failed, or uploads the index and, when WebM was on,
 * the speech file under s3BasePath, then sends their keys with job_success. The temp folder and
 * its empty parent are removed only once both uploads succeed, so any earlier failure leaves the
 * files in place.
 */
#include "internal/pkg/speechRecorder/task.h"

#include <fmt/format.h>

#include "pkg/tools/record_files.h"
#include "pkg/tools/remove_dir.h"

namespace speechRecorder {

using customErrors::Error;
using customErrors::Wrap;

customErrors::Result<std::unique_ptr<Task>> Task::New(logger::Sugared log,
                                                     std::shared_ptr<grpcclients::Quillet> quillet,
                                                     std::shared_ptr<repositories::S3Repository> s3,
                                                     const std::string& convertTaskID, std::string s3BasePath,
                                                     std::filesystem::path tempDirPath,
                                                     std::filesystem::path webmFilePath,
                                                     std::filesystem::path metaFilePath) {
  auto id = quillet->RecordSpeechTaskCreate(convertTaskID, std::chrono::system_clock::now());
  if (!id.ok()) return Wrap(id.error(), "create speech task on quillet");
  std::unique_ptr<Task> t(new Task());
  // Reads id here, before its value is moved into id_ below.
  t->log_ = log.With({{"speechTaskID", *id}});
  t->quillet_ = std::move(quillet);
  t->s3_ = std::move(s3);
  t->id_ = std::move(id).value();
  t->s3BasePath_ = std::move(s3BasePath);
  t->tempDirPath_ = std::move(tempDirPath);
  t->webmFilePath_ = std::move(webmFilePath);
  t->metaFilePath_ = std::move(metaFilePath);
  return t;
}

Error Task::Finish(const Error& err) {
  Error end = err;
  if (err) {
    SetTaskError(err);
  } else {
    // A failed end time is only logged: the uploads still run and the result does not change.
    if (Error e = quillet_->RecordSpeechTaskRecordEnd(id_, std::chrono::system_clock::now()))
      log_.Error("failed to set record end for speech task", {{"err", e}});
    if (Error e = ProcessFinishCmd()) {
      log_.Error("failed to finish speech task", {{"err", e}});
      SetTaskError(e);
      end = e;
    }
  }
  // stored_ is set as soon as both uploads pass, so the files go even if the final update to
  // quillet failed. With an error passed in, nothing was uploaded and they stay.
  if (stored_) CleanFiles();
  return end;
}

Error Task::ProcessFinishCmd() {
  // The index is uploaded first; if it fails, the speech file is not tried.
  auto metaKey = UploadFileToS3(metaFilePath_);
  if (!metaKey.ok()) return Wrap(metaKey.error(), "upload speech meta file to s3");
  std::string speechKey;
  if (!webmFilePath_.empty()) {
    auto key = UploadFileToS3(webmFilePath_);
    if (!key.ok()) return Wrap(key.error(), "upload speech file to s3");
    speechKey = std::move(key).value();
  }
  stored_ = true;
  quillet::RecordSpeechTaskUpdateRequest req;
  req.set_taskid(id_);
  req.set_status(quillet::job_success);
  // Without WebM, speechKey stays empty and is sent empty.
  req.set_s3speechpath(speechKey);
  req.set_s3metapath(*metaKey);
  if (Error e = quillet_->RecordSpeechTaskUpdate(req)) return Wrap(e, "set s3 paths for speech task");
  return {};
}

customErrors::Result<std::string> Task::UploadFileToS3(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is read before the file is opened and is passed to the upload.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Wrap(Error::New(ec.message()), fmt::format("stat uploading file: path={}", path.string()));
  auto file = repositories::FileSource::Open(path);
  if (!file.ok()) return Wrap(file.error(), fmt::format("open uploading file: path={}", path.string()));
  // The key uses only the file's name under the base path, so /tmp/x/speech.json under base b
  // becomes the join of b and speech.json.
  const std::string key = tools::JoinObjectKey(s3BasePath_, path.filename().string());
  if (Error e = s3_->UploadFileWithRetires(**file, key, static_cast<std::int64_t>(size))) return Wrap(e, "upload to s3");
  return key;
}

void Task::SetTaskError(const Error& err) {
  if (Error e = quillet_->RecordSpeechTaskError(id_, err)) log_.Error("failed to set error for speech task", {{"err", e}});
}

void Task::CleanFiles() {
  std::error_code ec;
  std::filesystem::remove_all(tempDirPath_, ec);
  if (ec) log_.Warn("failed to remove temp directory", {{"err", ec.message()}, {"tempDirPath", tempDirPath_.string()}});
  // The parent is removed too, but only when nothing else is left in it.
  const std::filesystem::path parent = tempDirPath_.parent_path();
  if (Error e = tools::RemoveDirIfEmpty(parent))
    log_.Warn("failed to remove parent directory", {{"err", e}, {"parentDir", parent.string()}});
}

}  // namespace speechRecorder
