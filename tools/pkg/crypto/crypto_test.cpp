/*
 * Tests the hex codec, keychain construction, byte and keychain encryption, and file encryption,
 * using TagEncrypter, defined below, as the encrypter. TagEncrypter reads the whole source through
 * ReadAll and prefixes "enc:", so its output shows exactly what EncryptReader was given. Given a
 * refuse text, it writes "partial" and then returns one shared static error, which lets tests
 * compare errors by identity with Is and ==. The file tests run in a scoped temporary folder and
 * check the contents, the mode bits and the text of wrapped errors.
 */
#include "tools/pkg/crypto/crypto.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "pkg/tools/temp_dir_testkit.h"
#include "tools/pkg/crypto/hex.h"

namespace crypto {
namespace {

using customErrors::Error;

// The text's characters as bytes, with no terminating zero, so B("enc:") is four bytes.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads the whole file byte for byte, with no newline translation.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Mixed-case input decodes, while encoding gives lower case only; the empty text decodes to an
// empty byte string, not an error.
TEST(Hex, DecodesBothCasesAndEncodesLowerCase) {
  auto b = DecodeHex("00ff7Fa0B1");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(*b, (Bytes{0x00, 0xff, 0x7f, 0xa0, 0xb1}));
  EXPECT_EQ(EncodeHex(*b), "00ff7fa0b1");
  EXPECT_TRUE(DecodeHex("")->empty());
}

// The texts decoded here are keys: a fault is told by position, never by the character.
TEST(Hex, ErrorsNameTheFaultWithoutTheText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"abc", "odd length hexadecimal text: 3 characters"},
      {"s3cr3t", "invalid hexadecimal character at offset 0"},
      {"00s3cr3t", "invalid hexadecimal character at offset 2"},
      {"0Q", "invalid hexadecimal character at offset 1"},
      {"00112", "odd length hexadecimal text: 5 characters"},
      {"0011g", "invalid hexadecimal character at offset 4"},
      {"00 1", "invalid hexadecimal character at offset 2"},
  };
  // For "00s3cr3t" the pair at 0 decodes and the pair at 2 fails on its first character, giving
  // offset 2. "0011g" has odd length, but its lone last character is checked first, so the offset
  // is reported. In "00112" the last character is a valid digit, so the length is reported.
  for (const Case& c : cases) {
    auto b = DecodeHex(c.text);
    ASSERT_FALSE(b.ok()) << c.text;
    EXPECT_EQ(b.error().Text(), c.want) << c.text;
  }
}

// Only the first failing part is reported: the key is decoded first, so a bad init vector is seen
// only when the key is valid.
TEST(Keychain, FromHexStringsWrapsWhichPartFailed) {
  struct Case {
    const char* key;
    const char* iv;
    const char* want;
  } cases[] = {
      {"0a0", "00", "decode key: odd length hexadecimal text: 3 characters"},
      {"secretkeymaterial!", "00", "decode key: invalid hexadecimal character at offset 0"},
      {"00", "0011zz", "decode init vector: invalid hexadecimal character at offset 4"},
  };
  for (const Case& c : cases) {
    auto k = NewKeychainFromHexStrings(c.key, c.iv);
    ASSERT_FALSE(k.ok()) << c.key;
    EXPECT_EQ(k.error().Text(), c.want);
  }
}

// No length is checked here: an 18-byte key and a 2-byte vector pass, and so do two empty texts.
TEST(Keychain, FromHexStringsKeepsAnyLengthAndEmpty) {
  auto k = NewKeychainFromHexStrings("000102030405060708090A0B0C0D0E0F1011", "FFfe");
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(k->Key.size(), 18u);
  EXPECT_EQ(k->KeyHexString(), "000102030405060708090a0b0c0d0e0f1011");
  EXPECT_EQ(k->InitVectorHexString(), "fffe");
  auto empty = NewKeychainFromHexStrings("", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Key.empty());
  EXPECT_TRUE(empty->InitVector.empty());
}

// Two 32/16 keychains must differ in both parts, and RandBytes(0) succeeds with an empty result.
TEST(Keychain, RandomHasTheLengthsAndIsFresh) {
  auto a = NewRandomKeychain(32, 16);
  auto b = NewRandomKeychain(32, 16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Key.size(), 32u);
  EXPECT_EQ(a->InitVector.size(), 16u);
  EXPECT_NE(a->Key, b->Key);
  EXPECT_NE(a->InitVector, b->InitVector);
  EXPECT_NE(a->Key, Bytes(32, 0));
  EXPECT_EQ(RandBytes(0)->size(), 0u);
}

