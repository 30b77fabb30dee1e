// The repository against a real local store that checks every signature.
#include "internal/pkg/repositories/s3_repository.h"

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "logger/capture_testkit.h"
#include "pkg/s3/sigv4.h"
#include "pkg/s3/store_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/tools/wait_testkit.h"

namespace repositories {
namespace {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = s3::testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
    store_ = std::make_unique<s3::testkit::LocalStore>();
    ASSERT_TRUE(store_->Ok());
  }

  // Without pauses between attempts unless given.
  std::shared_ptr<S3Repository> Repo(int attempts = 3, int slots = 6, double mbytePerSec = 10,
                                     s3::ClientOptions client = {},
                                     RepositoryOptions options = {.firstPause = {}, .maxPause = {}}) {
    auto cfg = std::make_shared<configs::Config>();
    cfg->S3.BucketName = store_->Bucket();
    cfg->S3.SaveAttempts = attempts;
    cfg->S3.ConcurrentUploadLimit = slots;
    cfg->S3.UploadLimitRateMByteSec = mbytePerSec;
    if (client.endpoint.empty()) client = store_->Options();
    return NewS3Repository(cfg, s3::Client::New(client).value(), log_.Log(), std::move(options));
  }

  std::filesystem::path File(const std::string& name, const std::string& data) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  customErrors::Error Upload(S3Repository& repo, const std::string& key, const std::string& data) {
    auto src = FileSource::Open(File("upload", data)).value();
    return repo.UploadFileWithRetires(*src, key, static_cast<std::int64_t>(data.size()));
  }

  // The stored object's size and digest, or the error of reading it, so a failure never
  // prints megabytes of binary.
  std::string Stored(const std::string& key) {
    auto got = store_->NewClient()->GetObject(store_->Bucket(), key);
    return got.ok() ? Digest(*got) : "<" + got.error().Text() + ">";
  }
  static std::string Digest(const std::string& data) {
    return std::to_string(data.size()) + " bytes, sha256 " + s3::Sha256Hex(data);
  }

  logger::testkit::CapturedLog log_;
  tools::testkit::ScopedTempDir dir_{"repo-test"};
  std::unique_ptr<s3::testkit::LocalStore> store_;
};

TEST_F(RepositoryTest, UploadsUnderTheKeyAndLogsBothEnds) {
  const std::string data = RandomBytes(300000, 1);
  auto repo = Repo();
  ASSERT_TRUE(Upload(*repo, "base/ev 1/réunion/source.ogg", data).ok());
  EXPECT_EQ(Stored("base/ev 1/réunion/source.ogg"), Digest(data));
  const auto info = log_.Messages("info");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Try to upload file base/ev 1/réunion/source.ogg in S3");
  EXPECT_EQ(info[1].rfind("File base/ev 1/réunion/source.ogg uploaded in S3. Info: {Bucket:records Key:base/ev "
                          "1/réunion/source.ogg ETag:",
                          0),
            0u)
      << info[1];
}

TEST_F(RepositoryTest, AttemptsAndWhatTheStoreSees) {
  const std::string data = RandomBytes(200000, 2);
  const struct {
    const char* name;
    int attempts;
    int failures;
    bool ok;
    int puts;
  } cases[] = {
      {"two failures, third attempt succeeds", 3, 2, true, 3},
      {"every attempt fails", 3, 3, false, 3},
      {"one attempt, one failure", 1, 1, false, 1},
      {"attempts below 1 still make one", 0, 1, false, 1},
      {"no failure, one attempt used", 3, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Reset();
    store_->FailNext(c.failures);
    const customErrors::Error err = Upload(*Repo(c.attempts), "k-" + std::to_string(c.attempts), data);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    if (!c.ok) {
      EXPECT_EQ(err.Text(),
                "s3: put records/k-" + std::to_string(c.attempts) + ": status 503: ServiceUnavailable: injected fault");
    }
    const auto stats = store_->Stats();
    EXPECT_EQ(stats.puts, c.puts);
    // Every failed attempt sent the whole file from its first byte.
    EXPECT_EQ(stats.bytesReceived, static_cast<std::int64_t>(std::min(c.failures, c.attempts < 1 ? 1 : c.attempts) * data.size()));
    if (c.ok) {
      EXPECT_EQ(Stored("k-" + std::to_string(c.attempts)), Digest(data));
    }
  }
}

TEST_F(RepositoryTest, StoreDownFailsEveryAttempt) {
  auto repo = Repo(3);
  store_->Kill();
  const customErrors::Error err = Upload(*repo, "k", "data");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("Couldn't connect to server"), std::string::npos) << err.Text();
  EXPECT_EQ(log_.Count("Try to upload file k in S3"), 3u);
}

// A pause follows every failed attempt but the last, doubled each time up to its maximum, and
// adds no log line of its own.
TEST_F(RepositoryTest, PausesBetweenAttemptsGrowUpToTheirMaximum) {
  std::vector<std::chrono::milliseconds> pauses;
  auto repo = Repo(6, 6, 10, {},
                   {.firstPause = std::chrono::milliseconds(20),
                    .maxPause = std::chrono::milliseconds(50),
                    .pausing = [&](std::chrono::milliseconds d) { pauses.push_back(d); }});
  store_->Kill();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Upload(*repo, "k", "data").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20 + 40 + 50 + 50 + 50));
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<ms>{ms(20), ms(40), ms(50), ms(50), ms(50)}));
  EXPECT_EQ(log_.Count("Try to upload file k in S3"), 6u);
  EXPECT_EQ(log_.Lines().size(), 6u);
}

