/*
 * Uploads the first size bytes of a local file to the configured bucket, and removes objects from
 * it. An upload holds one slot of the repository's counting semaphore. It reads the source once to
 * hash it, rewinds it, and then streams it again through PacedBody, which reads in chunks no
 * larger than its own TokenBucket allows and pays for each chunk. UploadFileWithRetires repeats
 * whole uploads, with pauses that double up to a maximum, and InterruptPauses cuts those pauses
 * short. NewS3Repository raises low settings to their minimums before building the repository.
 */
#include "internal/pkg/repositories/s3_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/pkg/repositories/token_bucket.h"
#include "pkg/s3/sigv4.h"

namespace repositories {

using customErrors::Error;

namespace {

Error Errno(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

// The first size bytes of the source, at most maxRead per read, each read paced.
class PacedBody final : public s3::Body {
 public:
  PacedBody(UploadSource& source, std::int64_t size, TokenBucket& bucket)
      : source_(source), left_(size), bucket_(bucket) {}
  customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // The chunk is the smallest of the caller's buffer, the bytes still owed and the bucket's
    // largest read. For example, a buffer of 65536 with 3000 bytes left gives 3000. Zero ends the
    // body, so a longer file is cut at size.
    const std::size_t want = std::min<std::uint64_t>({buf.size(), static_cast<std::uint64_t>(left_), bucket_.MaxRead()});
    if (want == 0) return std::size_t{0};
    auto n = source_.Read(buf.first(want));
    if (!n.ok()) return n;
    left_ -= static_cast<std::int64_t>(*n);
    // The bucket is charged after the read, so Take may sleep while the bytes wait in the buffer.
    // A failed read charges nothing.
    bucket_.Take(*n);
    return n;
  }

 private:
  UploadSource& source_;
  std::int64_t left_;
  TokenBucket& bucket_;
};

class Repository final : public S3Repository {
 public:
  Repository(std::shared_ptr<const configs::Config> config, std::shared_ptr<s3::Client> client, logger::Sugared log,
             int attempts, int slots, double ratePerUpload, RepositoryOptions options)
      : config_(std::move(config)),
        client_(std::move(client)),
        logger_(std::move(log)),
        attempts_(attempts),
        ratePerUpload_(ratePerUpload),
        options_(std::move(options)),
        rateLimiter_(slots) {}

  Error RemoveFile(const std::string& key) override { return client_->RemoveObject(config_->S3.BucketName, key); }

  Error UploadFile(UploadSource& source, const std::string& key, std::int64_t size) override {
    logger_.Infof("Try to upload file {} in S3", key);
    // Blocks until a slot is free. The Slot destructor gives it back on every return, so a failed
    // hash or put never keeps it.
    rateLimiter_.acquire();
    struct Slot {
      std::counting_semaphore<>& s;
      ~Slot() { s.release(); }
    } slot{rateLimiter_};

    // The body is signed, so the store refuses bytes that changed on the way.
    auto digest = HashOf(source, size);
    if (!digest.ok()) return digest.error();
    // The hash pass consumed the source, so it must start again from its first byte before the put
    // reads it.
    if (Error err = source.Rewind()) return err;
    // Each attempt gets a fresh, full bucket, so its first capacity bytes go at once.
    TokenBucket bucket(ratePerUpload_);
    PacedBody body(source, size, bucket);
    auto info = client_->PutObject(config_->S3.BucketName, key, body, size, *digest);
    if (!info.ok()) return info.error();
    logger_.Infof("File {} uploaded in S3. Info: {}", key, s3::Describe(*info));
    return {};
  }

  Error UploadFileWithRetires(UploadSource& source, const std::string& key, std::int64_t size) override {
    Error last;
    // A firstPause above maxPause starts at the maximum. With pauses of 20 and 50, six attempts
    // are separated by pauses of 20, 40, 50, 50 and 50.
    std::chrono::milliseconds pause = std::min(options_.firstPause, options_.maxPause);
    for (int attempt = 1; attempt <= attempts_; ++attempt) {
      if (attempt > 1) {
        Pause(pause);
        pause = std::min(pause * 2, options_.maxPause);
        // The failed attempt may have read part of the source, so it is rewound.
        if (Error err = source.Rewind()) return err;
      }
      last = UploadFile(source, key, size);
      if (!last) return {};
    }
    return last;
  }

