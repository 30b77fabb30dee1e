/*
 * Tests the VAD channel: the exact wire text of questions and answers, the shortest number form
 * used for ids and powers, and how processVadDchMsg handles each kind of incoming message. It also
 * tests what Ask returns for each kind of reply, for a failing send, after a timeout, and with two
 * questions in flight at once. Replies are produced synchronously inside the send callback, which
 * works because Ask registers its question before sending.
 */
#include "pkg/udpconnectors/vad_dch.h"

#include <atomic>
#include <barrier>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace udpconnectors {
namespace {

using customErrors::Error;
using nlohmann::json;

// A view of the string's bytes, valid only as long as the string lives.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a link's own "vadDCH" was given.
struct Sent {
  std::mutex mu;
  std::vector<std::string> messages;
  // Fn captures this, so a Sent must outlive every call of the function it returns.
  VADSend Fn() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      messages.emplace_back(b.begin(), b.end());
      return Error{};
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return messages;
  }
};

TEST(VADMessages, WireFormsKeepTheirMemberOrder) {
  // Member order and spacing are fixed text, so the messages are compared as whole strings.
  EXPECT_EQ(VadRequestMsg{}.ToJsonRPC(42), R"({"jsonrpc":"2.0","method":"vad_request","params":{},"id":42})");
  EXPECT_EQ((VadAnswerMsg{"s-1", 0.25, "u-1"}.ToJsonRPC(json(42.0))),
            R"({"jsonrpc":"2.0","method":"vad_answer","params":{"id_speaker":"s-1","vad_power":0.25,"id_user":"u-1"},"id":42})");
  // Nobody speaking: empty texts and power 0.
  EXPECT_EQ(VadAnswerMsg{}.ToJsonRPC(json("q")),
            R"({"jsonrpc":"2.0","method":"vad_answer","params":{"id_speaker":"","vad_power":0,"id_user":""},"id":"q"})");
}

// Cases cover integers, a fraction, values past 2^53 and 2^63, the 1e21 and 1e-6 edges of plain
// digits, and a negative number.
TEST(VADMessages, NumbersAreWrittenInTheirShortestPlainForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.4, "0.4"},
      {123456789, "123456789"},
      {9007199254740993.0, "9007199254740992"},    // above 2^53: the nearest double
      {9223372036854775807.0, "9223372036854776000"},  // 2^63 - 1 reads as 2^63
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortestNumberText(c.value), c.text) << c.value;
  // Whatever the form, the text reads back as the same double.
  for (double v : {9223372036854775807.0, 4611686018427387904.0 + 512, 1.0 / 3}) {
    EXPECT_EQ(json::parse(ShortestNumberText(v)).get<double>(), v);
  }
}

TEST(VADChannel, IncomingMessagesTable) {
  // A handler that always reports the same speaker, so the text of each answer is known in
  // advance.
  const UDPVADRequestHandler speaker = [] { return VADResult{"s-9", "u-9", 0.7}; };
  const struct {
    const char* name;
    std::string message;
    bool withHandler;
    Error want;               // empty: success
    std::string wantSent;     // what goes back on the own channel, empty: nothing
  } cases[] = {
      {"question answered", R"({"jsonrpc":"2.0","method":"vad_request","params":{},"id":7})", true, {},
       R"({"jsonrpc":"2.0","method":"vad_answer","params":{"id_speaker":"s-9","vad_power":0.7,"id_user":"u-9"},"id":7})"},
      {"question with a text id", R"({"jsonrpc":"2.0","method":"vad_request","id":"x"})", true, {},
       R"({"jsonrpc":"2.0","method":"vad_answer","params":{"id_speaker":"s-9","vad_power":0.7,"id_user":"u-9"},"id":"x"})"},
      {"question without id", R"({"method":"vad_request"})", true, {},
       R"({"jsonrpc":"2.0","method":"vad_answer","params":{"id_speaker":"s-9","vad_power":0.7,"id_user":"u-9"}})"},
      {"question refused without handler", R"({"jsonrpc":"2.0","method":"vad_request","params":{},"id":8})", false,
       ErrNilOnVADRequest, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":8})"},
      {"question with an object id", R"({"method":"vad_request","id":{"a":1}})", true,
       Error::New("json-rpc: id must be a number, a text or absent"), ""},
      {"answer nobody waits for", R"({"jsonrpc":"2.0","method":"vad_answer","params":{},"id":1})", true,
       ErrNoVADAnswersListener, ""},
      {"answer with a text id", R"({"jsonrpc":"2.0","method":"vad_answer","params":{},"id":"1"})", true,
       ErrNoVADAnswersListener, ""},
      {"refusal", R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":1})", true,
       ErrUnsupportedMessage, ""},
      {"response", R"({"jsonrpc":"2.0","result":{},"id":1})", true, ErrUnsupportedMessage, ""},
      {"other method", R"({"jsonrpc":"2.0","method":"vad_other","id":1})", true, ErrUnsupportedMessage, ""},
      {"empty batch", "[]", true, ErrUnsupportedMessage, ""},
      {"batch", R"([{"jsonrpc":"2.0","method":"vad_request","id":1}])", true, ErrUnsupportedMessage, ""},
      {"not json", "vad please", true, ErrUnsupportedMessage, ""},
      {"empty", "", true, ErrUnsupportedMessage, ""},
      {"a number", "12", true, ErrUnsupportedMessage, ""},
      {"oversized", R"({"method":"vad_request","pad":")" + std::string(kMaxVADMessageBytes, 'x') + R"("})", true,
       Error::New("vad message too long: "), ""},
  };
  // A fresh VADAnswers and Sent per case, so no case sees another case's waiting questions or sent
  // messages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VADAnswers answers;
    Sent sent;
    Error err = processVadDchMsg(sent.Fn(), Bytes(c.message), c.withHandler ? &speaker : nullptr, answers);
    if (c.want.ok()) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      // Errors are compared by prefix, since the oversized error ends with the byte count.
      EXPECT_EQ(err.Text().substr(0, c.want.Text().size()), c.want.Text());
    }
    const auto all = sent.All();
    // An empty wantSent means send must not have been called at all.
    if (c.wantSent.empty()) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0], c.wantSent);
    }
  }
}

