// Uploads of record files to the object store and removal of stored objects, shared by every
// hub and recorder of the process. At most S3_MAX_CONCURRENT_UPLOADS uploads run at once in
// the whole process (the others wait for a slot), each paced by its own token bucket to its
// share of S3_UPLOAD_LIMIT_RATE_MBYTE_SEC. Failed attempts are followed by growing pauses, so
// the attempts of one upload outlast a short outage of the store. Calls block their caller:
// they belong on the recorders' background tasks, never on the mixing tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>

#include "configs/config.h"
#include "internal/pkg/customErrors/error.h"
#include "logger/logger.h"
#include "pkg/s3/client.h"

namespace repositories {

// An open local file read front to back that can be set back to its first byte.
class UploadSource : public s3::Body {
 public:
  virtual customErrors::Error Rewind() = 0;
};

// A file opened for reading.
class FileSource final : public UploadSource {
 public:
  static customErrors::Result<std::unique_ptr<FileSource>> Open(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  customErrors::Error Rewind() override;

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  const int fd_;
};

class S3Repository {
 public:
  virtual ~S3Repository() = default;
  // Removes the object key from the bucket; takes no upload slot.
  virtual customErrors::Error RemoveFile(const std::string& key) = 0;
  // One upload of the source's first size bytes under key; the store's error unchanged.
  virtual customErrors::Error UploadFile(UploadSource& source, const std::string& key, std::int64_t size) = 0;
  // Up to S3_SAVE_ATTEMPTS uploads, each from the first byte, until one succeeds, with a pause
  // after each failed one; the last attempt's error.
  virtual customErrors::Error UploadFileWithRetires(UploadSource& source, const std::string& key,
                                                    std::int64_t size) = 0;
  // For the process's shutdown, which waits a while for the uploads of the records it stopped:
  // a pause under way ends now, and later attempts follow each other without pause.
  virtual void InterruptPauses() = 0;
};

struct RepositoryOptions {
  // The pause after a failed attempt: first after the first failure, doubled after each
  // further one, never more than max. Zero: none.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds maxPause{8000};
  // Test hook: runs as a pause of the given length begins.
  std::function<void(std::chrono::milliseconds)> pausing = {};
};

// Settings below their limits are raised to them (one attempt, one slot, one byte per second
// per upload) with a warning, so no upload reports success unsent or waits for a slot that
// can never free.
std::shared_ptr<S3Repository> NewS3Repository(std::shared_ptr<const configs::Config> config,
                                              std::shared_ptr<s3::Client> client, logger::Sugared log,
                                              RepositoryOptions options = {});

}  // namespace repositories
