// Voice-activity questions between peer hubs: JSON-RPC 2.0 messages on the "vadDCH" data
// channels of a link (each side sends on the channel it created and reads the peer's).
// A question ("vad_request") is answered with "vad_answer" carrying the loudest local speaker,
// or refused ("unsupported vad") while the engine has not installed its handler yet.
// Threads: questions are asked from any thread, several at once; answers and questions of the
// peer arrive one at a time on the data channel's thread. Each answer goes to the question
// with its id, so concurrent questions never take each other's answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/pkg/customErrors/error.h"
#include "pkg/udpconnectors/interfaces.h"

namespace udpconnectors {

extern const customErrors::Error ErrVADTimeout;            // "timeout context"
extern const customErrors::Error ErrNoVADAnswersListener;  // "no vadAnswers listener"
extern const customErrors::Error ErrNilOnVADRequest;       // "nil onVADRequest func"
extern const customErrors::Error ErrUnsupportedMessage;    // "unsupported message"

// How long a question waits for its answer, in all.
inline constexpr std::chrono::milliseconds kVADAnswerTimeout{500};
// Longer messages are not parsed: a question or an answer is well under a hundred bytes.
inline constexpr std::size_t kMaxVADMessageBytes = 4096;

// The parameters of a question (none).
struct VadRequestMsg {
  // The question with this id.
  std::string ToJsonRPC(std::uint64_t id) const;
};

// The parameters of an answer.
struct VadAnswerMsg {
  std::string IDSpeaker;
  double VadPower = 0;
  std::string IDUser;
  // The answer with this id, as the asking side wrote it and the answering side read it
  // (a number is written back in its shortest form).
  std::string ToJsonRPC(const nlohmann::json& id) const;
};
void to_json(nlohmann::json& j, const VadAnswerMsg& m);
void from_json(const nlohmann::json& j, VadAnswerMsg& m);

// Sends one message on the link's own "vadDCH".
using VADSend = std::function<customErrors::Error(std::span<const std::uint8_t>)>;

// The questions of one link that wait for their answers, keyed by id.
class VADAnswers {
 public:
  VADAnswers() = default;
  VADAnswers(const VADAnswers&) = delete;
  VADAnswers& operator=(const VADAnswers&) = delete;

  // Asks the peer and waits, at most timeout, for the answer with this question's id.
  customErrors::Result<VADResult> Ask(const VADSend& send, std::chrono::milliseconds timeout = kVADAnswerTimeout);
  // Hands an answer to the question with its id; false when none waits for it.
  bool Deliver(double id, nlohmann::json message);
  std::size_t Waiting() const;

 private:
  struct Pending {
    std::optional<nlohmann::json> answer;
  };
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::unordered_map<double, std::shared_ptr<Pending>> pending_;  // guarded by mutex_
};

// One message of the peer's "vadDCH": answers go to their question, questions are answered
// with handler (or refused without one) on send. handler may be null.
customErrors::Error processVadDchMsg(const VADSend& send, std::span<const std::uint8_t> msg,
                                     const UDPVADRequestHandler* handler, VADAnswers& answers);

// The shortest decimal text that reads back as the same double, in plain digits below 1e21
// (exponent form outside [1e-6, 1e21)).
std::string ShortestNumberText(double value);

}  // namespace udpconnectors
