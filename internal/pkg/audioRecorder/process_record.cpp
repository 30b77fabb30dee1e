// What happens to a mix record after its stop: validation, encryption, upload, registration,
// clean-up. Runs on a background thread over copies; the files of the record are no longer
// written when it starts.
#include <system_error>

#include <fmt/format.h>

#include "internal/pkg/audioRecorder/audio_recorder.h"
#include "internal/pkg/customErrors/errors.h"
#include "pkg/tools/record_files.h"
#include "pkg/tools/remove_dir.h"
#include "tools/pkg/crypto/aes/aes.h"

namespace audioRecorder {

using customErrors::Error;
using customErrors::Wrap;

namespace {

// Counts the '/' characters plus one, so "/data/rec" gives 3 (the leading slash counts) and
// "data/rec" gives 2; callers use it to reject paths that are too shallow.
std::size_t PathParts(const std::filesystem::path& p) {
  const std::string s = p.string();
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')) + 1;
}

// "text: <category>", matching the category.
Error InCategory(const Error& category, const std::string& text) {
  // The result is built on category so that Is(category) still matches it, which the clean-up
  // after a failed upload relies on.
  return Error::WrapText(category, fmt::format("{}: {}", text, category.Text()));
}

}  // namespace

// Encrypts input into output with a fresh OFB encrypter and returns that encrypter's keychain,
// which is needed to decrypt output later.
customErrors::Result<crypto::Keychain> encryptFile(const std::filesystem::path& input,
                                                   const std::filesystem::path& output) {
  auto enc = crypto::aes::NewEncrypter(crypto::aes::ModeOFB, nullptr);
  if (!enc.ok()) return Wrap(enc.error(), "create aes encrypter");
  if (Error err = crypto::EncryptFile(*enc, input, output)) return Wrap(err, "encrypt file");
  return enc->Key();
}

// The event is looked up before the key-management client is checked, so a bad event ID is
// reported even without a client; the master key is chosen by the event's organisation and wraps
// the record's keychain with CBC.
customErrors::Result<crypto::Keychain> encryptRecordKey(grpcclients::Kms* kms, grpcclients::EventService* events,
                                                        const std::string& eventID, const crypto::Keychain& record) {
  auto event = events->GetByID(eventID);
  if (!event.ok()) return Wrap(event.error(), "get event info");
  if (!kms) return Wrap(Error::New("no key-management client"), "get records master key");
  auto master = kms->GetRecordsMasterKey(event->orgid());
  if (!master.ok()) return Wrap(master.error(), "get records master key");
  auto enc = crypto::aes::NewEncrypter(crypto::aes::ModeCBC, std::move(master).value());
  if (!enc.ok()) return Wrap(enc.error(), "make keychain encrypter");
  auto wrapped = crypto::EncryptKeychain(*enc, record);
  if (!wrapped.ok()) return Wrap(wrapped.error(), "encrypt keychain");
  return wrapped;
}

// Removes the record's folder and then its parent if that is left empty; folders with fewer than
// three parts are refused, e.g. "/data" (2) is refused while "/data/rec" (3) is removed.
Error deleteLocalFiles(const std::filesystem::path& folder) {
  if (folder.empty() || PathParts(folder) < 3) return Error::New("can't delete file from disk, empty or wrong file path");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return Error::New(fmt::format("removing all files {} from disk error: {}", folder.string(), ec.message()));
  const std::filesystem::path parent = folder.parent_path();
  if (Error err = tools::RemoveDirIfEmpty(parent))
    return Error::New(fmt::format("removing empty dir {} error: {}", parent.string(), err.Text()));
  return {};
}

// Returns success only after the upload and its registration succeed; status updates that fail are
// only logged.
Error processRecord(const ProcessContext& ctx) {
  const configs::Config& cfg = *ctx.config;
  const std::filesystem::path folder = ctx.filePath.parent_path();

  // 1. The file must hold more than the minimum (two header pages alone are 96 bytes).
  {
    std::error_code ec;
    const auto size = std::filesystem::file_size(ctx.filePath, ec);
    if (ec) return Wrap(Wrap(Error::New(ec.message()), "stat record file"), "validate record");
    // With MinFileSizeKb 1 a file of 1024 bytes is rejected and one of 1025 kept; a rejected
    // record's files are deleted, and a failure to delete them is ignored.
    if (size <= static_cast<std::uintmax_t>(cfg.Record.MinFileSizeKb) * 1024) {
      (void)deleteLocalFiles(folder);
      return Wrap(customErrors::ErrEmptyFile, "validate record");
    }
  }

  // 2. Encryption: the upload is the ".enc" file, the key pair goes to the records service wrapped.
  std::filesystem::path upload = ctx.filePath;
  std::string wrappedKeyHex, wrappedIVHex;
  // Without encryption the upload is the record file itself and the key strings stay empty, so the
  // registration gets empty key and IV.
  const bool encrypted = cfg.Record.EncryptionEnabled;
  if (encrypted) {
    upload += ".enc";
    auto keys = encryptFile(ctx.filePath, upload);
    if (!keys.ok()) return Wrap(keys.error(), "encrypt record");
    auto wrapped = encryptRecordKey(ctx.kms.get(), ctx.events.get(), ctx.eventID, *keys);
    if (!wrapped.ok()) return Wrap(wrapped.error(), "encrypt record key");
    wrappedKeyHex = wrapped->KeyHexString();
    wrappedIVHex = wrapped->InitVectorHexString();
  }

  // 3-4.
  auto file = repositories::FileSource::Open(upload);
  if (!file.ok()) return Wrap(file.error(), "open record file");
  if (PathParts(upload) < 3) return Error::New("can't build file path for s3");

  // 5-7.
  if (Error e = ctx.quillet->RecordConvertTaskUpdateStatus(ctx.taskID, "", quillet::record_uploading))
    ctx.logger.Error("failed to set uploading status of convert task", {{"err", e}});
  std::error_code ec;
  const auto size = std::filesystem::file_size(upload, ec);
  if (ec) return Wrap(Error::New(ec.message()), "stat target file");
  const std::string key = tools::JoinObjectKey(ctx.basePath, upload.filename().string());
  Error failed;
  // An upload failure is filed under ErrS3 and a registration failure under ErrQuillet; only one
  // of them can be set.
  if (Error e = ctx.s3->UploadFileWithRetires(**file, key, static_cast<std::int64_t>(size))) {
    failed = InCategory(customErrors::ErrS3, e.Text());
  } else if (Error e = ctx.quillet->RecordConvertTaskSetS3SourcePath(ctx.taskID, key, wrappedKeyHex, wrappedIVHex)) {
    failed = InCategory(customErrors::ErrQuillet, Wrap(e, "set record s3 path").Text());
  }
  if (failed) {
    // 9. The record file stays in its folder: after a failed upload it is the only copy.
    if (encrypted) {
      // The object is removed only when the upload itself succeeded, and only for an encrypted
      // record.
      if (failed.Is(customErrors::ErrQuillet)) (void)ctx.s3->RemoveFile(key);
      // Only the derived ".enc" file is removed; a failure here is not reported.
      std::filesystem::remove(upload, ec);
    }
    return failed;
  }

  // 10-11.
  if (Error e = ctx.quillet->RecordConvertTaskUpdateStatus(ctx.taskID, "", quillet::job_ready))
    ctx.logger.Error("failed to set ready status of convert task", {{"err", e}});
  // The open source is dropped before its folder is deleted.
  file->reset();
  // Clean-up failure is only a warning: the record is already uploaded and registered, so the call
  // still succeeds.
  if (Error e = deleteLocalFiles(folder)) ctx.logger.Warnf("failed to clean local files: {}", e.Text());
  return {};
}

}  // namespace audioRecorder
