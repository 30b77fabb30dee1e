// The client against a real local store that checks every signature.
#include "pkg/s3/client.h"

#include <gtest/gtest.h>

#include "pkg/s3/store_testkit.h"
#include "pkg/s3/sigv4.h"
#include "pkg/tools/tcp_port_testkit.h"

namespace s3 {
namespace {

class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  customErrors::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::LocalStore::Unavailable()) GTEST_SKIP() << *why;
    store_ = std::make_unique<testkit::LocalStore>();
    ASSERT_TRUE(store_->Ok());
    client_ = store_->NewClient();
  }

  customErrors::Result<ObjectInfo> Put(Client& c, const std::string& key, const std::string& data) {
    StringBody body(data);
    return c.PutObject(store_->Bucket(), key, body, static_cast<std::int64_t>(data.size()), Sha256Hex(data));
  }

  std::unique_ptr<testkit::LocalStore> store_;
  std::shared_ptr<Client> client_;
};

TEST_F(StoreTest, KeysOfEveryKindRoundTrip) {
  const std::string keys[] = {
      "records/ev-1/source.ogg",
      "base path with spaces/speech.json",
      "r\xC3\xA9unions/\xE6\x97\xA5\xE6\x9C\xAC/f\xC3\xBC.webm",  // UTF-8 beyond ASCII
      "odd+chars=&;!'()*,$@[]/x",
      // Dot segments are part of the key: the store checks the signature over the path it
      // received, so a path folded on the way would be refused.
      "a/./b/../c",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const std::string data = "content of " + key;
    auto put = Put(*client_, key, data);
    ASSERT_TRUE(put.ok()) << put.error().Text();
    EXPECT_EQ(put->key, key);
    EXPECT_FALSE(put->etag.empty());
    auto got = client_->GetObject(store_->Bucket(), key);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, data);
  }
}

TEST_F(StoreTest, EmptyAndUnsignedBodies) {
  ASSERT_TRUE(Put(*client_, "empty", "").ok());
  EXPECT_EQ(client_->GetObject(store_->Bucket(), "empty").value(), "");
  StringBody body("unsigned");
  ASSERT_TRUE(client_->PutObject(store_->Bucket(), "unsigned", body, 8, "").ok());
  EXPECT_EQ(client_->GetObject(store_->Bucket(), "unsigned").value(), "unsigned");
}

TEST_F(StoreTest, WrongSecretIsRefused) {
  ClientOptions o = store_->Options();
  o.secretKey += "x";
  auto wrong = Client::New(o).value();
  auto put = Put(*wrong, "forged", "data");
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Text().find("status 403: SignatureDoesNotMatch"), std::string::npos) << put.error().Text();
  EXPECT_FALSE(client_->GetObject(store_->Bucket(), "forged").ok());
  EXPECT_FALSE(wrong->RemoveObject(store_->Bucket(), "forged").ok());
  o = store_->Options();
  o.accessKey = "nobody";
  auto put2 = Put(*Client::New(o).value(), "forged", "data");
  ASSERT_FALSE(put2.ok());
  EXPECT_NE(put2.error().Text().find("status 403"), std::string::npos) << put2.error().Text();
}

TEST_F(StoreTest, BucketExists) {
  EXPECT_TRUE(client_->BucketExists(store_->Bucket()).value());
  auto missing = client_->BucketExists("no-such-bucket");
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_FALSE(*missing);
}

TEST_F(StoreTest, RemoveObject) {
  ASSERT_TRUE(Put(*client_, "gone soon", "x").ok());
  ASSERT_TRUE(client_->RemoveObject(store_->Bucket(), "gone soon").ok());
  auto got = client_->GetObject(store_->Bucket(), "gone soon");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("status 404"), std::string::npos) << got.error().Text();
}

TEST_F(StoreTest, FailedAnswerCarriesTheStoresCode) {
  store_->FailNext(1, 503);
  auto put = Put(*client_, "k", "data");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().Text(), "s3: put records/k: status 503: ServiceUnavailable: injected fault");
}

TEST_F(StoreTest, StalledAnswerFailsAtTheLowSpeedLimit) {
  ClientOptions o = store_->Options();
  o.lowSpeedTime = std::chrono::seconds(1);
  auto impatient = Client::New(o).value();
  store_->StallNext(1);
  auto put = Put(*impatient, "k", std::string(100000, 'x'));
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Text().find("Timeout was reached"), std::string::npos) << put.error().Text();
  // Only the stalled request failed. Checked with the default limits: under load the store may
  // well pause a second on a good request too.
  EXPECT_TRUE(Put(*client_, "k", "after").ok());
}

TEST_F(StoreTest, UnansweredConnectFailsAtTheConnectTimeout) {
  tools::testkit::UnansweredListener silent;
  ASSERT_GT(silent.Port(), 0);
  ClientOptions o = store_->Options();
  o.endpoint = "127.0.0.1:" + std::to_string(silent.Port());
  o.connectTimeout = std::chrono::milliseconds(300);
  auto put = Put(*Client::New(o).value(), "k", "data");
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Text().find("Timeout was reached"), std::string::npos) << put.error().Text();
}

// Readiness asks whether the store answers at all, within its limit.
TEST_F(StoreTest, IsOnlineWhenTheStoreAnswers) {
  // Where the store answers, a limit no pause of a loaded machine reaches.
  constexpr auto kAnswers = std::chrono::seconds(30);
  EXPECT_TRUE(client_->IsOnline(kAnswers));
  store_->FailNext(1, 503);
  EXPECT_FALSE(client_->IsOnline()) << "an answer other than a missing bucket or a refusal";
  store_->StallNext(1);
  EXPECT_FALSE(client_->IsOnline(std::chrono::milliseconds(300))) << "no answer within the limit";
  EXPECT_TRUE(client_->IsOnline(kAnswers));
  tools::testkit::UnansweredListener silent;
  ClientOptions o = store_->Options();
  o.endpoint = "127.0.0.1:" + std::to_string(silent.Port());
  EXPECT_FALSE(Client::New(o).value()->IsOnline(std::chrono::milliseconds(300))) << "a connect that hangs";
  store_->Kill();
  EXPECT_FALSE(client_->IsOnline());
}

TEST_F(StoreTest, StoreDownIsAnError) {
  const std::string endpoint = store_->Endpoint();
  store_->Kill();
  auto put = Put(*client_, "k", "data");
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Text().find("Couldn't connect to server"), std::string::npos) << put.error().Text();
  EXPECT_NE(put.error().Text().find(endpoint), std::string::npos);
}

}  // namespace
}  // namespace s3
