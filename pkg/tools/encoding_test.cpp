/*
 * Checks the tools encoding layer: standard Base64 with padding, gzip through Zip and Unzip, and
 * Encode and Decode, which turn a record into JSON, optionally gzip it and Base64 the result, and
 * undo those steps in reverse order. Gzip output is cross-checked against a stream written
 * directly by zlib. Damaged and oversized streams must fail with the named error values. Decode
 * must either fill the destination, keeping fields the peer's JSON leaves out, or fail and leave
 * it untouched.
 */
#include "pkg/tools/encoding.h"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

namespace tools {
namespace {

// Small record with a defaulted equality, so what Decode fills can be compared with what was
// encoded.
struct Offer {
  std::string type;
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Offer, type, sdp)

std::string RandomText(std::size_t n, unsigned seed) {
  // A fixed seed gives each size the same bytes on every run, so failures reproduce.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each byte keeps the low 8 bits of the generator output, so any byte value can appear,
  // including NUL and invalid UTF-8.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A gzip stream made by zlib's own one-shot writer, independent of Zip.
std::string ReferenceGzip(std::string_view data) {
  z_stream zs{};
  // Window bits 31 (15 plus 16) ask zlib for a gzip header and trailer rather than a zlib wrapper;
  // EXPECT is used because gtest's ASSERT cannot appear in a function returning a value.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is an upper bound for one Z_FINISH call, so the single deflate below must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, text;
  };
  // The one- and two-byte inputs check both padding lengths, and the last case checks that '+' and
  // '/' come from the standard alphabet.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Base64Encode(tc.plain), tc.text);
    auto back = Base64Decode(tc.text);
    ASSERT_TRUE(back.ok()) << tc.text << ": " << back.error().Text();
    EXPECT_EQ(back.value(), tc.plain);
  }
  // Line breaks in the text are skipped, as standard decoders do.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
}

TEST(Base64, RejectsWhatIsNotStandardBase64) {
  // Covers missing or excess padding, data after padding, a space inside the text, URL-safe
  // characters, a control byte, padding only, and two padded groups joined together.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg=A", "Zm9v=", "Zm 9v", "Zm9v-_==", "Zm9v\x01xxx", "====",
                          "Zg==Zg=="}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r.ok()) << "accepted " << bad;
    EXPECT_TRUE(r.error().Is(ErrBase64)) << bad;
  }
}

TEST(Gzip, RoundTripsAndInteroperates) {
  // Sizes 0 and 1 are the edge cases; 300000 random bytes plus 300000 'a' bytes make a large
  // input.
  for (std::size_t n : {0u, 1u, 1000u, 300000u}) {
    // Half random, half repeated bytes, so the stream mixes data that compresses poorly with data
    // that compresses well.
    std::string data = RandomText(n, static_cast<unsigned>(n)) + std::string(n, 'a');
    auto gz = Zip(data);
    ASSERT_TRUE(gz.ok());
    // A gzip member needs at least a 10-byte header and an 8-byte trailer, hence 18.
    ASSERT_GE(gz.value().size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz.value()[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz.value()[1]), 0x8b);
    auto back = Unzip(gz.value());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back.value(), data);
    // A stream from another writer reads the same.
    EXPECT_EQ(Unzip(ReferenceGzip(data)).value(), data);
  }
}

TEST(Gzip, ZipEndsWithSyncFlushBeforeTheTrailer) {
  auto gz = Zip("hello").value();
  // empty stored block 00 00 ff ff, final empty block 03 00, then CRC-32 and size (8 bytes).
  ASSERT_GE(gz.size(), 14u);
  // The last 14 bytes are the 6 flush bytes plus the 8-byte trailer, so the 6-byte slice starts 14
  // from the end.
  EXPECT_EQ(gz.substr(gz.size() - 14, 6), std::string("\x00\x00\xff\xff\x03\x00", 6));
}

TEST(Gzip, ConcatenatedMembersReadAsOneStream) {
  // Joins a Zip member with a zlib-written member; Unzip must go on into the second member rather
  // than stop after the first.
  std::string two = Zip("first,").value() + ReferenceGzip("second");
  EXPECT_EQ(Unzip(two).value(), "first,second");
}

