/*
 * Tests the records client against an in-process fake service. The tests check that each operation
 * sends the expected method and request, and how replies without content map to empty results.
 * They also check the retry rule case by case, including zero attempts, a zero timeout, held and
 * unreachable services, and concurrent use. Harness wires a client to the fake with a sleeper that
 * records each pause and how many calls the fake had seen, so retry timing is checked without real
 * waiting.
 */
#include "internal/pkg/grpcclients/quillet.h"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/grpcclients/connections.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "pkg/tools/wait_testkit.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace grpcclients {
namespace {

using customErrors::Error;
using testkit::FakeServices;
namespace method = testkit::method;
using namespace std::chrono_literals;

// Uses the same Connect as the production factories, so the tests go through the real dialling
// path.
std::shared_ptr<grpcclient::ClientConn> ConnTo(const std::vector<std::string>& addrs) {
  configs::ConnConfig cc;
  cc.Addresses = addrs;
  auto conn = Connect(cc, configs::KeepAliveConfig{20, 10, true});
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  return *conn;
}

// A records client whose pauses are noted, with how many calls the fake had seen by then.
struct Harness {
  // Members are built in declaration order. fake comes first so its address exists for conn, and
  // mu and the vectors come before client, whose sleeper uses them. client is destroyed first, so
  // the sleeper never outlives what it touches.
  explicit Harness(int count, std::chrono::nanoseconds backoff = 100ms, std::chrono::nanoseconds timeout = 30s)
      : conn(ConnTo({fake.Address()})), client(conn, timeout, count, backoff, [this](std::chrono::nanoseconds d) {
          // The lock guards the vectors when several threads share the client.
          std::lock_guard lock(mu);
          pauses.push_back(d);
          // Recording the fake's call count at each pause shows which attempt the pause followed:
          // {1, 2} means after the first and second calls.
          callsAtPause.push_back(fake.Calls().size());
        }) {}
  FakeServices fake;
  std::shared_ptr<grpcclient::ClientConn> conn;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<std::size_t> callsAtPause;
  Quillet client;
};

// A fixed start time with a non-zero nanosecond part, so both Timestamp fields are checked.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));

TEST(Timestamp, SecondsAndNanosecondsWithinTheSecond) {
  auto ts = ToTimestamp(kStart);
  EXPECT_EQ(ts.seconds(), 1700000000);
  EXPECT_EQ(ts.nanos(), 123456789);
  // A negative time: -1.5s is two seconds back plus half a second forward.
  ts = ToTimestamp(std::chrono::system_clock::time_point(-1500ms));
  EXPECT_EQ(ts.seconds(), -2);
  EXPECT_EQ(ts.nanos(), 500000000);
}

// Walks through every operation once against a fake that succeeds. It then checks the sequence of
// methods, the fields each request carried, and the statuses the fake recorded for each task.
TEST(Quillet, EachOperationSendsItsRequest) {
  Harness h(3);
  auto id = h.client.RecordConvertTaskCreate("ev-1", {"u1", "u2"}, quillet::record_in_progress, kStart, true, "org-9");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "convert-task-1");
  ASSERT_TRUE(h.client.RecordConvertTaskUpdateStatus(*id, "", quillet::record_uploading).ok());
  ASSERT_TRUE(h.client.RecordConvertTaskSetS3SourcePath(*id, "records/a.ogg.enc", "ab12", "cd34").ok());
  ASSERT_TRUE(h.client.RecordConvertTaskSetRecordEndAt(*id).ok());
  auto task = h.client.RecordConvertTaskGetByID(*id);
  ASSERT_TRUE(task.ok() && task->has_value());
  EXPECT_EQ((*task)->id(), *id);
  ASSERT_TRUE(h.client.RecordConvertTaskDelete(*id).ok());
  auto speech = h.client.RecordSpeechTaskCreate(*id, kStart);
  ASSERT_TRUE(speech.ok());
  EXPECT_EQ(*speech, "speech-task-1");
  ASSERT_TRUE(h.client.RecordSpeechTaskRecordEnd(*speech, kStart + 5s).ok());
  ASSERT_TRUE(h.client.RecordSpeechTaskUploadingEnd(*speech, "", "speech/speech.json").ok());
  ASSERT_TRUE(h.client.RecordSpeechTaskError(*speech, customErrors::Wrap(Error::New("disk"), "upload")).ok());

