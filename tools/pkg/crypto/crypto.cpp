#include "tools/pkg/crypto/crypto.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/tools/random.h"
#include "pkg/tools/udp_dial.h"
#include "tools/pkg/crypto/hex.h"

namespace crypto {

using customErrors::Error;
using customErrors::Result;
using customErrors::Wrap;

std::string Keychain::KeyHexString() const { return EncodeHex(Key); }
std::string Keychain::InitVectorHexString() const { return EncodeHex(InitVector); }

Result<Bytes> EncryptBytes(const ReaderEncrypter& enc, std::span<const std::uint8_t> data) {
  BytesReader src(data);
  BytesWriter dst;
  if (Error err = enc.EncryptReader(src, dst)) return err;
  return dst.Take();
}

Result<Keychain> EncryptKeychain(const ReaderEncrypter& enc, const Keychain& keys) {
  Result<Bytes> key = EncryptBytes(enc, keys.Key);
  if (!key.ok()) return Wrap(key.error(), "encrypt key");
  Result<Bytes> iv = EncryptBytes(enc, keys.InitVector);
  if (!iv.ok()) return Wrap(iv.error(), "encrypt init vector");
  return Keychain{std::move(key).value(), std::move(iv).value()};
}

namespace {

Error OpenError(const std::filesystem::path& path) {
  return Error::New(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
}

}  // namespace

Error EncryptFile(const ReaderEncrypter& enc, const std::filesystem::path& input,
                  const std::filesystem::path& output) {
  tools::OwnedFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.IsOpen()) return Wrap(OpenError(input), "open input file");
  // Owner-only: the file holds a conference record. An existing file keeps its inode, so its
  // mode is narrowed too.
  tools::OwnedFd out(::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.IsOpen() || ::fchmod(out.Fd(), 0600) != 0) return Wrap(OpenError(output), "create output file");
  FdWriter dst(out.Fd(), output.string());
  // The input mapped: the encrypter reads the page cache in place, one copy less than read().
  // It is a finished record in an owner-only folder, so nothing truncates it under the mapping.
  // An empty or unmappable file is read as a stream.
  struct stat st {};
  if (::fstat(in.Fd(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.Fd(), 0);
    if (map != MAP_FAILED) {
      BytesReader src(std::span(static_cast<const std::uint8_t*>(map), size));
      Error err = enc.EncryptReader(src, dst);
      ::munmap(map, size);
      return err;
    }
  }
  FdReader src(in.Fd(), input.string());
  return enc.EncryptReader(src, dst);  // both closed by their owners; close errors do not matter
}

Result<Keychain> NewRandomKeychain(std::size_t keyLen, std::size_t ivLen) {
  Result<Bytes> key = RandBytes(keyLen);
  if (!key.ok()) return Wrap(key.error(), "generate key");
  Result<Bytes> iv = RandBytes(ivLen);
  if (!iv.ok()) return Wrap(iv.error(), "generate init vector");
  return Keychain{std::move(key).value(), std::move(iv).value()};
}

Result<Keychain> NewKeychainFromHexStrings(std::string_view key, std::string_view iv) {
  Result<Bytes> k = DecodeHex(key);
  if (!k.ok()) return Wrap(k.error(), "decode key");
  Result<Bytes> v = DecodeHex(iv);
  if (!v.ok()) return Wrap(v.error(), "decode init vector");
  return Keychain{std::move(k).value(), std::move(v).value()};
}

Result<Bytes> RandBytes(std::size_t n) {
  Bytes out(n);
  if (Error err = tools::FillRandom(out.data(), out.size())) return err;
  return out;
}

}  // namespace crypto