  void InterruptPauses() override {
    {
      std::lock_guard lock(pauseMu_);
      // interrupted_ is never cleared, so every later pause of this repository returns at once.
      interrupted_ = true;
    }
    pauseEnd_.notify_all();
  }

 private:
  static customErrors::Result<std::string> HashOf(UploadSource& source, std::int64_t size) {
    s3::Sha256 sha;
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::int64_t left = size; left > 0;) {
      auto n = source.Read(std::span(buf).first(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))));
      if (!n.ok()) return n.error();
      // A zero read before size bytes means the file ended early, so nothing is sent to the store.
      if (*n == 0) return Error::New("file is shorter than its size");
      sha.Update(std::span(buf).first(*n));
      left -= static_cast<std::int64_t>(*n);
    }
    return sha.HexDigest();
  }

  // Waits d unless the pauses are interrupted, before or meanwhile.
  void Pause(std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lock(pauseMu_);
    // The flag is checked under the lock, so an interrupt made before this point is not missed.
    if (interrupted_) return;
    if (options_.pausing) {
      lock.unlock();  // the hook may interrupt
      options_.pausing(d);
      lock.lock();
    }
    // The predicate covers a notify sent before the wait begins, and any spurious wakeup.
    pauseEnd_.wait_for(lock, d, [this] { return interrupted_; });
  }

  const std::shared_ptr<const configs::Config> config_;
  const std::shared_ptr<s3::Client> client_;
  const logger::Sugared logger_;
  const int attempts_;
  const double ratePerUpload_;  // bytes per second
  const RepositoryOptions options_;
  std::counting_semaphore<> rateLimiter_;  // one slot per upload in flight, process-wide
  std::mutex pauseMu_;
  std::condition_variable pauseEnd_;  // interrupted_ set; waiters hold pauseMu_ to look first
  bool interrupted_ = false;          // guarded by pauseMu_
};

}  // namespace

customErrors::Result<std::unique_ptr<FileSource>> FileSource::Open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path.string());
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::~FileSource() { ::close(fd_); }

customErrors::Result<std::size_t> FileSource::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted read is retried. Any other failure returns the errno text.
    if (errno != EINTR) return Errno("read");
  }
}

Error FileSource::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Errno("seek");
  return {};
}

std::shared_ptr<S3Repository> NewS3Repository(std::shared_ptr<const configs::Config> config,
                                              std::shared_ptr<s3::Client> client, logger::Sugared log,
                                              RepositoryOptions options) {
  const configs::S3Config& s3 = config->S3;
  int attempts = s3.SaveAttempts, slots = s3.ConcurrentUploadLimit;
  if (attempts < 1) {
    log.Warnf("S3_SAVE_ATTEMPTS {} is below 1: one attempt per upload", attempts);
    attempts = 1;
  }
  if (slots < 1) {
    log.Warnf("S3_MAX_CONCURRENT_UPLOADS {} is below 1: one upload at a time", slots);
    slots = 1;
  }
  // The total MiB/s is split evenly over the slots. For example, 10 over 6 slots gives about
  // 1747626.67 bytes per second per upload.
  double rate = s3.UploadLimitRateMByteSec / slots * 1048576.0;
  // NaN fails every comparison, so it is tested separately. Zero or negative rates become one. An
  // infinite rate passes through and turns pacing off.
  if (std::isnan(rate) || rate < 1) {
    log.Warnf("S3_UPLOAD_LIMIT_RATE_MBYTE_SEC {} gives under one byte per second per upload: one byte per second",
              s3.UploadLimitRateMByteSec);
    rate = 1;
  }
  return std::make_shared<Repository>(std::move(config), std::move(client), std::move(log), attempts, slots, rate,
                                      std::move(options));
}

}  // namespace repositories
