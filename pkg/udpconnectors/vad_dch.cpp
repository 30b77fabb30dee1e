/*
 * Builds and reads the JSON-RPC messages of voice-activity questions. Ask registers a Pending
 * entry under a fresh id, sends a vad_request and sleeps on arrived_. processVadDchMsg, reading
 * the peer's channel, passes a matching vad_answer to Deliver, which fills the entry, unlinks it
 * and wakes the waiters. Ids are keyed as doubles because the answering side reads them as doubles
 * and writes them back with ShortestNumberText. Questions from the peer are answered by the
 * handler, or refused, on the same send.
 */
#include "pkg/udpconnectors/vad_dch.h"

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "pkg/tools/map_to_struct.h"

namespace udpconnectors {

using customErrors::Error;
using customErrors::Result;
using nlohmann::json;

const Error ErrVADTimeout = Error::New("timeout context");
const Error ErrNoVADAnswersListener = Error::New("no vadAnswers listener");
const Error ErrNilOnVADRequest = Error::New("nil onVADRequest func");
const Error ErrUnsupportedMessage = Error::New("unsupported message");

namespace {

// Writes s as a JSON string literal; invalid UTF-8 is replaced rather than making dump throw.
std::string Text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// The id member as the answering side writes it back: a number from its double, a text as
// is; anything else cannot be written.
Result<std::string> IDMember(const json& id) {
  // A missing id gives no member, so the answer carries no id either.
  if (id.is_null()) return std::string();
  if (id.is_number()) return ",\"id\":" + ShortestNumberText(id.get<double>());
  if (id.is_string()) return ",\"id\":" + Text(id.get<std::string>());
  return Error::New("json-rpc: id must be a number, a text or absent");
}

std::uint64_t DrawID() {
  // One generator per thread, seeded once, so concurrent Ask calls draw ids without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() >> 1;  // below 2^63
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Example: 2^63 prints as 9.223372036854776e+18. Exponent 18 means 19 integer digits, so the 16
// mantissa digits are padded with 3 zeros to give 9223372036854776000.
std::string ShortestNumberText(double value) {
  if (!std::isfinite(value)) return "null";
  std::string s = fmt::format("{}", value);  // shortest text that reads back the same
  const auto e = s.find('e');
  const double mag = std::fabs(value);
  // Text without an exponent, and values outside [1e-6, 1e21), keep fmt's own form.
  if (e == std::string::npos || mag < 1e-6 || mag >= 1e21) return s;
  // Plain digits, as JSON encoders write numbers in this range.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out;
  if (exp >= 0) {
    const std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  } else {
    // A negative exponent puts zeros after the point: 1e-06 becomes "0.", five zeros, then 1, that
    // is 0.000001.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return negative ? "-" + out : out;
}

void to_json(json& j, const VadAnswerMsg& m) {
  j = json{{"id_speaker", m.IDSpeaker}, {"vad_power", m.VadPower}, {"id_user", m.IDUser}};
}

void from_json(const json& j, VadAnswerMsg& m) {
  // Missing or null members keep their defaults. m is assigned only at the end, so if get throws
  // on a member of the wrong type, m is left as it was.
  VadAnswerMsg out;
  if (auto it = j.find("id_speaker"); it != j.end() && !it->is_null()) out.IDSpeaker = it->get<std::string>();
  if (auto it = j.find("vad_power"); it != j.end() && !it->is_null()) out.VadPower = it->get<double>();
  if (auto it = j.find("id_user"); it != j.end() && !it->is_null()) out.IDUser = it->get<std::string>();
  m = std::move(out);
}

std::string VadRequestMsg::ToJsonRPC(std::uint64_t id) const {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"vad_request","params":{{}},"id":{}}})", id);
}

std::string VadAnswerMsg::ToJsonRPC(const json& id) const {
  auto idMember = IDMember(id);
  return fmt::format(R"({{"jsonrpc":"2.0","method":"vad_answer","params":{{"id_speaker":{},"vad_power":{},"id_user":{}}}{}}})",
                     Text(IDSpeaker), ShortestNumberText(VadPower), Text(IDUser), idMember.ok() ? *idMember : "");
}

Result<VADResult> VADAnswers::Ask(const VADSend& send, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pending = std::make_shared<Pending>();
  std::uint64_t id;
  double key;
  {
    // Registered before the question leaves, so an answer that comes back at once finds it.
    std::lock_guard lock(mutex_);
    // The key is the id as a double, the form in which the answer's id will be read. Two ids that
    // round to the same double would collide, so the draw repeats until the key is free.
    do {
      id = DrawID();
      key = static_cast<double>(id);
    } while (pending_.contains(key));
    pending_.emplace(key, pending);
  }
  // Erases the entry only while it is still this question's; Deliver may already have removed it.
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == pending) pending_.erase(it);
  };
  const std::string question = VadRequestMsg{}.ToJsonRPC(id);
  if (Error err = send(Bytes(question))) {
    forget();
    return customErrors::Wrap(err, "send request");
  }
  json answer;
  {
    std::unique_lock lock(mutex_);
    // The deadline is absolute, so spurious wakeups do not extend the wait. The predicate is read
    // under mutex_, which Deliver also holds when it fills answer.
    if (!arrived_.wait_until(lock, deadline, [&] { return pending->answer.has_value(); })) {
      lock.unlock();
      forget();
      return ErrVADTimeout;
    }
    answer = std::move(*pending->answer);
  }
  // A null error member counts as absent. A missing code is shown as 0, and a message that is not
  // text is shown as its JSON.
  if (auto it = answer.find("error"); it != answer.end() && !it->is_null()) {
    const json& e = *it;
    const json code = e.is_object() && e.contains("code") ? e["code"] : json();
    const json msg = e.is_object() && e.contains("message") ? e["message"] : json();
    return Error::New(fmt::format("error rpc: code={}, msg={}", code.is_null() ? "0" : code.dump(),
                                  msg.is_string() ? msg.get<std::string>() : msg.dump()));
  }
  VadAnswerMsg params;
  // Absent params are passed on as null, which MapToStruct refuses.
  const json p = answer.contains("params") ? answer["params"] : json();
  if (Error err = tools::MapToStruct(p, params)) return customErrors::Wrap(err, "unmarshal VadAnswerMsg");
  return VADResult{params.IDSpeaker, params.IDUser, params.VadPower};
}

