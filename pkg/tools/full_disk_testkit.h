// Test support: files that stop taking writes for a while and take them again, as on a disk
// that fills up and is freed. Two ways: a small tmpfs filled to the brim (a real full disk,
// ENOSPC; mounting needs CAP_SYS_ADMIN), or the process's file size limit lowered (EFBIG, any
// user; it binds every file of the process, so only for tests that write nothing else then).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tools::testkit {

// A tmpfs of a few bytes over a folder for the life of the instance.
class SmallTmpfs {
 public:
  SmallTmpfs(std::filesystem::path dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      why_ = std::string("cannot mount a tmpfs (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (why_) return;
    Free();
    (void)::umount2(dir_.c_str(), MNT_DETACH);  // a file still open keeps it until closed
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Why there is no tmpfs; nothing when it is mounted.
  const std::optional<std::string>& Unavailable() const { return why_; }

  // Takes every free byte with a filler file; true when the disk said it was full.
  bool Fill() {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::array<char, 4096> block{};
    bool full = false;
    for (int i = 0; i < 1 << 20 && !full; ++i) {  // bounded: a tmpfs of a few MiB fills long before
      const ssize_t n = ::write(fd, block.data(), block.size());
      full = n < 0 && errno == ENOSPC;
      if (n < 0 && !full) break;
    }
    ::close(fd);
    return full;
  }
  // Gives the filler's bytes back.
  void Free() {
    std::error_code ec;
    std::filesystem::remove(Filler(), ec);
  }

 private:
  std::filesystem::path Filler() const { return dir_ / ".filler"; }
  std::filesystem::path dir_;
  std::optional<std::string> why_;
};

// While it lives, no file of this process grows past bytes: a write that would fails with
// EFBIG, after writing what fits. SIGXFSZ is ignored meanwhile, so the write fails instead of
// ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ok_ = ok_ && ::sigaction(SIGXFSZ, &ignore, &savedAction_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    (void)::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  rlimit saved_{};
  struct sigaction savedAction_ {};
};

}  // namespace tools::testkit
