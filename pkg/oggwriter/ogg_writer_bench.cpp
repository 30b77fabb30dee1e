// One Ogg page per 20 ms Opus frame (page build, checksum, one write) against a bare write of
// the same bytes to a file of the same kind, in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pkg/oggwriter/ogg_writer.h"
#include "pkg/tools/temp_dir_testkit.h"

namespace oggwriter {
namespace {

constexpr std::size_t kFrameBytes = 120;  // a 20 ms frame of speech at about 48 kbit/s

void BM_OggPagePerFrame(benchmark::State& state) {
  const tools::testkit::ScopedTempDir dir("ogg-bench");
  auto w = OggWriter::New(dir / "source.ogg", 48000, 2).value();
  const std::vector<std::uint8_t> frame(kFrameBytes, 0x5A);
  std::uint32_t ts = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w->WriteRTP(ts += 960, frame));
  (void)w->Close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_OggPagePerFrame);

void BM_BareWritePerFrame(benchmark::State& state) {
  const tools::testkit::ScopedTempDir dir("ogg-bench");
  const int fd = ::open((dir / "bare").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::vector<std::uint8_t> page(27 + 1 + kFrameBytes, 0x5A);
  off_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pwrite(fd, page.data(), page.size(), at));
    at += static_cast<off_t>(page.size());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_BareWritePerFrame);

}  // namespace
}  // namespace oggwriter

BENCHMARK_MAIN();