TEST(Gzip, DamagedStreamsFail) {
  const std::string good = Zip(std::string(5000, 'x') + RandomText(5000, 7)).value();
  auto flip = [&](std::size_t at) {
    std::string s = good;
    // XOR with 0x55 flips four bits, so the byte always changes.
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  struct Case {
    const char* name;
    std::string input;
    customErrors::Error want;  // empty: any error
  };
  // The trailer is the CRC-32 then the length in the last 8 bytes: size-6 lies in the CRC and
  // size-2 in the length, and both must fail as a checksum error; junk after a complete member is
  // read as a bad next header.
  const Case cases[] = {
      {"empty input", "", {}},
      {"not gzip at all", "{\"a\":1}", ErrGzipHeader},
      {"zlib wrapper is not gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), ErrGzipHeader},
      {"wrong checksum", flip(good.size() - 6), ErrGzipChecksum},
      {"wrong length", flip(good.size() - 2), ErrGzipChecksum},
      {"truncated stream", good.substr(0, good.size() / 2), ErrUnexpectedEOF},
      {"truncated trailer", good.substr(0, good.size() - 3), ErrUnexpectedEOF},
      {"garbage after the stream", good + "junk", ErrGzipHeader},
      {"corrupt body", flip(40), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Unzip(tc.input);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().Text().empty());
    // Cases whose want is empty only require that Unzip fail with a non-empty message.
    if (tc.want) {
      EXPECT_TRUE(r.error().Is(tc.want)) << r.error().Text();
    }
  }
}

// A few kilobytes that inflate to gigabytes must fail once past the limit, not exhaust memory.
TEST(Gzip, InflatedSizeIsBounded) {
  // A run of kMaxUnzippedBytes + 1 zero bytes deflates to a small stream that inflates to one byte
  // past the limit.
  const std::string bomb = ReferenceGzip(std::string(kMaxUnzippedBytes + 1, '\0'));
  // Guards the premise: the input is small, so the failure must come from the output limit.
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto r = Unzip(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUnzipTooLarge)) << r.error().Text();

  // The limit is inclusive: exactly kMaxUnzippedBytes bytes still inflate.
  EXPECT_EQ(Unzip(ReferenceGzip(std::string(kMaxUnzippedBytes, 'z'))).value().size(), kMaxUnzippedBytes)
      << "exactly the limit is allowed";
  // The second argument sets the limit: with 4, a 5-byte body is refused and a 4-byte one passes.
  EXPECT_TRUE(Unzip(Zip("12345").value(), 4).error().Is(ErrUnzipTooLarge));
  EXPECT_TRUE(Unzip(Zip("1234").value(), 4).ok());
}

TEST(EncodeDecode, RoundTripWithAndWithoutZip) {
  const Offer offer{"offer", "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n"};
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip);
    auto text = Encode(offer, zip);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    // The sdp holds CRLF line breaks, yet the encoded text must contain no CR or LF.
    EXPECT_EQ(text.value().find_first_of("\r\n"), std::string::npos);
    Offer back;
    // Decode returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(Decode(text.value(), zip, back)) << "decode failed";
    EXPECT_EQ(back, offer);
  }
}

TEST(EncodeDecode, WithoutZipIsBase64OfTheJSON) {
  // nlohmann's default object keeps keys sorted, so "sdp" comes before "type" whatever the field
  // order in the record.
  EXPECT_EQ(Encode(Offer{"answer", "x"}, false).value(), Base64Encode(R"({"sdp":"x","type":"answer"})"));
}

// A record whose conversion to JSON fails.
struct Unencodable {};
// Parsing "{" throws nlohmann's parse error inside to_json; Encode must return it as an error
// value instead.
void to_json(nlohmann::json& j, const Unencodable&) { j = nlohmann::json::parse("{"); }

TEST(EncodeDecode, ConversionFailuresAreErrorValues) {
  auto text = Encode(Unencodable{}, true);
  ASSERT_FALSE(text.ok());
  EXPECT_FALSE(text.error().Text().empty());
}