// Stands in for an encrypter: "encrypts" by prefixing a tag, or writes a part and fails on
// the input it is told to refuse.
class TagEncrypter : public ReaderEncrypter {
 public:
  // The default empty refuse text turns refusal off.
  explicit TagEncrypter(std::string refuse = "") : refuse_(std::move(refuse)) {}
  Error EncryptReader(Reader& src, Writer& dst) const override {
    auto all = ReadAll(src);
    if (!all.ok()) return all.error();
    // Refusal needs the whole input to equal the text, so TagEncrypter("key") refuses only a
    // keychain's key, not its vector. Writing before failing lets tests see the output that a
    // failed run leaves behind.
    if (!refuse_.empty() && *all == B(refuse_)) {
      (void)dst.Write(B("partial"));
      return Failure();
    }
    Bytes out = B("enc:");
    out.insert(out.end(), all->begin(), all->end());
    return dst.Write(out);
  }
  Error DecryptReader(Reader&, Writer&) const override { return Error::New("not used"); }
  // One static error object, so tests can check identity with Is or == even after wrapping.
  static const Error& Failure() {
    static const Error e = Error::New("refused");
    return e;
  }

 private:
  std::string refuse_;
};

// Each part goes through its own EncryptBytes run, so each gets its own "enc:" prefix.
TEST(EncryptKeychain, EncryptsKeyAndVectorEachOnItsOwn) {
  auto k = EncryptKeychain(TagEncrypter(), Keychain{B("key"), B("iv")});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->Key, B("enc:key"));
  EXPECT_EQ(k->InitVector, B("enc:iv"));
}

// The wrap prefix names the failing part, and Is still finds the encrypter's error beneath it.
TEST(EncryptKeychain, FailuresSayWhichPartAndKeepTheCause) {
  struct Case {
    const char* refuse;
    const char* want;
  } cases[] = {{"key", "encrypt key: refused"}, {"iv", "encrypt init vector: refused"}};
  for (const Case& c : cases) {
    auto k = EncryptKeychain(TagEncrypter(c.refuse), Keychain{B("key"), B("iv")});
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().Text(), c.want);
    EXPECT_TRUE(k.error().Is(TagEncrypter::Failure()));
  }
}

// No wrap is added: the result's error equals the encrypter's own.
TEST(EncryptBytes, ReturnsTheEncrypterErrorUnchanged) {
  auto r = EncryptBytes(TagEncrypter("x"), B("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TagEncrypter::Failure());
}

// The old output is 0644 and longer than the new text. Afterwards it holds only "enc:record",
// which shows it was truncated, and fchmod has narrowed its mode to 0600. A newly created "fresh"
// file also gets 0600.
TEST(EncryptFile, WritesAnOwnerOnlyFileAndReplacesAnOldOne) {
  tools::testkit::ScopedTempDir dir("crypto-file");
  std::ofstream(dir / "in") << "record";
  std::ofstream(dir / "out") << "a much longer previous content";
  ASSERT_EQ(::chmod((dir / "out").c_str(), 0644), 0);
  ASSERT_TRUE(EncryptFile(TagEncrypter(), dir / "in", dir / "out").ok());
  EXPECT_EQ(ReadFile(dir / "out"), "enc:record");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(EncryptFile(TagEncrypter(), dir / "in", dir / "fresh").ok());
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A missing input fails before the output is opened, so no output file appears. A missing parent
// folder fails the output open instead. Both texts end with strerror of errno.
TEST(EncryptFile, OpenFailuresAreWrapped) {
  tools::testkit::ScopedTempDir dir("crypto-file");
  std::ofstream(dir / "in") << "record";
  Error missing = EncryptFile(TagEncrypter(), dir / "nope", dir / "out");
  EXPECT_EQ(missing.Text(), "open input file: open " + (dir / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  Error noDir = EncryptFile(TagEncrypter(), dir / "in", dir / "no" / "out");
  EXPECT_EQ(noDir.Text(),
            "create output file: open " + (dir / "no" / "out").string() + ": No such file or directory");
}

// The "partial" bytes written before the refusal stay in the output, and the error comes back
// unwrapped.
TEST(EncryptFile, FailedEncryptionKeepsThePartialOutput) {
  tools::testkit::ScopedTempDir dir("crypto-file");
  std::ofstream(dir / "in") << "bad";
  Error err = EncryptFile(TagEncrypter("bad"), dir / "in", dir / "out");
  EXPECT_EQ(err, TagEncrypter::Failure());
  EXPECT_EQ(ReadFile(dir / "out"), "partial");
}

// The error comes from FdReader, so its text names the input path and EncryptFile adds no prefix.
TEST(EncryptFile, ReadErrorOfAFolderNamesThePath) {
  tools::testkit::ScopedTempDir dir("crypto-file");
  // A folder opens for reading but fails the first read.
  Error err = EncryptFile(TagEncrypter(), dir.Path(), dir / "out");
  EXPECT_EQ(err.Text(), "read " + dir.Path().string() + ": Is a directory");
}

}  // namespace
}  // namespace crypto
