// What the encrypters write is read back by OpenSSL's command line tool, which shares no code
// path with them: record files decrypt to exactly the record, wrapped keys match its CBC.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "pkg/tools/command_testkit.h"
#include "pkg/tools/temp_dir_testkit.h"
#include "tools/pkg/crypto/aes/aes.h"

namespace crypto::aes {
namespace {

using tools::testkit::RunCommand;

// Reads the whole file; a file that cannot be opened gives empty bytes.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file, then writes all of b.
void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs `openssl enc` over in into out; the tool's output when it fails.
std::string OpensslEnc(const std::string& cipher, bool decrypt, const Keychain& k, const std::filesystem::path& in,
                       const std::filesystem::path& out) {
  // -K and -iv pass the raw key and vector in hex, so the tool derives no key from a passphrase.
  // 2>&1 puts its error text into the captured output.
  const std::string cmd = std::string(OPENSSL_CLI) + " enc " + (decrypt ? "-d " : "") + "-" + cipher + " -K " +
                          k.KeyHexString() + " -iv " + k.InitVectorHexString() + " -in " + in.string() + " -out " +
                          out.string() + " 2>&1";
  auto run = RunCommand(cmd);
  // An empty string means success, so ASSERT_EQ against "" prints the tool's output when it fails.
  return run.status == 0 ? "" : "openssl failed (" + std::to_string(run.status) + "): " + run.output;
}

// Sizes 0, 1, 1000 and 1 MiB + 3 cover empty input, input under one block, and input spanning
// several 256 KiB chunks. A new random keychain is made for each size.
TEST(OpensslCli, EncryptedRecordFileDecryptsToExactlyTheRecord) {
  tools::testkit::ScopedTempDir dir("aes-cli");
  auto rnd = RandBytes(1024 * 1024 + 3);
  ASSERT_TRUE(rnd.ok());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, rnd->size()}) {
    const Bytes record(rnd->begin(), rnd->begin() + static_cast<std::ptrdiff_t>(size));
    WriteFile(dir / "source.ogg", record);
    auto enc = NewEncrypter("ofb", nullptr);
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(EncryptFile(*enc, dir / "source.ogg", dir / "source.ogg.enc").ok());
    // OFB output has the input's length, so the encrypted file must be exactly size bytes.
    EXPECT_EQ(std::filesystem::file_size(dir / "source.ogg.enc"), size);
    ASSERT_EQ(OpensslEnc("aes-256-ofb", true, enc->Key(), dir / "source.ogg.enc", dir / "plain"), "");
    EXPECT_EQ(ReadFile(dir / "plain"), record) << size;
  }
}

// The tool pads with PKCS#7 by default, as the CBC encrypter does, so its output over the record
// key and vector files must equal EncryptKeychain's byte for byte. The master key's length selects
// the tool's cipher name.
TEST(OpensslCli, WrappedKeysMatchItsCbcUnderEveryMasterKeySize) {
  tools::testkit::ScopedTempDir dir("aes-cli");
  auto record = NewRandomKeychain(32, 16);
  ASSERT_TRUE(record.ok());
  WriteFile(dir / "key", record->Key);
  WriteFile(dir / "iv", record->InitVector);
  for (auto [len, cipher] : {std::pair<std::size_t, const char*>{16, "aes-128-cbc"}, {24, "aes-192-cbc"}, {32, "aes-256-cbc"}}) {
    auto master = NewRandomKeychain(len, 16);
    ASSERT_TRUE(master.ok());
    auto enc = NewEncrypter("cbc", *master);
    ASSERT_TRUE(enc.ok());
    auto wrapped = EncryptKeychain(*enc, *record);
    ASSERT_TRUE(wrapped.ok());
    ASSERT_EQ(OpensslEnc(cipher, false, *master, dir / "key", dir / "key.enc"), "");
    ASSERT_EQ(OpensslEnc(cipher, false, *master, dir / "iv", dir / "iv.enc"), "");
    EXPECT_EQ(wrapped->Key, ReadFile(dir / "key.enc")) << cipher;
    EXPECT_EQ(wrapped->InitVector, ReadFile(dir / "iv.enc")) << cipher;
    // And the unwrapping a records service would do gives the record key back.
    WriteFile(dir / "wrapped", wrapped->Key);
    // Decrypting with the tool strips the padding, leaving exactly the 32-byte record key.
    ASSERT_EQ(OpensslEnc(cipher, true, *master, dir / "wrapped", dir / "unwrapped"), "");
    EXPECT_EQ(ReadFile(dir / "unwrapped"), record->Key) << cipher;
  }
}

}  // namespace
}  // namespace crypto::aes