TEST(EncodeDecode, InvalidUTF8IsReplacedNotFatal) {
  // 0xFF is never valid in UTF-8.
  auto text = Encode(Offer{"offer", "bad \xff byte"}, true);
  ASSERT_TRUE(text.ok());
  Offer back;
  ASSERT_FALSE(Decode(text.value(), true, back));
  // The bad byte comes back as U+FFFD, whose UTF-8 form is EF BF BD; the text around it is
  // unchanged.
  EXPECT_EQ(back.sdp, "bad \xEF\xBF\xBD byte");
}

struct Media {
  std::string kind;
  int port = 0;
  bool operator==(const Media&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Media, kind, port)
struct Session {
  std::string type;
  Media media;
  std::vector<int> codecs;
  bool operator==(const Session&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Session, type, media, codecs)

// A peer's JSON may leave keys out: each such field keeps what the destination held, the rest
// of the decode goes on.
TEST(EncodeDecode, KeysMissingFromThePeersJSONLeaveTheirFields) {
  // The destination's starting contents; each case states which of these fields the peer's JSON
  // changes.
  const Session held{"held", {"audio", 9}, {1, 2}};
  struct Case {
    const char* name;
    const char* json;
    Session want;
  };
  // Nested objects merge key by key, null leaves a field alone, an array replaces the whole list,
  // and unknown keys are dropped.
  const Case cases[] = {
      {"nothing given", R"({})", held},
      {"one key given", R"({"type":"answer"})", {"answer", {"audio", 9}, {1, 2}}},
      {"a nested key left out", R"({"media":{"port":5004}})", {"held", {"audio", 5004}, {1, 2}}},
      {"null keeps the field", R"({"type":null,"media":null})", held},
      {"a list replaces the list", R"({"codecs":[7]})", {"held", {"audio", 9}, {7}}},
      {"unknown keys are ignored", R"({"ice":"x","type":"offer"})", {"offer", {"audio", 9}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool zip : {true, false}) {
      // With zip the JSON is gzipped before Base64, the same layering Decode undoes.
      const std::string text = zip ? Base64Encode(Zip(c.json).value()) : Base64Encode(c.json);
      Session dst = held;
      ASSERT_FALSE(Decode(text, zip, dst));
      EXPECT_EQ(dst, c.want);
    }
  }
  // Offer also goes through a missing key, checking a record with only string fields.
  Offer offer{"keep", "keep"};
  ASSERT_FALSE(Decode(Base64Encode(R"({"type":"offer"})"), false, offer)) << "a missing \"sdp\" must not fail";
  EXPECT_EQ(offer, (Offer{"offer", "keep"}));
}

TEST(EncodeDecode, DecodeFailsAtTheFirstBrokenStep) {
  // Plain Base64 of JSON: valid text, but not a gzip stream.
  const std::string plain = Encode(Offer{"offer", "x"}, false).value();
  std::string damaged = Zip(R"({"type":"offer","sdp":"x"})").value();
  // Offset size-5 is the last byte of the CRC-32 in the 8-byte trailer, so only the checksum check
  // can catch it.
  damaged[damaged.size() - 5] ^= 0x01;
  struct Case {
    const char* name;
    std::string text;
    bool zip;
    customErrors::Error want;  // empty: any error
  };
  // A text encoded without zip decodes to JSON starting with '{', which fails the gzip header
  // check; the JSON cases fail in parsing or conversion with no specific error value.
  const Case cases[] = {
      {"not base64", "%%%not-base64%%%", true, ErrBase64},
      {"zip on for a text encoded without it", plain, true, ErrGzipHeader},
      {"damaged gzip stream", Base64Encode(damaged), true, ErrGzipChecksum},
      {"not JSON", Base64Encode("{oops"), false, {}},
      {"JSON of another shape", Base64Encode(R"({"type":5})"), false, {}},
      {"trailing data after the JSON", Base64Encode(R"({"type":"a","sdp":"b"} x)"), false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Non-default starting contents make any partial write visible.
    Offer dst{"keep", "keep"};
    customErrors::Error err = Decode(tc.text, tc.zip, dst);
    ASSERT_TRUE(err);
    if (tc.want) {
      EXPECT_TRUE(err.Is(tc.want)) << err.Text();
    }
    EXPECT_EQ(dst, (Offer{"keep", "keep"})) << "a failed decode must leave the destination alone";
  }
}

}  // namespace
}  // namespace tools