  // All three speech-task updates go through the one update method, hence the three identical
  // entries.
  EXPECT_EQ(h.fake.Methods(),
            (std::vector<std::string>{std::string(method::kRecordConvertTaskCreate),
                                      std::string(method::kRecordConvertTaskUpdateStatus),
                                      std::string(method::kRecordConvertTaskSetS3SourcePath),
                                      std::string(method::kRecordConvertTaskSetRecordEndAt),
                                      std::string(method::kRecordConvertTaskGetByID),
                                      std::string(method::kRecordConvertTaskDelete),
                                      std::string(method::kRecordSpeechTaskCreate),
                                      std::string(method::kRecordSpeechTaskUpdate),
                                      std::string(method::kRecordSpeechTaskUpdate),
                                      std::string(method::kRecordSpeechTaskUpdate)}));
  const auto create = h.fake.Requests<quillet::RecordConvertTaskCreateRequest>(method::kRecordConvertTaskCreate).at(0);
  EXPECT_EQ(create.event_id(), "ev-1");
  EXPECT_EQ(create.status(), quillet::record_in_progress);
  EXPECT_EQ(create.record_start_at().seconds(), 1700000000);
  EXPECT_EQ(create.record_start_at().nanos(), 123456789);
  EXPECT_EQ(std::vector<std::string>(create.users_ids_from_signalling().begin(), create.users_ids_from_signalling().end()),
            (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(create.is_on_cloud());
  EXPECT_EQ(create.organization_id(), "org-9");
  const auto path = h.fake.Requests<quillet::RecordConvertTaskSetS3SourcePathRequest>(method::kRecordConvertTaskSetS3SourcePath).at(0);
  EXPECT_EQ(path.id(), *id);
  EXPECT_EQ(path.s3_source_path(), "records/a.ogg.enc");
  EXPECT_EQ(path.file_enc_key(), "ab12");
  EXPECT_EQ(path.file_enc_iv(), "cd34");
  EXPECT_EQ(h.fake.Requests<quillet::RecordConvertTaskSetRecordEndAtRequest>(method::kRecordConvertTaskSetRecordEndAt).at(0).id(), *id);
  EXPECT_EQ(h.fake.Requests<quillet::RecordSpeechTaskCreateRequest>(method::kRecordSpeechTaskCreate).at(0).recordconverttaskid(), *id);

  const auto updates = h.fake.Requests<quillet::RecordSpeechTaskUpdateRequest>(method::kRecordSpeechTaskUpdate);
  EXPECT_EQ(updates[0].status(), quillet::record_uploading);
  // kStart + 5s gives 1700000005 seconds.
  EXPECT_EQ(updates[0].endat().seconds(), 1700000005);
  EXPECT_TRUE(updates[0].s3metapath().empty());
  EXPECT_EQ(updates[1].status(), quillet::job_success);
  EXPECT_EQ(updates[1].s3speechpath(), "");
  EXPECT_EQ(updates[1].s3metapath(), "speech/speech.json");
  // The uploading-end update sets no end time.
  EXPECT_FALSE(updates[1].has_endat());
  EXPECT_EQ(updates[2].status(), quillet::error);
  // The wrap prefix reaches the service as part of the text.
  EXPECT_EQ(updates[2].error(), "upload: disk");
  for (const auto& u : updates) EXPECT_EQ(u.taskid(), *speech);

  // The fake keeps a status history per task: the convert task saw its creation status and one
  // update.
  EXPECT_EQ(h.fake.ConvertTaskStatuses(*id), (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading}));
  EXPECT_EQ(h.fake.SpeechTaskStatuses(*speech),
            (std::vector<quillet::TaskStatus>{quillet::record_in_progress, quillet::record_uploading, quillet::job_success,
                                              quillet::error}));
  // No failures, so no pauses, even though three attempts were allowed.
  EXPECT_TRUE(h.pauses.empty());
}

TEST(Quillet, RepliesWithoutContent) {
  Harness h(3);
  // Handlers that return OK without filling the reply, so the client sees a default response.
  h.fake.OnCall(method::kRecordConvertTaskGetByID, [](const auto&, auto*) { return grpc::Status::OK; });
  h.fake.OnCall(method::kRecordSpeechTaskCreate, [](const auto&, auto*) { return grpc::Status::OK; });
  auto task = h.client.RecordConvertTaskGetByID("t");
  ASSERT_TRUE(task.ok());
  EXPECT_FALSE(task->has_value());
  auto speech = h.client.RecordSpeechTaskCreate("t", kStart);
  ASSERT_TRUE(speech.ok());
  EXPECT_EQ(*speech, "");
}

// The retry rule: up to `count` attempts, a fixed pause after every failed one (the last
// included), every code a failure, the last error unwrapped, no attempt a success.
TEST(Quillet, RetryRule) {
  // Each case sets how many attempts are allowed and how many failures the fake queues. When
  // failures exceed attempts, as in "every attempt fails" (5 queued, 3 allowed), only three calls
  // happen and a pause follows each one, the last included. Zero and negative counts make no call
  // and succeed with an empty id.
  struct Case {
    const char* name;
    int count;
    int failures;
    std::chrono::milliseconds backoff;
    grpc::StatusCode code;
    std::size_t wantCalls;
    std::vector<std::size_t> wantPausesAfter;  // calls seen at each pause
    bool wantOK;
  } cases[] = {
      {"succeeds at once", 3, 0, 100ms, grpc::StatusCode::UNAVAILABLE, 1, {}, true},
      {"fails twice then succeeds", 3, 2, 100ms, grpc::StatusCode::UNAVAILABLE, 3, {1, 2}, true},
      {"every attempt fails", 3, 5, 100ms, grpc::StatusCode::UNAVAILABLE, 3, {1, 2, 3}, false},
      {"one attempt", 1, 1, 100ms, grpc::StatusCode::INTERNAL, 1, {1}, false},
      {"codes that are never retried elsewhere count too", 3, 2, 100ms, grpc::StatusCode::INVALID_ARGUMENT, 3, {1, 2}, true},
      {"not found counts too", 2, 2, 100ms, grpc::StatusCode::NOT_FOUND, 2, {1, 2}, false},
      {"no pause without backoff", 3, 2, 0ms, grpc::StatusCode::UNAVAILABLE, 3, {}, true},
      {"zero attempts", 0, 5, 100ms, grpc::StatusCode::UNAVAILABLE, 0, {}, true},
      {"negative attempts", -2, 5, 100ms, grpc::StatusCode::UNAVAILABLE, 0, {}, true},
  };
  for (const Case& c : cases) {
    Harness h(c.count, c.backoff);
    // Failures are numbered from 1, so the final error's text names the attempt that produced it.
    for (int i = 1; i <= c.failures; ++i) {
      h.fake.FailNext(method::kRecordConvertTaskCreate, grpc::Status(c.code, "attempt " + std::to_string(i)));
    }
    auto id = h.client.RecordConvertTaskCreate("ev", {}, quillet::record_in_progress, kStart, false, "org");
    EXPECT_EQ(h.fake.Calls().size(), c.wantCalls) << c.name;
    EXPECT_EQ(h.callsAtPause, c.wantPausesAfter) << c.name;
    for (auto p : h.pauses) EXPECT_EQ(p, c.backoff) << c.name;
    ASSERT_EQ(id.ok(), c.wantOK) << c.name << ": " << (id.ok() ? "" : id.error().Text());
    if (!c.wantOK) {
      // The last attempt's error, as the framework gave it.
      EXPECT_EQ(id.error().Text(), "rpc error: code = " + grpcclient::CodeName(c.code) + " desc = attempt " +
                                       std::to_string(c.wantCalls))
          << c.name;
      EXPECT_EQ(grpcclient::StatusCodeOf(id.error()), c.code);
    } else {
      // With zero calls, the default reply gives an empty id.
      EXPECT_EQ(*id, c.wantCalls == 0 ? "" : "convert-task-1") << c.name;
    }
  }
}

// With no attempts allowed, each operation reports success with its default result, and nothing
// reaches the fake.
TEST(Quillet, NoAttemptMeansSuccessForEveryOperation) {
  Harness h(0);
  EXPECT_TRUE(h.client.RecordConvertTaskUpdateStatus("t", "", quillet::job_ready).ok());
  EXPECT_TRUE(h.client.RecordConvertTaskSetS3SourcePath("t", "k", "", "").ok());
  EXPECT_TRUE(h.client.RecordConvertTaskSetRecordEndAt("t").ok());
  auto task = h.client.RecordConvertTaskGetByID("t");
  ASSERT_TRUE(task.ok());
  EXPECT_FALSE(task->has_value());
  EXPECT_TRUE(h.client.RecordConvertTaskDelete("t").ok());
  auto speech = h.client.RecordSpeechTaskCreate("t", kStart);
  ASSERT_TRUE(speech.ok());
  EXPECT_EQ(*speech, "");
  EXPECT_TRUE(h.client.RecordSpeechTaskRecordEnd("s", kStart).ok());
  EXPECT_TRUE(h.client.RecordSpeechTaskUploadingEnd("s", "a", "b").ok());
  EXPECT_TRUE(h.client.RecordSpeechTaskError("s", Error::New("x")).ok());
  EXPECT_TRUE(h.fake.Calls().empty());
}

// A zero timeout puts every deadline already in the past: the fake sees no call, yet all three
// attempts are made, each followed by its pause.
TEST(Quillet, ZeroTimeoutFailsEveryAttemptAtOnceButMakesThemAll) {
  Harness h(3, 100ms, 0s);
  Error err = h.client.RecordSpeechTaskRecordEnd("s", kStart);
  EXPECT_EQ(grpcclient::StatusCodeOf(err), grpc::StatusCode::DEADLINE_EXCEEDED) << err.Text();
  EXPECT_EQ(h.pauses.size(), 3u);
  // The pauses come from the client's own loop, so they appear even though nothing was sent.
  EXPECT_TRUE(h.fake.Calls().empty());
}

// Each attempt has a deadline of its own: a service that never answers costs every attempt.
TEST(Quillet, EachAttemptGetsItsOwnDeadline) {
  // Long enough for an attempt to reach the fake on a loaded machine; it is held there.
  Harness h(2, 1ms, 1s);
  // Connected before the first attempt: else connecting could use up that attempt's deadline
  // before it reaches the fake, and only one call would be seen.
  for (const auto& ch : h.conn->Channels())
    ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + tools::testkit::kPatience));
  // The fake keeps every call to this method unanswered, so each attempt ends only by its own 1s
  // deadline.
  h.fake.Hold(method::kRecordConvertTaskSetRecordEndAt);
  Error err = h.client.RecordConvertTaskSetRecordEndAt("t");
  EXPECT_EQ(grpcclient::StatusCodeOf(err), grpc::StatusCode::DEADLINE_EXCEEDED) << err.Text();
  // Two calls reaching the fake show that the second attempt was made after the first timed out.
  EXPECT_TRUE(h.fake.WaitForCalls(2, method::kRecordConvertTaskSetRecordEndAt));
  EXPECT_EQ(h.pauses.size(), 2u);
}

