// Test support for the recorders: the peers a record talks to, all on loopback. The records,
// events and key-management services are the fakes of the clients' test kit (calls recorded in
// order, failures on demand); the object store is the real local one, or an address where
// nothing listens when a test needs the store down (no outside program then). Record folders
// live in a temporary folder of the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/grpcclients/event_service.h"
#include "internal/pkg/grpcclients/fake_services_testkit.h"
#include "internal/pkg/grpcclients/kms.h"
#include "internal/pkg/grpcclients/quillet.h"
#include "internal/pkg/repositories/s3_repository.h"
#include "logger/logger.h"
#include "pkg/s3/store_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace repositories::testkit {

enum class Store { kLocal, kDown };

class RecordingPeers {
 public:
  // base: the rest of the configuration (a hub's settings); the peers' fields are set over it.
  explicit RecordingPeers(Store store, logger::Sugared log = {}, configs::Config base = {});

  // Folders under the test's own, peers on loopback; adjust before Connect().
  configs::Config& Config() { return cfg_; }
  // The repository's: no pause between upload attempts, so a store that is down fails at
  // once, unless a test sets them; adjust before Connect().
  RepositoryOptions& Uploads() { return uploads_; }
  // The clients and the repository, made from Config().
  void Connect();

  std::shared_ptr<const configs::Config> SharedConfig() const { return shared_; }
  grpcclients::testkit::FakeServices& Services() { return services_; }
  s3::testkit::LocalStore* LocalStore() { return store_.get(); }  // null with Store::kDown
  std::shared_ptr<grpcclients::Quillet> Quillet() const { return quillet_; }
  std::shared_ptr<grpcclients::Kms> Kms() const { return kms_; }
  std::shared_ptr<grpcclients::EventService> Events() const { return events_; }
  std::shared_ptr<S3Repository> Repository() const { return repo_; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  // The object's bytes, or "<error text>".
  std::string Stored(const std::string& key) const;

 private:
  logger::Sugared log_;
  tools::testkit::ScopedTempDir dir_{"recording"};
  grpcclients::testkit::FakeServices services_;
  std::unique_ptr<s3::testkit::LocalStore> store_;
  configs::Config cfg_;
  RepositoryOptions uploads_{.firstPause = {}, .maxPause = {}};
  std::shared_ptr<const configs::Config> shared_;
  std::shared_ptr<grpcclients::Quillet> quillet_;
  std::shared_ptr<grpcclients::Kms> kms_;
  std::shared_ptr<grpcclients::EventService> events_;
  std::shared_ptr<S3Repository> repo_;
};

}  // namespace repositories::testkit
