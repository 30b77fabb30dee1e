/*
 * Tests the header bound, chunk splitting, the exact chunk layout, the skipping of headers that do
 * not serialise, scratch reuse, the borrowed-header form and ParseChunkHeaders. Messages are built
 * from numbered headers and their chunks are read back with Parse. Headers(n) gives SSRCs 1..n, so
 * seeing them in order across chunks shows that header order is kept.
 */
#include "pkg/udpconnectors/mixed_msg.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/udpconnectors/errors.h"
#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

using testing::HeaderWithSSRC;
using Bytes = std::vector<std::uint8_t>;

std::vector<rtp::Header> Headers(std::size_t n) {
  std::vector<rtp::Header> hs;
  for (std::size_t i = 0; i < n; ++i) hs.push_back(HeaderWithSSRC(static_cast<std::uint32_t>(i + 1)));
  return hs;
}

// Reads a chunk back: the SSRCs of its headers in order and the payload after them.
struct Parsed {
  std::vector<std::uint32_t> ssrcs;
  Bytes payload;
};
// A parse failure is reported as a test failure and an empty result is returned, so the caller's
// checks fail instead of reading past the chunk.
Parsed Parse(const Bytes& chunk) {
  Parsed p;
  std::vector<rtp::Header> headers;
  auto payloadAt = ParseChunkHeaders(chunk, headers);
  EXPECT_TRUE(payloadAt.ok()) << payloadAt.error().Text();
  if (!payloadAt.ok()) return p;
  for (const auto& h : headers) p.ssrcs.push_back(h.SSRC);
  p.payload.assign(chunk.begin() + static_cast<std::ptrdiff_t>(*payloadAt), chunk.end());
  return p;
}

TEST(MixedMsgBound, IsMtuLessPayloadLessReserveClampedToTheField) {
  struct Case {
    int mtu;
    std::size_t payload;
    std::uint16_t want;
  };
  // 1500-120-100=1280 and 1500-0-100=1400. A payload of 1400 lands exactly on 0 and 1401 goes one
  // below it, and 500 with 4000 puts the payload beyond the MTU. 65635-0-100=65535 is the largest
  // value that fits, while 70000 is clamped.
  for (const Case& c : std::vector<Case>{{1500, 120, 1280},
                                         {1500, 0, 1400},
                                         {1500, 1400, 0},
                                         {1500, 1401, 0},
                                         {500, 4000, 0},
                                         {70000, 0, 65535},
                                         {65635, 0, 65535}}) {
    SCOPED_TRACE(fmt::format("mtu {} payload {}", c.mtu, c.payload));
    EXPECT_EQ(MixedMsg::HeadersBound(c.mtu, c.payload), c.want);
  }
}

TEST(MixedMsgMarshall, SplitsHeadersIntoChunksByBoundAndCount) {
  struct Case {
    std::string name;
    int mtu;
    std::size_t payload;
    std::size_t headers;
    std::vector<std::size_t> want;  // headers per chunk
  };
  // For 200 headers, bound 1280 and a 120-byte payload: with k headers in scratch, the next goes
  // in while 1 + 12k + 120 + 12 <= 1280, that is up to k = 95, so chunks hold 96, 96, 8. An empty
  // payload with bound 1400 allows up to k = 115, giving 116, 84. MTU 65535 leaves bound 65425, so
  // the 255 count cap splits first.
  const std::vector<Case> cases = {
      {"no headers, no chunk", 1500, 120, 0, {}},
      {"single header", 1500, 120, 1, {1}},
      {"single header, bound 0", 1500, 3000, 1, {1}},
      {"200 headers, 120-byte payload", 1500, 120, 200, {96, 96, 8}},
      {"payload of mtu-100: one header per chunk", 1500, 1400, 3, {1, 1, 1}},
      {"empty payload", 1500, 0, 200, {116, 84}},
      {"large mtu stops at 255 headers", 65535, 10, 600, {255, 255, 90}},
      {"exactly 255 headers", 65535, 10, 255, {255}},
      {"256 headers", 65535, 10, 256, {255, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload(c.payload, 0x5A);
    MixedMsg msg(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(c.mtu, c.payload), Headers(c.headers));
    auto chunks = msg.Marshall();
    ASSERT_EQ(chunks.size(), c.want.size());
    std::uint32_t nextSSRC = 1;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      Parsed p = Parse(chunks[i]);
      EXPECT_EQ(p.ssrcs.size(), c.want[i]) << "chunk " << i;
      for (auto ssrc : p.ssrcs) EXPECT_EQ(ssrc, nextSSRC++);  // order kept across chunks
      EXPECT_EQ(p.payload, payload);
      // Only multi-header chunks must respect the bound; a chunk's first header goes in
      // regardless, as the bound-0 and 1400-byte payload cases show.
      if (c.want[i] > 1) {
        EXPECT_LE(chunks[i].size(), msg.MaxHeadersLengthByte()) << "chunk " << i;
      }
    }
  }
}

TEST(MixedMsgMarshall, FullChunksOfTheReferenceCaseAre1273Bytes) {
  const Bytes payload(120, 1);
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(1500, payload.size()), Headers(200));
  ASSERT_EQ(msg.MaxHeadersLengthByte(), 1280);
  auto chunks = msg.Marshall();
  ASSERT_EQ(chunks.size(), 3u);
  // 1 count byte + 96 headers of 12 bytes + 120 payload bytes = 1273.
  EXPECT_EQ(chunks[0].size(), 1273u);
  EXPECT_EQ(chunks[1].size(), 1273u);
  EXPECT_EQ(chunks[2].size(), 1u + 8 * 12 + 120);
}

