/*
 * Tests the AES encrypters over in-memory readers and writers. They cover the order of
 * NewEncrypter's checks, the standard's known answers in both modes, CBC padding sizes and
 * unpadding by hand, key wrapping, OFB over uneven reads, and the wrapping of errors. The helpers
 * H, Make and Apply report failures with EXPECT rather than ASSERT, so one bad case still lets the
 * rest of a test run.
 */
#include "tools/pkg/crypto/aes/aes.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tools/pkg/crypto/hex.h"

namespace crypto::aes {
namespace {

using customErrors::Error;
using customErrors::Result;

// Bad hex fails the expectation and yields empty bytes, so the test goes on.
Bytes H(std::string_view hex) {
  auto b = DecodeHex(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : Bytes{};
}

// Byte i is (i*31 + 7) mod 256: 7, 38, 69, and so on, with 9 giving 286 mod 256 = 30. This gives
// fixed, non-constant data.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Any lengths are allowed, so tests can hand NewEncrypter invalid sizes.
Keychain Keys(std::size_t keyLen, std::size_t ivLen) { return Keychain{Pattern(keyLen), Bytes(ivLen, 0x42)}; }

Encrypter Make(std::string_view mode, Keychain k) {
  Result<Encrypter> e = NewEncrypter(mode, std::move(k));
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return *e;
}

// A fresh reader and writer are used per call. Whatever the writer holds is returned, even after
// an error.
Bytes Apply(const Encrypter& e, bool encrypt, const Bytes& in) {
  BytesReader src(in);
  BytesWriter dst;
  Error err = encrypt ? e.EncryptReader(src, dst) : e.DecryptReader(src, dst);
  EXPECT_TRUE(err.ok()) << err.Text();
  return dst.Take();
}
Bytes Encrypt(const Encrypter& e, const Bytes& in) { return Apply(e, true, in); }
Bytes Decrypt(const Encrypter& e, const Bytes& in) { return Apply(e, false, in); }

// The cases show that a bad key is reported even when the vector and mode are bad too, and a bad
// vector before a bad mode. They also show that mode names are case-sensitive and that an empty
// mode is unknown.
TEST(NewEncrypter, ChecksKeyThenVectorThenMode) {
  struct Case {
    std::size_t key, iv;
    const char* mode;
    const char* want;  // empty: accepted
  } cases[] = {
      {20, 16, "ofb", "invalid key size: 20"},
      {20, 8, "gcm", "invalid key size: 20"},
      {0, 16, "cbc", "invalid key size: 0"},
      {32, 8, "ofb", "invalid init vector size: expected=16, actual=8"},
      {32, 8, "gcm", "invalid init vector size: expected=16, actual=8"},
      {32, 16, "gcm", "unknown mode: gcm"},
      {32, 16, "OFB", "unknown mode: OFB"},
      {32, 16, "", "unknown mode: "},
      {16, 16, "cbc", ""},
      {24, 16, "cbc", ""},
      {32, 16, "ofb", ""},
  };
  for (const Case& c : cases) {
    Result<Encrypter> e = NewEncrypter(c.mode, Keys(c.key, c.iv));
    // An empty want string marks a case that must be accepted.
    if (*c.want == 0) {
      EXPECT_TRUE(e.ok()) << c.key << " " << c.mode << ": " << e.error().Text();
    } else {
      ASSERT_FALSE(e.ok()) << c.key << " " << c.mode;
      EXPECT_EQ(e.error().Text(), c.want);
    }
  }
}

TEST(NewEncrypter, WithoutKeychainMakesAFreshAes256One) {
  Result<Encrypter> a = NewEncrypter("ofb", nullptr);
  Result<Encrypter> b = NewEncrypter("ofb", nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Key().Key.size(), 32u);
  EXPECT_EQ(a->Key().InitVector.size(), 16u);
  // Two encrypters made without a keychain must get different random keys.
  EXPECT_NE(a->Key(), b->Key());
  EXPECT_EQ(a->GetMode(), "ofb");
}

TEST(NewEncrypter, HoldsTheCallersKeychain) {
  auto keys = std::make_shared<const Keychain>(Keys(32, 16));
  Result<Encrypter> e = NewEncrypter("cbc", keys);
  ASSERT_TRUE(e.ok());
  // Key() returns a copy equal to the keychain the caller shared.
  EXPECT_EQ(e->Key(), *keys);
}

// NIST SP 800-38A, F.2 (CBC) and F.4 (OFB): four blocks under AES-128, -192 and -256.
constexpr std::string_view kNistIV = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
struct Vector {
  const char* name;
  std::string_view key, cbc, ofb;
};
// Each entry holds a key and its expected 64-byte ciphertexts of kNistPlain under kNistIV, in CBC
// and in OFB.
constexpr Vector kNist[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
     "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
};

TEST(KnownAnswers, OfbMatchesTheStandardVectors) {
  for (const Vector& v : kNist) {
    const Encrypter e = Make("ofb", Keychain{H(v.key), H(kNistIV)});
    EXPECT_EQ(EncodeHex(Encrypt(e, H(kNistPlain))), v.ofb) << v.name;
    // Decryption is checked separately, even though OFB decryption is the same pass.
    EXPECT_EQ(EncodeHex(Decrypt(e, H(v.ofb))), kNistPlain) << v.name;
  }
}

// Whole-block input gains a block of padding; the blocks before it are the standard's.
TEST(KnownAnswers, CbcMatchesTheStandardVectorsBeforeThePadding) {
  for (const Vector& v : kNist) {
    const Encrypter e = Make("cbc", Keychain{H(v.key), H(kNistIV)});
    const Bytes out = Encrypt(e, H(kNistPlain));
    // The 64-byte plaintext is whole blocks, so PKCS#7 adds a full block: 64 + 16 = 80.
    ASSERT_EQ(out.size(), 80u) << v.name;
    EXPECT_EQ(EncodeHex(std::span(out).first(64)), v.cbc) << v.name;
    EXPECT_EQ(EncodeHex(Decrypt(e, out)), kNistPlain) << v.name;
  }
}

TEST(Cbc, PaddingGivesOneToSixteenBytes) {
  const Encrypter e = Make("cbc", Keys(32, 16));
  // Pairs of plaintext and ciphertext sizes. For example, 15 bytes gain 1 to reach 16, while 16
  // bytes gain a full block to reach 32.
  for (auto [in, out] : {std::pair<std::size_t, std::size_t>{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}}) {
    const Bytes plain = Pattern(in);
    const Bytes enc = Encrypt(e, plain);
    EXPECT_EQ(enc.size(), out) << in;
    EXPECT_EQ(Decrypt(e, enc), plain) << in;
  }
}

// The unpadding trusts the last byte alone: the standard's plaintext ends in 0x10, so its
// four raw blocks lose sixteen bytes; one raw block ending in 0x2a (beyond the length) loses
// nothing.
TEST(Cbc, DecryptDropsWhatTheLastByteSaysWhenItFits) {
  const Vector& v = kNist[2];
  const Encrypter e = Make("cbc", Keychain{H(v.key), H(kNistIV)});
  // 96 hex characters are 48 bytes: the four raw blocks lose sixteen. 32 hex characters are the
  // single block kept whole.
  EXPECT_EQ(EncodeHex(Decrypt(e, H(v.cbc))), kNistPlain.substr(0, 96));
  EXPECT_EQ(EncodeHex(Decrypt(e, H(v.cbc.substr(0, 32)))), kNistPlain.substr(0, 32));
  EXPECT_TRUE(Decrypt(e, Bytes{}).empty());
}

TEST(Cbc, DecryptRefusesPartialBlocks) {
  const Encrypter e = Make("cbc", Keys(32, 16));
  const Bytes partial = Pattern(17);
  BytesReader src(partial);
  BytesWriter dst;
  Error err = e.DecryptReader(src, dst);
  EXPECT_EQ(err.Text(), "decrypt data: input of 17 bytes is not a whole number of blocks");
  // The length check runs before any write, so the writer stays empty.
  EXPECT_TRUE(dst.Data().empty());
}

// A record key wrapped twice under the same master keychain reads the same, and its vector is
// wrapped from the master vector again, not from where the key's chain ended.
TEST(Cbc, KeyWrappingIsDeterministicAndRestartsFromTheVector) {
  const Keychain record{Pattern(32), Bytes(16, 0x99)};
  const Encrypter master = Make("cbc", Keys(32, 16));
  auto a = EncryptKeychain(master, record);
  auto b = EncryptKeychain(master, record);
  ASSERT_TRUE(a.ok() && b.ok());
  // The 32-byte key pads to 48 bytes, 96 hex characters; the 16-byte vector pads to 32 bytes, 64
  // hex characters.
  EXPECT_EQ(a->KeyHexString().size(), 96u);
  EXPECT_EQ(a->InitVectorHexString().size(), 64u);
  EXPECT_EQ(a->KeyHexString(), b->KeyHexString());
  // The wrapped vector equals the vector encrypted alone under the master keychain.
  EXPECT_EQ(a->InitVector, *EncryptBytes(master, record.InitVector));
  // The first block of the key's ciphertext equals that of the vector's only if both start
  // from the master vector with the same first block: check with a vector that shares it.
  const Bytes key = Pattern(32);
  const Keychain sameStart{key, Bytes(key.begin(), key.begin() + 16)};
  auto c = EncryptKeychain(master, sameStart);
  ASSERT_TRUE(c.ok());
  // Only the first 16 bytes must match, because the key and vector share only their first block.
  EXPECT_TRUE(std::equal(c->Key.begin(), c->Key.begin() + 16, c->InitVector.begin()));
}

// Hands out the source in uneven pieces, so the stream crosses chunk and block borders
// everywhere.
class JaggedReader : public Reader {
 public:
  explicit JaggedReader(const Bytes& data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Piece sizes cycle through this list. 4093 and 70001 cross block and chunk borders unevenly,
    // and 1, 7 and 3 stay below one block.
    static constexpr std::size_t kSizes[] = {1, 7, 16, 4093, 65536, 3, 70001};
    // The remaining data also bounds each piece, so reads return 0 once the data is used up.
    std::size_t n = std::min({buf.size(), kSizes[turn_++ % std::size(kSizes)], data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  const Bytes& data_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

TEST(Ofb, StreamsAnyLengthInPiecesToTheSameBytes) {
  const Encrypter e = Make("ofb", Keys(32, 16));
  // 300 KiB + 5 is more than one 256 KiB chunk and ends off a block border.
  const Bytes plain = Pattern(300 * 1024 + 5);
  const Bytes whole = Encrypt(e, plain);
  ASSERT_EQ(whole.size(), plain.size());
  JaggedReader src(plain);
  BytesWriter dst;
  ASSERT_TRUE(e.EncryptReader(src, dst).ok());
  EXPECT_EQ(dst.Data(), whole);
  EXPECT_EQ(Decrypt(e, whole), plain);
  EXPECT_EQ(Encrypt(e, whole), plain);  // its own inverse
}

TEST(Ofb, SameKeychainSameOutputAndLength) {
  const Encrypter e = Make("ofb", Keys(32, 16));
  const Bytes plain = Pattern(1000);
  const Bytes a = Encrypt(e, plain);
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(a, Encrypt(e, plain));
  EXPECT_NE(a, plain);
  // Empty input gives empty output.
  EXPECT_TRUE(Encrypt(e, Bytes{}).empty());
}

class FailingReader : public Reader {
 public:
  // Fails on the first read, before any data.
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Error::New("disk gone"); }
};
class FailingWriter : public Writer {
 public:
  // Fails on the first write.
  Error Write(std::span<const std::uint8_t>) override { return Error::New("disk full"); }
};

TEST(Failures, AreWrappedPerModeAndDirection) {
  const Bytes data = Pattern(32);
  struct Case {
    const char* mode;
    bool encrypt;
    bool failRead;
    const char* want;
  } cases[] = {
      {"ofb", true, true, "encrypt reader data: disk gone"},
      {"ofb", true, false, "encrypt reader data: disk full"},
      {"ofb", false, true, "decrypt reader data: disk gone"},
      {"ofb", false, false, "decrypt reader data: disk full"},
      {"cbc", true, true, "read from reader: disk gone"},
      {"cbc", true, false, "write encrypted data: disk full"},
      {"cbc", false, true, "read from reader: disk gone"},
      {"cbc", false, false, "write decrypted data: disk full"},
  };
  const Encrypter ofb = Make("ofb", Keys(32, 16));
  const Encrypter cbc = Make("cbc", Keys(32, 16));
  for (const Case& c : cases) {
    const Encrypter& e = std::string_view(c.mode) == "ofb" ? ofb : cbc;
    FailingReader badSrc;
    BytesReader goodSrc(data);
    FailingWriter badDst;
    BytesWriter goodDst;
    // Exactly one side fails in each case: a failing reader goes with a good writer, and a good
    // reader with a failing writer.
    Reader& src = c.failRead ? static_cast<Reader&>(badSrc) : goodSrc;
    Writer& dst = c.failRead ? static_cast<Writer&>(goodDst) : badDst;
    Error err = c.encrypt ? e.EncryptReader(src, dst) : e.DecryptReader(src, dst);
    // OFB wraps read and write failures alike with the direction's prefix. CBC wraps them with a
    // prefix per step, and its read prefix is the same in both directions.
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
}  // namespace crypto::aes
