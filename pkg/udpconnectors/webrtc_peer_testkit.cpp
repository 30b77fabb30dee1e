/*
 * Runs the tests' independent WebRTC peer as a child process fed through two pipes: Write sends
 * one JSON object per line to its standard input, Read takes one line from its standard output,
 * and Command pairs them as a request and its reply. AskOnce and WaitOwnChannelOpen repeat
 * commands inside tools::testkit::Eventually. The destructor asks the child to quit and kills it
 * if it has not exited. ToneShare and FullWindow only read fields of a report the peer sent.
 */
#include "pkg/udpconnectors/webrtc_peer_testkit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/tools/wait_testkit.h"

extern char** environ;

namespace udpconnectors::testing {

std::unique_ptr<PyPeer> PyPeer::Start(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  // Both pipes are close-on-exec; dup2 in the child gives descriptors 0 and 1 without that flag,
  // so only they survive the exec.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<std::string> argv{"/usr/bin/python3", MIXHALL_WEBRTC_PEER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  // The parent drops its copies of the child's pipe ends, even when spawning failed, so Read sees
  // end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return nullptr;
  }
  std::unique_ptr<PyPeer> peer(new PyPeer);
  peer->pid_ = pid;
  peer->in_ = toChild[1];
  peer->out_ = fromChild[0];
  return peer;
}

PyPeer::~PyPeer() {
  if (pid_ > 0) {
    Write({{"cmd", "quit"}});
    // 100 polls 50 ms apart; if the child has not exited by then, Kill ends it.
    for (int i = 0; i < 100; ++i) {  // up to 5 s for a clean exit
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Kill();
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void PyPeer::Kill() {
  // The blocking waitpid after SIGKILL reaps the child; setting pid_ to -1 makes later calls, the
  // destructor's among them, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

nlohmann::json PyPeer::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // buffered_ keeps the bytes after the last returned line, so a line already buffered is
    // returned without reading the pipe again.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      return j.is_discarded() ? nlohmann::json() : j;
    }
    // The time left is recomputed on each pass, so a poll that times out or fails loops back here
    // and the call ends at the deadline; a zero-byte read below means the child closed its output.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void PyPeer::Write(const nlohmann::json& line) {
  if (in_ < 0) return;
  const std::string text = line.dump() + "\n";
  std::size_t off = 0;
  // Partial writes continue from off; a failed write leaves the rest of the line unsent and
  // reports nothing.
  while (off < text.size()) {
    const ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

nlohmann::json PyPeer::Command(const nlohmann::json& cmd, std::chrono::milliseconds timeout) {
  Write(cmd);
  return Read(timeout);
}

bool PyPeer::AskOnce() {
  bool replied = true;  // a reply that did not come may hide a question that went: ask no more
  const bool sent = tools::testkit::Eventually([&] {
    const nlohmann::json reply = Command({{"cmd", "ask"}});
    // A null or other reply sets replied false and makes the condition true, so asking stops
    // because the question may have gone; an acknowledged but unsent ask leaves the condition
    // false, so Eventually may ask again.
    replied = reply.value("ok", "") == "ask";
    return !replied || reply.value("sent", false);
  });
  return sent && replied;
}

bool PyPeer::WaitOwnChannelOpen(const std::string& label) {
  return tools::testkit::Eventually([&] {
    // The reply's open field lists the labels of the peer's open channels; without it the list is
    // empty and the condition stays false.
    const nlohmann::json open = Command({{"cmd", "open"}}).value("open", nlohmann::json::array());
    return std::find(open.begin(), open.end(), label) != open.end();
  });
}

double ToneShare(const nlohmann::json& report, const std::string& stream, int freq) {
  const auto& heard = report.value("report", nlohmann::json::object()).value("heard", nlohmann::json::object());
  auto it = heard.find(stream);
  if (it == heard.end()) return 0;
  // freq is looked up as its decimal text, so 440 becomes the key "440"; a missing report, heard,
  // tones or key gives 0.
  return it->value("tones", nlohmann::json::object()).value(std::to_string(freq), 0.0);
}

bool FullWindow(const nlohmann::json& report, const std::string& stream) {
  const auto& heard = report.value("report", nlohmann::json::object()).value("heard", nlohmann::json::object());
  auto it = heard.find(stream);
  return it != heard.end() && it->value("seconds", 0.0) >= 1.0;
}

}  // namespace udpconnectors::testing