TEST(MixedMsgMarshall, SingleHeaderChunkIsCountHeaderPayload) {
  const Bytes payload = {0xDE, 0xAD};
  rtp::Header h = HeaderWithSSRC(0x01020304, 7);
  h.Marker = true;
  // Bound 0 still yields one chunk, because a chunk's first header always goes in.
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), 0);
  msg.AppendHeader(h);
  auto chunks = msg.Marshall();
  ASSERT_EQ(chunks.size(), 1u);
  Bytes want = {1};
  auto wire = h.Marshal();
  want.insert(want.end(), wire->begin(), wire->end());
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(chunks[0], want);

  Bytes single;
  // An empty Error converts to false, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE(MarshalSingleChunk(h, payload, single));
  EXPECT_EQ(single, want);
}

TEST(MixedMsgMarshall, SkipsHeadersThatDoNotSerialise) {
  rtp::Header bad = HeaderWithSSRC(99);
  // Sixteen CSRCs are more than the RTP header's 4-bit CSRC count can state, so this header fails
  // to serialise (ErrTooManyCSRC below).
  bad.CSRC.assign(16, 1);
  rtp::Header withExtras = HeaderWithSSRC(2);
  withExtras.CSRC = {10, 11};
  withExtras.Extension = true;
  withExtras.ExtensionPayload = {1, 2, 3, 4};

  const Bytes payload = {7};
  MixedMsg onlyBad(rtp::SharedBytes::Borrow(payload), 1400, {bad, bad});
  EXPECT_TRUE(onlyBad.Marshall().empty());

  // CSRCs and an extension make a header longer, but they must not cause it to be skipped; only
  // the bad one drops out.
  MixedMsg mixed(rtp::SharedBytes::Borrow(payload), 1400, {HeaderWithSSRC(1), bad, withExtras});
  auto chunks = mixed.Marshall();
  ASSERT_EQ(chunks.size(), 1u);
  Parsed p = Parse(chunks[0]);
  EXPECT_EQ(p.ssrcs, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(p.payload, payload);

  Bytes single = {0xFF};
  EXPECT_TRUE(MarshalSingleChunk(bad, payload, single).Is(rtp::ErrTooManyCSRC));
}

TEST(MixedMsgMarshall, BoundCountsEachHeadersOwnLength) {
  // Headers of 12 and 24 bytes (three CSRCs) under a bound that fits 1 + 12 + 24 + payload.
  const Bytes payload(10, 0);
  rtp::Header big = HeaderWithSSRC(2);
  big.CSRC = {1, 2, 3};
  // Bound 57, traced: header 1 goes first (scratch 13). Then big fits, since 13 + 10 + 24 = 47
  // (scratch 37). Header 3 gives 37 + 10 + 12 = 59 > 57 and flushes. In the new chunk, header 3
  // and big fit again (13 + 10 + 24 = 47).
  const std::uint16_t bound = 1 + 12 + 24 + 10 + 10;
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), bound, {HeaderWithSSRC(1), big, HeaderWithSSRC(3), big});
  auto chunks = msg.Marshall();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Parse(chunks[0]).ssrcs, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(Parse(chunks[1]).ssrcs, (std::vector<std::uint32_t>{3, 2}));
}

