// The independent WebRTC peer of the tests: testdata/webrtc_peer.py (aiortc, run with the
// system's Python) as a child process that speaks JSON lines on its standard input and output.
// Every wait is bounded; the process is ended when the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace udpconnectors::testing {

class PyPeer {
 public:
  // Starts the peer with these arguments (role first); empty when it cannot start.
  static std::unique_ptr<PyPeer> Start(const std::vector<std::string>& args);
  ~PyPeer();
  PyPeer(const PyPeer&) = delete;
  PyPeer& operator=(const PyPeer&) = delete;

  // The next line as JSON; null when none came within timeout or the line was not JSON.
  nlohmann::json Read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Write(const nlohmann::json& line);
  // Sends a command and reads its one-line reply.
  nlohmann::json Command(const nlohmann::json& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one voice-activity question ("ask"), again only while the peer reports it dropped it
  // unsent (its "vadDCH" not open yet): exactly one reaches the hub. False when none went.
  bool AskOnce();
  // Waits until the peer's own channel with this label is open: what the peer sends on it
  // before (an answer to the hub's question, too) is dropped unsent. False when it did not open.
  bool WaitOwnChannelOpen(const std::string& label);
  // Kills the process at once (a peer that drops mid-call).
  void Kill();

 private:
  PyPeer() = default;
  int pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string buffered_;
};

// The share of energy at freq in one stream of a report, over its last second (0 when the
// stream is missing).
double ToneShare(const nlohmann::json& report, const std::string& stream, int freq);
// Whether the share of a stream is measured over a whole second. Over less, a tone's energy
// leaks into its neighbours: in one 20 ms frame (50 Hz bins) a 440 Hz onset puts 2-3 % at
// 330 Hz, so only a full window tells a tone apart from one 110 Hz away.
bool FullWindow(const nlohmann::json& report, const std::string& stream);

}  // namespace udpconnectors::testing