// The update is built once: every attempt sends the same bytes.
TEST(Quillet, SpeechTaskUpdateSendsTheSameRequestInEveryAttempt) {
  Harness h(3);
  // Two failures before success, giving three attempts in all.
  h.fake.FailNext(method::kRecordSpeechTaskUpdate, grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"), 2);
  quillet::RecordSpeechTaskUpdateRequest req;
  req.set_taskid("s");
  req.set_status(quillet::job_success);
  req.set_s3speechpath("a/speech.webm");
  req.set_s3metapath("a/speech.json");
  ASSERT_TRUE(h.client.RecordSpeechTaskUpdate(req).ok());
  const auto sent = h.fake.Requests<quillet::RecordSpeechTaskUpdateRequest>(method::kRecordSpeechTaskUpdate);
  ASSERT_EQ(sent.size(), 3u);
  // Checks that each sent request is byte-for-byte equal to the caller's.
  for (const auto& s : sent) EXPECT_EQ(s.SerializeAsString(), req.SerializeAsString());
  // Only the accepted attempt is a state of the task.
  EXPECT_EQ(h.fake.SpeechTaskStatuses("s"), (std::vector<quillet::TaskStatus>{quillet::job_success}));
}

TEST(Quillet, UnreachableServiceFailsWithUnavailableAfterEveryAttempt) {
  Harness h(2, 1ms);
  // With the fake stopped, the connection cannot be made, and each attempt fails with UNAVAILABLE.
  h.fake.Shutdown();
  auto id = h.client.RecordSpeechTaskCreate("t", kStart);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(grpcclient::StatusCodeOf(id.error()), grpc::StatusCode::UNAVAILABLE) << id.error().Text();
  // A pause follows each of the two failed attempts.
  EXPECT_EQ(h.pauses.size(), 2u);
}

// Eight threads make ten calls each on one client, which holds no lock; all 80 calls must succeed
// and reach the fake.
TEST(Quillet, ManyTasksShareOneClient) {
  Harness h(3);
  std::vector<std::future<bool>> calls;
  for (int t = 0; t < 8; ++t) {
    calls.push_back(std::async(std::launch::async, [&h, t] {
      bool ok = true;
      for (int i = 0; i < 10; ++i) ok &= h.client.RecordConvertTaskSetRecordEndAt(std::to_string(t)).ok();
      return ok;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // Exactly 80: no call was lost or repeated, since none failed.
  EXPECT_EQ(h.fake.Calls().size(), 80u);
}

}  // namespace
}  // namespace grpcclients