// The shutdown ends a pause under way; the attempts left, and those of later uploads, follow
// at once.
TEST_F(RepositoryTest, ShutdownInterruptsThePauses) {
  std::promise<void> paused;
  std::atomic<int> pausing{0};
  auto repo = Repo(3, 6, 10, {},
                   // Longer than the patience below: only an interrupt ends it in time.
                   {.firstPause = std::chrono::seconds(45),
                    .maxPause = std::chrono::seconds(45),
                    .pausing = [&](std::chrono::milliseconds) {
                      if (pausing.fetch_add(1) == 0) paused.set_value();
                    }});
  store_->Kill();
  auto upload = std::async(std::launch::async, [&] { return Upload(*repo, "k", "data"); });
  ASSERT_EQ(paused.get_future().wait_for(tools::testkit::kPatience), std::future_status::ready);
  repo->InterruptPauses();
  ASSERT_EQ(upload.wait_for(tools::testkit::kPatience), std::future_status::ready) << "the pause went on";
  const customErrors::Error err = upload.get();
  EXPECT_NE(err.Text().find("Couldn't connect to server"), std::string::npos) << err.Text();
  EXPECT_EQ(log_.Count("Try to upload file k in S3"), 3u);
  EXPECT_FALSE(Upload(*repo, "later", "data").ok());
  EXPECT_EQ(log_.Count("Try to upload file later in S3"), 3u);
  EXPECT_EQ(pausing.load(), 1);
}

TEST_F(RepositoryTest, WrongSecretIsRefused) {
  s3::ClientOptions o = store_->Options();
  o.secretKey = "not-" + o.secretKey;
  const customErrors::Error err = Upload(*Repo(1, 6, 10, o), "forged", "data");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("SignatureDoesNotMatch"), std::string::npos) << err.Text();
  EXPECT_NE(Stored("forged").find("status 404"), std::string::npos);
}

TEST_F(RepositoryTest, StalledUploadGivesItsSlotBackAndRetries) {
  s3::ClientOptions o = store_->Options();
  o.lowSpeedTime = std::chrono::seconds(1);
  // One slot: a retry can only start once the stalled attempt gave it back. The retries run
  // under the same short limit, which a loaded machine's store may reach on a good request
  // too, so there is one attempt to spare.
  auto repo = Repo(3, 1, 10, o);
  store_->StallNext(1);
  const std::string data = RandomBytes(50000, 3);
  ASSERT_TRUE(Upload(*repo, "after-stall", data).ok());
  EXPECT_EQ(Stored("after-stall"), Digest(data));
  EXPECT_GE(store_->Stats().puts, 2) << "the stalled attempt was not retried";
}

TEST_F(RepositoryTest, FileShorterThanItsSizeIsNotSent) {
  auto repo = Repo(1);
  auto src = FileSource::Open(File("short", "abc")).value();
  const customErrors::Error err = repo->UploadFile(*src, "short", 10);
  EXPECT_EQ(err.Text(), "file is shorter than its size");
  EXPECT_EQ(store_->Stats().requests, 0);
}

TEST_F(RepositoryTest, RemoveFile) {
  auto repo = Repo();
  ASSERT_TRUE(Upload(*repo, "to remove", "x").ok());
  ASSERT_TRUE(repo->RemoveFile("to remove").ok());
  EXPECT_NE(Stored("to remove").find("status 404"), std::string::npos);
}

// With one slot a second upload reaches the store only after the first has returned: the
// first is held at the store while the second announces itself and waits.
TEST_F(RepositoryTest, OneSlotSerialisesUploadsProcessWide) {
  for (int slots : {1, 2}) {
    SCOPED_TRACE(slots);
    store_->Reset();
    auto repo = Repo(1, slots);
    store_->HoldNext(2);
    auto first = std::async(std::launch::async, [&] { return Upload(*repo, "first", "1"); });
    ASSERT_TRUE(tools::testkit::Eventually([&] { return store_->Stats().inFlight == 1; }));
    const std::size_t announced = log_.Count("Try to upload file second in S3");
    auto second = std::async(std::launch::async, [&] {
      auto src = FileSource::Open(File("second", "2")).value();
      return repo->UploadFileWithRetires(*src, "second", 1);
    });
    ASSERT_TRUE(tools::testkit::Eventually([&] { return log_.Count("Try to upload file second in S3") > announced; }));
    // Two slots: the second reaches the store too. One slot: it must not, however long it
    // is given.
    const bool reached = tools::testkit::Eventually([&] { return store_->Stats().inFlight == 2; },
                                                    std::chrono::milliseconds(slots == 1 ? 500 : 30000));
    EXPECT_EQ(reached, slots == 2);
    store_->Release();
    if (slots == 1) {
      ASSERT_TRUE(tools::testkit::Eventually([&] { return store_->Stats().requests == 2; }));
      store_->Release();
    }
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    EXPECT_EQ(store_->Stats().maxInFlight, slots);
  }
}

}  // namespace
}  // namespace repositories