// A peer that answers every question on arrival with the given reply (id substituted).
VADSend Answering(VADAnswers& answers, std::function<std::string(const json& id)> reply) {
  // The reply is fed straight to processVadDchMsg before send returns, so Ask finds its answer
  // already filled when it starts waiting. Questions in the reply are handled with no handler.
  return [&answers, reply](std::span<const std::uint8_t> b) {
    const json q = json::parse(b.begin(), b.end());
    const std::string r = reply(q["id"]);
    Sent ignored;
    (void)processVadDchMsg(ignored.Fn(), Bytes(r), nullptr, answers);
    return Error{};
  };
}

TEST(VADQuestion, OutcomesTable) {
  using std::chrono::milliseconds;
  // Replies with a text id, with no id or with another id find no question, and a refusal has no
  // method, so all four end in a timeout. Only a vad_answer with an error member reaches Ask's
  // error branch.
  const struct {
    const char* name;
    std::function<std::string(const json& id)> reply;
    std::string wantError;  // empty: the answer below
    VADResult want;
  } cases[] = {
      {"answer", [](const json& id) { return VadAnswerMsg{"s", 0.5, "u"}.ToJsonRPC(id); }, "", {"s", "u", 0.5}},
      {"empty answer: nobody speaks", [](const json& id) { return VadAnswerMsg{}.ToJsonRPC(id); }, "", {"", "", 0}},
      {"answer with a text id is not a match",
       [](const json& id) { return VadAnswerMsg{"s", 0.5, "u"}.ToJsonRPC(json(id.dump())); }, "timeout context", {}},
      {"answer without id", [](const json&) { return VadAnswerMsg{"s", 0.5, "u"}.ToJsonRPC(json()); },
       "timeout context", {}},
      {"answer to another question", [](const json& id) { return VadAnswerMsg{"s", 1, "u"}.ToJsonRPC(json(1.0)); },
       "timeout context", {}},
      {"refusal", [](const json& id) { return R"({"jsonrpc":"2.0","error":{"code":-1,"message":"x"},"id":)" + id.dump() + "}"; },
       "timeout context", {}},
      {"answer carrying an error",
       [](const json& id) {
         return R"({"jsonrpc":"2.0","method":"vad_answer","error":{"code":-1,"message":"unsupported vad"},"id":)" +
                id.dump() + "}";
       },
       "error rpc: code=-1, msg=unsupported vad", {}},
      {"answer without params",
       [](const json& id) { return R"({"jsonrpc":"2.0","method":"vad_answer","id":)" + id.dump() + "}"; },
       "unmarshal VadAnswerMsg: only map[string]interface{} is allowed", {}},
      {"answer with a wrongly typed power",
       [](const json& id) {
         return R"({"jsonrpc":"2.0","method":"vad_answer","params":{"vad_power":"loud"},"id":)" + id.dump() + "}";
       },
       "unmarshal VadAnswerMsg", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VADAnswers answers;
    // 150 ms per question bounds the time spent on the cases that end in a timeout.
    auto got = answers.Ask(Answering(answers, c.reply), milliseconds(150));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->SpeakerID, c.want.SpeakerID);
      EXPECT_EQ(got->UserID, c.want.UserID);
      EXPECT_EQ(got->Power, c.want.Power);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text().substr(0, c.wantError.size()), c.wantError);
    }
    // Every outcome, whether answer, error or timeout, leaves nothing registered.
    EXPECT_EQ(answers.Waiting(), 0u);
  }
}

