// Upload of a 10 MiB record file to the local store through the repository (slot, pacing
// lifted out of the way, SHA-256 pass, signing, transfer), against a bare client put of the
// same bytes in the same run.
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "internal/pkg/repositories/s3_repository.h"
#include "pkg/s3/sigv4.h"
#include "pkg/s3/store_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace repositories {
namespace {

constexpr std::size_t kFileSize = 10 * 1048576;

struct Rig {
  Rig() {
    std::mt19937 gen(7);
    data.resize(kFileSize);
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << data;
    auto cfg = std::make_shared<configs::Config>();
    cfg->S3.BucketName = store.Bucket();
    cfg->S3.SaveAttempts = 1;
    cfg->S3.ConcurrentUploadLimit = 1;
    cfg->S3.UploadLimitRateMByteSec = 1e6;  // pacing far above the link: measures the path
    repo = NewS3Repository(cfg, store.NewClient(), logger::Sugared());
  }
  s3::testkit::LocalStore store;
  tools::testkit::ScopedTempDir dir{"repo-bench"};
  std::filesystem::path path = dir / "source.ogg";
  std::string data;
  std::shared_ptr<S3Repository> repo;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_Upload10MiBThroughRepository(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto src = FileSource::Open(rig.path).value();
    if (auto err = rig.repo->UploadFileWithRetires(*src, "bench/source.ogg", kFileSize)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Upload10MiBThroughRepository)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload10MiBBareClientUnsigned(benchmark::State& state) {
  Rig& rig = TheRig();
  auto client = rig.store.NewClient();
  for (auto _ : state) {
    auto src = FileSource::Open(rig.path).value();
    auto info = client->PutObject(rig.store.Bucket(), "bench/bare.ogg", *src, kFileSize, "");
    if (!info.ok()) {
      state.SkipWithError(info.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Upload10MiBBareClientUnsigned)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace repositories

BENCHMARK_MAIN();