TEST(MixedMsgMarshall, ChunksReuseTheScratchBuffer) {
  const Bytes payload(100, 3);
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(1500, payload.size()), Headers(300));
  std::vector<std::uint8_t> scratch;
  std::vector<Bytes> seen;
  msg.ForEachChunk(scratch, [&](std::span<const std::uint8_t> c) { seen.emplace_back(c.begin(), c.end()); });
  EXPECT_EQ(seen, msg.Marshall());
  const auto* storage = scratch.data();
  msg.ForEachChunk(scratch, [](std::span<const std::uint8_t>) {});
  // ForEachChunk's assign(1, 0) keeps capacity, so a second pass over the same message reuses the
  // storage the first pass grew.
  EXPECT_EQ(scratch.data(), storage);  // warm scratch: no new storage
}

TEST(MixedMsgBorrowed, ChunksEqualTheOwningFormAndAppendLeavesTheListAlone) {
  const Bytes payload(120, 9);
  const std::uint16_t bound = MixedMsg::HeadersBound(1500, payload.size());
  std::vector<rtp::Header> headers = Headers(200);
  headers[5].CSRC.assign(16, 1);  // left out by both forms
  const std::vector<rtp::Header> before = headers;

  MixedMsg owning(rtp::SharedBytes::Borrow(payload), bound, headers);
  MixedMsg borrowing(rtp::SharedBytes::Borrow(payload), bound, std::span<const rtp::Header>(headers));
  EXPECT_EQ(borrowing.Marshall(), owning.Marshall());
  // GetHeaders does not filter, so the bad header is still listed; only chunk building leaves it
  // out.
  EXPECT_EQ(borrowing.GetHeaders(), headers);

  // The borrowing message copies the list before appending, and both forms must then produce the
  // same chunks.
  borrowing.AppendHeader(HeaderWithSSRC(999));
  owning.AppendHeader(HeaderWithSSRC(999));
  EXPECT_EQ(headers, before);  // the borrowed list is never written
  EXPECT_EQ(borrowing.GetHeaders().size(), 201u);
  EXPECT_EQ(borrowing.Marshall(), owning.Marshall());

  // An empty borrowed span produces no chunk.
  MixedMsg none(rtp::SharedBytes::Borrow(payload), bound, std::span<const rtp::Header>());
  EXPECT_TRUE(none.Marshall().empty());
}

TEST(ParseChunkHeaders, ReadsBackWhatForEachChunkWroteIntoAReusedList) {
  const Bytes payload = {4, 5, 6};
  rtp::Header rich = HeaderWithSSRC(2);
  rich.CSRC = {7, 8};
  rich.Extension = true;
  rich.ExtensionProfile = 0xBEDE;
  rich.ExtensionPayload = {0x10, 1, 0, 0};
  const std::vector<rtp::Header> headers = {HeaderWithSSRC(1), rich, HeaderWithSSRC(3)};
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), 1400, headers);
  const auto chunks = msg.Marshall();
  ASSERT_EQ(chunks.size(), 1u);

  // A list longer, shorter and just as long as the chunk's: each comes back as the chunk's.
  for (std::size_t start : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(fmt::format("list of {} before", start));
    // Prefilled with copies of rich. A list of 8 must be trimmed to the chunk's 3 headers, and 0
    // or 1 must be extended.
    std::vector<rtp::Header> out(start, rich);
    auto at = ParseChunkHeaders(chunks[0], out);
    ASSERT_TRUE(at.ok()) << at.error().Text();
    EXPECT_EQ(out, headers);
    EXPECT_EQ(Bytes(chunks[0].begin() + static_cast<std::ptrdiff_t>(*at), chunks[0].end()), payload);
  }

  std::vector<rtp::Header> out;
  EXPECT_TRUE(ParseChunkHeaders({}, out).error().Is(ErrNilMsg));
  EXPECT_TRUE(ParseChunkHeaders(Bytes{2}, out).error().Is(ErrInvalidMixhallMsg));
  // Twenty bytes hold the count byte and header 1 (13 bytes) but only 7 bytes of the rich header,
  // which the header parser rejects.
  Bytes cut(chunks[0].begin(), chunks[0].begin() + 20);
  EXPECT_TRUE(ParseChunkHeaders(cut, out).error().Is(rtp::ErrHeaderTooShort));
  // Count 0: the payload starts right after the count byte, and out, left over from the failed
  // parse, is emptied.
  auto zero = ParseChunkHeaders(Bytes{0, 1, 2}, out);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 1u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace udpconnectors
