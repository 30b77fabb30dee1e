// Throughput of record-file encryption (AES-256-OFB, 10 MiB) against the bare library loop
// and the figure of OpenSSL's own `openssl speed`, all taken in the same run. Throughputs are
// per CPU second, as `openssl speed` counts them, so a busy machine skews them less.
#include <fcntl.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/tools/command_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "pkg/tools/udp_dial.h"
#include "tools/pkg/crypto/aes/aes.h"

namespace crypto::aes {
namespace {

constexpr std::size_t kFileSize = 10 * 1024 * 1024;

class NullWriter : public Writer {
 public:
  customErrors::Error Write(std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

Encrypter MakeEncrypter() { return *NewEncrypter("ofb", nullptr); }

void BM_EncryptFileOfb10MiB(benchmark::State& state) {
  tools::testkit::ScopedTempDir dir("aes-bench");
  const Bytes data = *RandBytes(kFileSize);
  std::ofstream(dir / "source.ogg", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kFileSize);
  const Encrypter e = MakeEncrypter();
  for (auto _ : state) {
    // A record is encrypted into a new file; rewriting a truncated one would also time the
    // file system's flush-on-replace.
    state.PauseTiming();
    std::filesystem::remove(dir / "source.ogg.enc");
    state.ResumeTiming();
    if (!EncryptFile(e, dir / "source.ogg", dir / "source.ogg.enc").ok()) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EncryptFileOfb10MiB)->Unit(benchmark::kMillisecond);

void BM_EncryptReaderOfb10MiB(benchmark::State& state) {
  const Bytes data = *RandBytes(kFileSize);
  const Encrypter e = MakeEncrypter();
  for (auto _ : state) {
    BytesReader src(data);
    NullWriter dst;
    if (!e.EncryptReader(src, dst).ok()) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EncryptReaderOfb10MiB)->Unit(benchmark::kMillisecond);

// The file system's part: the same reads and writes without the cipher.
void BM_CopyFile10MiB(benchmark::State& state) {
  tools::testkit::ScopedTempDir dir("aes-bench");
  const Bytes data = *RandBytes(kFileSize);
  std::ofstream(dir / "source.ogg", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kFileSize);
  Bytes buf(256 * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir / "copy");
    state.ResumeTiming();
    tools::OwnedFd in(::open((dir / "source.ogg").c_str(), O_RDONLY | O_CLOEXEC));
    tools::OwnedFd out(::open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdReader src(in.Fd(), "source");
    FdWriter dst(out.Fd(), "copy");
    for (auto n = src.Read(buf); n.ok() && *n > 0; n = src.Read(buf)) (void)dst.Write(std::span(buf).first(*n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CopyFile10MiB)->Unit(benchmark::kMillisecond);

// The library alone: one context, 64 KiB updates in place.
void BM_BareEvpOfb10MiB(benchmark::State& state) {
  Bytes data = *RandBytes(kFileSize);
  const Keychain k = *NewRandomKeychain(32, 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ofb(), nullptr, k.Key.data(), k.InitVector.data());
    for (std::size_t off = 0; off < kFileSize; off += 65536) {
      int n = 0;
      EVP_EncryptUpdate(ctx, data.data() + off, &n, data.data() + off, 65536);
    }
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BareEvpOfb10MiB)->Unit(benchmark::kMillisecond);

// `openssl speed` on 64 KiB blocks; its bytes per second become this entry's throughput.
void BM_OpensslSpeedOfb(benchmark::State& state) {
  double bytesPerSecond = 0;
  for (auto _ : state) {
    auto run = tools::testkit::RunCommand(std::string(OPENSSL_CLI) +
                                          " speed -evp aes-256-ofb -bytes 65536 -seconds 2 -mr 2>/dev/null");
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("+F:", 0) == 0) bytesPerSecond = std::stod(line.substr(line.rfind(':') + 1));
    }
  }
  if (bytesPerSecond <= 0) state.SkipWithError("no figure from openssl speed");
  state.counters["bytes_per_second"] = bytesPerSecond;
  state.counters["MiB_per_second"] = bytesPerSecond / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpensslSpeedOfb)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace crypto::aes

BENCHMARK_MAIN();
