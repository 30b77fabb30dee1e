/*
 * Builds the loopback peers a recorder test needs. The constructor writes fixed values over the
 * base configuration. Tests may then adjust Config() and Uploads(). Connect() makes the clients
 * and repository from a frozen copy of that configuration, and Stored() reads an object back from
 * the local store.
 */
#include "internal/pkg/repositories/recording_testkit.h"

#include <gtest/gtest.h>

namespace repositories::testkit {

RecordingPeers::RecordingPeers(Store store, logger::Sugared log, configs::Config base)
    : log_(std::move(log)), cfg_(std::move(base)) {
  // Only Store::kLocal creates a store; with kDown, store_ stays null and the S3 fields below get
  // placeholders.
  if (store == Store::kLocal) store_ = std::make_unique<s3::testkit::LocalStore>();
  configs::Config& c = cfg_;
  c.Organization = grpcclients::testkit::kDefaultOrgID;
  grpcclients::testkit::UseFakes(c, services_);
  c.GRPC.DefaultCallRetryCount = 1;  // a failure armed once is the operation's failure
  c.S3.Enabled = true;
  c.S3.ApiUrl = store_ ? store_->Endpoint() : "127.0.0.1:1";  // port 1: nothing listens
  c.S3.AccessKey = store_ ? store_->AccessKey() : "nobody";
  c.S3.SecretKey = store_ ? store_->SecretKey() : "nothing";
  c.S3.BucketName = store_ ? store_->Bucket() : "records";
  c.S3.SaveAttempts = 3;
  c.S3.ConcurrentUploadLimit = 6;
  c.S3.UploadLimitRateMByteSec = 10;
  c.Record.DirPath = (dir_ / "records").string();
  c.Record.MinFileSizeKb = 10;
  c.Record.MaxPingTimeSec = 30;
  c.Record.EncryptionEnabled = false;
  c.SpeechRecord.DirPath = (dir_ / "speech").string();
  c.SpeechRecord.MaxParallelSpeakers = 3;
  c.SpeechRecord.MaxWebmTracks = 5;
  c.SpeechRecord.MinSegmentSize = std::chrono::milliseconds(100);
  c.SpeechRecord.WriteWEBM = true;
}

void RecordingPeers::Connect() {
  // Snapshot: edits to Config() after Connect() no longer reach the clients or the repository.
  shared_ = std::make_shared<const configs::Config>(cfg_);
  auto q = grpcclients::NewQuilletClient(*shared_);
  auto k = grpcclients::NewKmsClient(*shared_);
  auto e = grpcclients::NewEventServiceClient(*shared_);
  // On failure, the gtest assertion returns from Connect() at once, leaving every client and the
  // repository null.
  ASSERT_TRUE(q.ok() && k.ok() && e.ok());
  quillet_ = *q;
  kms_ = *k;
  events_ = *e;
  s3::ClientOptions o;
  o.endpoint = cfg_.S3.ApiUrl;
  o.accessKey = cfg_.S3.AccessKey;
  o.secretKey = cfg_.S3.SecretKey;
  // uploads_ carries the zero pauses unless the test changed them.
  repo_ = NewS3Repository(shared_, s3::Client::New(o).value(), log_, uploads_);
}

std::string RecordingPeers::Stored(const std::string& key) const {
  // Store::kDown has nothing to read, so a fixed marker is returned.
  if (!store_) return "<no store>";
  auto got = store_->NewClient()->GetObject(store_->Bucket(), key);
  return got.ok() ? *got : "<" + got.error().Text() + ">";
}

}  // namespace repositories::testkit
