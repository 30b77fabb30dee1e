#include "pkg/s3/sigv4.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

std::chrono::system_clock::time_point May24th2013() {
  return std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
}

// The store's published example: GET /test.txt of examplebucket with a Range header.
CanonicalRequest ExampleGet() {
  CanonicalRequest r;
  r.method = "GET";
  r.encodedPath = "/test.txt";
  r.payloadSha256 = std::string(kEmptyPayloadSha256);
  r.headers = {{"host", "examplebucket.s3.amazonaws.com"},
               {"range", "bytes=0-9"},
               {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
               {"x-amz-date", "20130524T000000Z"}};
  return r;
}

TEST(SigV4, KnownAnswerVectors) {
  const struct {
    const char* region;
    const char* signature;
  } cases[] = {
      {"us-east-1", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"dc1", "5110058adbb75ce9b636c9ea85ba53987c2f64a78a88fd7a1619054ff3a5fe62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    const Signature sig = Sign(ExampleGet(), {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", c.region},
                               May24th2013());
    EXPECT_EQ(sig.signatureHex, c.signature);
    EXPECT_EQ(sig.amzDate, "20130524T000000Z");
    EXPECT_EQ(sig.authorization, std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/") + c.region +
                                     "/s3/aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                                     "Signature=" + c.signature);
  }
}

TEST(SigV4, HeaderValuesAreSignedTrimmedWithBlanksFolded) {
  CanonicalRequest padded = ExampleGet();
  padded.headers["range"] = "  bytes=0-9  ";
  const SigningKey key{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
  EXPECT_EQ(Sign(padded, key, May24th2013()).signatureHex, Sign(ExampleGet(), key, May24th2013()).signatureHex);
  padded.headers["range"] = "bytes=0-9 x";
  CanonicalRequest folded = ExampleGet();
  folded.headers["range"] = "bytes=0-9   \t x";
  EXPECT_EQ(Sign(padded, key, May24th2013()).signatureHex, Sign(folded, key, May24th2013()).signatureHex);
}

TEST(SigV4, UriEncoding) {
  const struct {
    std::string in;
    bool keepSlash;
    std::string out;
  } cases[] = {
      {"records/ev 1/source.ogg", true, "records/ev%201/source.ogg"},
      {"a/b", false, "a%2Fb"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"\xC3\xBC", true, "%C3%BC"},
      {"+*%=&?#!'()", true, "%2B%2A%25%3D%26%3F%23%21%27%28%29"},
      {"a/./b/../c", true, "a/./b/../c"},  // dot segments are data, not folded
      {std::string("\x01\x7f\xff", 3), true, "%01%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
}

TEST(SigV4, CanonicalQueryIsSortedWithEveryNameGivenAValue) {
  EXPECT_EQ(CanonicalQuery({}), "");
  EXPECT_EQ(CanonicalQuery({{"location", ""}}), "location=");
  EXPECT_EQ(CanonicalQuery({{"prefix", "a b"}, {"list-type", "2"}, {"delimiter", "/"}}),
            "delimiter=%2F&list-type=2&prefix=a%20b");
}

TEST(SigV4, Sha256OfNothingIsTheEmptyPayloadHash) {
  EXPECT_EQ(Sha256Hex(std::string_view()), kEmptyPayloadSha256);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace s3