TEST(VADQuestion, IdAbove2To53IsMatchedThoughItsTextChanges) {
  VADAnswers answers;
  std::string questionID, answerText;
  // Matching works on the double, not on the text, so the answer is taken even when its digits
  // differ from the question's.
  auto got = answers.Ask([&](std::span<const std::uint8_t> b) {
    const json q = json::parse(b.begin(), b.end());
    questionID = q["id"].dump();
    // The answering side reads the id as a double and writes it back from that.
    answerText = VadAnswerMsg{"s", 0.1, ""}.ToJsonRPC(json(q["id"].get<double>()));
    Sent ignored;
    (void)processVadDchMsg(ignored.Fn(), Bytes(answerText), nullptr, answers);
    return Error{};
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->SpeakerID, "s");
  // Drawn ids lie below 2^63, so nearly always above 2^53, where the text comes back changed.
  EXPECT_EQ(questionID.find_first_not_of("0123456789"), std::string::npos);
}

TEST(VADQuestion, SendFailureAndLateAnswer) {
  VADAnswers answers;
  // A failing send returns its error wrapped with "send request".
  auto failed = answers.Ask([](std::span<const std::uint8_t>) { return Error::New("channel closed"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "send request: channel closed");

  json id;
  // This send never answers, so Ask waits the full kVADAnswerTimeout and returns ErrVADTimeout.
  auto late = answers.Ask(
      [&](std::span<const std::uint8_t> b) {
        id = json::parse(b.begin(), b.end())["id"];
        return Error{};
      },
      kVADAnswerTimeout);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrVADTimeout));
  Sent sent;
  // An answer that arrives after the timeout finds its question gone.
  EXPECT_TRUE(processVadDchMsg(sent.Fn(), Bytes(VadAnswerMsg{}.ToJsonRPC(id)), nullptr, answers)
                  .Is(ErrNoVADAnswersListener));
}

// Two questions in flight on one link, answered in the opposite order: each takes its own.
TEST(VADQuestion, ConcurrentQuestionsEachGetTheirOwnAnswer) {
  // Many rounds, since the interleaving of the two threads differs from run to run.
  for (int round = 0; round < 200; ++round) {
    VADAnswers answers;
    std::mutex mu;
    std::vector<json> ids;
    // Three parties: the two asking threads inside send and the main thread, which answers only
    // once both ids are recorded.
    std::barrier bothSent(3);
    // Keyed by thread, because each future returns the thread it ran on, and that result must be
    // checked against the id the same thread sent.
    std::map<std::thread::id, std::string> asked;  // which thread sent which id
    auto send = [&](std::span<const std::uint8_t> b) {
      {
        std::lock_guard lock(mu);
        ids.push_back(json::parse(b.begin(), b.end())["id"]);
        asked[std::this_thread::get_id()] = ids.back().dump();
      }
      bothSent.arrive_and_wait();
      return Error{};
    };
    auto ask = [&] {
      auto r = answers.Ask(send, std::chrono::seconds(10));
      return std::make_pair(std::move(r), std::this_thread::get_id());
    };
    // Each question runs on its own thread, since each Ask blocks until its answer arrives.
    auto first = std::async(std::launch::async, ask);
    auto second = std::async(std::launch::async, ask);
    // After the main thread's arrival, both ids are in ids.
    bothSent.arrive_and_wait();
    // Answer in both orders over the rounds; the speaker names which question it answers.
    Sent ignored;
    // Even rounds answer the second recorded id first; odd rounds answer the first one first.
    const int order[2][2] = {{1, 0}, {0, 1}};
    for (int k : order[round % 2]) {
      // The speaker is the id's own text, so each result tells which question its answer was meant
      // for.
      const std::string speaker = ids[k].dump();
      ASSERT_FALSE(processVadDchMsg(ignored.Fn(), Bytes(VadAnswerMsg{speaker, 0.1, ""}.ToJsonRPC(ids[k])), nullptr,
                                    answers));
    }
    for (auto* f : {&first, &second}) {
      auto [got, thread] = f->get();
      ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Text();
      // Each thread must get the answer whose speaker is the id that thread sent.
      EXPECT_EQ(got->SpeakerID, asked[thread]) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace udpconnectors