// Erasing on delivery makes a second answer with the same id return false. notify_all is used
// because every waiting Ask shares arrived_, and only the one whose entry was filled passes its
// predicate.
bool VADAnswers::Deliver(double id, json message) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  it->second->answer = std::move(message);
  pending_.erase(it);
  arrived_.notify_all();
  return true;
}

std::size_t VADAnswers::Waiting() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

Error processVadDchMsg(const VADSend& send, std::span<const std::uint8_t> msg, const UDPVADRequestHandler* handler,
                       VADAnswers& answers) {
  if (msg.size() > kMaxVADMessageBytes)
    return customErrors::Wrap(Error::New(fmt::format("{} bytes", msg.size())), "vad message too long");
  // Parses without exceptions: text that is not JSON gives a discarded value.
  json j = json::parse(msg.begin(), msg.end(), nullptr, false);
  // A batch (array) is not taken apart; text that is not JSON is refused the same way.
  if (j.is_discarded() || !j.is_object()) return ErrUnsupportedMessage;
  const auto method = j.find("method");
  const std::string name = method != j.end() && method->is_string() ? method->get<std::string>() : "";
  const json id = j.contains("id") ? j["id"] : json();

  if (name == "vad_answer") {
    // Only numeric ids can match, since questions are keyed by their id as a double; an answer
    // with a text id is reported as having no listener.
    if (!id.is_number() || !answers.Deliver(id.get<double>(), std::move(j))) return ErrNoVADAnswersListener;
    return {};
  }
  if (name == "vad_request") {
    auto idMember = IDMember(id);
    if (!idMember.ok()) return idMember.error();
    // handler may be null or hold an empty function; either way the question is refused.
    if (handler && *handler) {
      const VADResult r = (*handler)();
      (void)send(Bytes(VadAnswerMsg{r.SpeakerID, r.Power, r.UserID}.ToJsonRPC(id)));
      return {};
    }
    // The refusal carries the question's id member, or no id if the question had none.
    const std::string refusal =
        fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":-1,"message":"unsupported vad"}}{}}})", *idMember);
    (void)send(Bytes(refusal));
    return ErrNilOnVADRequest;
  }
  return ErrUnsupportedMessage;
}

}  // namespace udpconnectors
