// Test support: the server binary run as a child process with an environment of the test's
// own, its standard output and error kept in files (or on a pipe the test reads), and loopback
// ports that are free now. When the test has failed, each process prints the tail of what it
// wrote as it goes, before its folder is removed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/envfile.h"
#include "pkg/tools/tcp_port_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/portgetter/port_run_testkit.h"

namespace mixhall::testkit {

using Env = std::map<std::string, std::string>;

using tools::testkit::FreeTCPPort;

// The variables of a KEY=VALUE file, read with the service's own parser.
inline Env EnvFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto entries = app::ParseEnv(text.str(), {});
  Env env;
  if (entries.ok())
    for (auto& e : *entries) env[e.key] = e.value;
  return env;
}

// Where the child's standard output and error go: two files, or one pipe whose reader is the
// test (a log collector, a `| tee`), which can go away while the child runs.
enum class Output { kFiles, kPipe };

class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args, const Env& env, const std::string& dir,
          Output output = Output::kFiles)
      : binary_(binary), pipe_(output == Output::kPipe), out_(dir + "/stdout"), err_(dir + "/stderr") {
    std::vector<std::string> argStore{binary};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output == Output::kPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output == Output::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The child starts with no signal blocked and the default action for the signals a
    // terminal or a pipe sends, whatever this test process (or a library in it) has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (output == Output::kPipe) {
      ::close(pipeFds[1]);
      // Read all along, so that a full pipe never holds the child up before CloseReader.
      reader_ = std::thread([this, fd = pipeFds[0]] { ReadPipe(fd); });
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    CloseReader();
    if (pid_ > 0 && ::testing::Test::HasFailure()) PrintTail();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or -signal when a signal ended it; nullopt when it still runs after
  // timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = tools::testkit::kPatience) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Output::kPipe: what the child wrote to the pipe so far; waits until it holds text (or the
  // process ended, or the reader is closed).
  std::string PipeText() const {
    std::lock_guard lock(pipeMu_);
    return pipeText_;
  }
  bool WaitForPipe(const std::string& text) {
    auto holds = [&] { return PipeText().find(text) != std::string::npos; };
    return tools::testkit::Eventually([&] { return holds() || readerDone_ || Wait(std::chrono::milliseconds(0)); }) &&
           holds();
  }
  // Output::kPipe: from now on the pipe is emptied at most this fast (a log shipper under
  // pressure); 0, the default, reads all as it comes.
  void PacePipe(std::size_t bytesPerSecond) { pipeBytesPerSecond_ = bytesPerSecond; }
  // Output::kPipe: closes the pipe's only read end; from then on the child's writes to its
  // standard output and error find no reader.
  void CloseReader() {
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::string Stdout() const { return Read(out_); }
  std::string Stderr() const { return Read(err_); }
  // The last lines of what it wrote: its standard error (and output), or the pipe's text.
  void PrintTail(std::size_t lines = kTailLines) const {
    const auto tail = [&](const std::string& what, const std::string& text) {
      if (text.empty()) return;
      // From the start of the lines-th line before the end (a final line break ends a line).
      std::size_t from = text.size() - (text.back() == '\n' ? 1 : 0);
      for (std::size_t n = 0; from > 0; --from)
        if (text[from - 1] == '\n' && ++n == lines) break;
      std::cout << "--- " << binary_ << " (pid " << pid_ << ", " << StatusText() << "), " << what
                << (from > 0 ? ", its last " + std::to_string(lines) + " lines" : "") << ":\n"
                << text.substr(from) << (text.back() == '\n' ? "" : "\n");
    };
    if (pipe_) {
      tail("standard output and error", PipeText());
    } else {
      tail("standard error " + err_, Stderr());
      tail("standard output " + out_, Stdout());
    }
  }

  // Waits until stderr contains text (or the process ended).
  bool WaitForStderr(const std::string& text) {
    return tools::testkit::Eventually([&] {
      return Stderr().find(text) != std::string::npos || (Wait(std::chrono::milliseconds(0)).has_value());
    }) && Stderr().find(text) != std::string::npos;
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void ReadPipe(int fd) {
    char buf[4096];
    while (!stopReading_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(pipeMu_);
        pipeText_.append(buf, static_cast<std::size_t>(n));
      }
      if (const std::size_t pace = pipeBytesPerSecond_; pace > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 /
                                                              static_cast<std::int64_t>(pace)));
    }
    ::close(fd);
    readerDone_ = true;
  }

  std::string StatusText() const {
    if (!status_) return "killed by the test";
    return *status_ < 0 ? "ended by signal " + std::to_string(-*status_) : "exit status " + std::to_string(*status_);
  }

  static constexpr std::size_t kTailLines = 60;
  std::string binary_;
  bool pipe_ = false;
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> readerDone_{false};
  std::atomic<std::size_t> pipeBytesPerSecond_{0};
  mutable std::mutex pipeMu_;
  std::string pipeText_;
};

// n TCP ports of the run that nothing listens on now (0 for the ones missing). TCP and UDP
// ports are apart, so the run's UDP ports stay the server's too.
inline std::vector<int> TCPPortsOf(const portgetter::testkit::PortRun& run, std::size_t n) {
  std::vector<int> out;
  for (int p = run.Base(); run.Base() > 0 && p < run.Base() + portgetter::testkit::PortRun::kSpan && out.size() < n;
       ++p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) out.push_back(p);
    ::close(fd);
  }
  out.resize(n, 0);
  return out;
}

// The server's local configuration (a KEY=VALUE file) on free loopback ports of this test, its
// record folders inside a fresh folder, JSON log lines.
struct Launchpad {
  Launchpad(const std::string& name, std::string binaryPath, const std::string& localEnv)
      : binary(std::move(binaryPath)), dir(name) {
    env = EnvFile(localEnv);
    env["PATH"] = "/usr/bin:/bin";
    // The servers' ports come from the test's own run, outside the ephemeral range: a port
    // the kernel handed out as free may be any process's next outgoing connection's local port
    // by the time the server binds it, and the server's start then fails.
    auto tcp = TCPPortsOf(ports, 3);
    env["GRPC_PORT"] = std::to_string(tcp[0]);
    env["HTTP_PORT"] = std::to_string(tcp[1]);
    env["PPROF_PORT"] = std::to_string(tcp[2]);
    env["MIN_INTERNAL_UDP_PORT"] = std::to_string(ports.Base());
    env["MAX_INTERNAL_UDP_PORT"] = std::to_string(ports.Base() + portgetter::testkit::PortRun::kSpan);
    env["LOG_ENCODING"] = "json";
    env["LOG_LEVEL"] = "info";
    env["AUDIO_RECORDS_DIR_PATH"] = (dir / "records").string();
    env["SPEECH_RECORDS_DIR_PATH"] = (dir / "speech").string();
  }
  std::unique_ptr<Process> Run(std::vector<std::string> args = {}, Output output = Output::kFiles) {
    return std::make_unique<Process>(binary, args, env, dir.Path().string(), output);
  }
  std::string GrpcTarget() const { return "127.0.0.1:" + env.at("GRPC_PORT"); }

  std::string binary;
  tools::testkit::ScopedTempDir dir;
  portgetter::testkit::PortRun ports;
  Env env;
};

}  // namespace mixhall::testkit
