/*
 * Tests the routing of single RTP packets and mixed-message chunks against a FakeLink with
 * RecordingWriters on SSRC 1 and 2. Chunks are built by hand with Chunk, or by MixedMsg::Marshall
 * for the round trip. Each test checks what the writers recorded, what was counted as refused, and
 * that delivered payloads are views into the received bytes. The last test feeds random datagrams
 * to both entry points and checks every delivered packet against the bytes it came from.
 */
#include "pkg/udpconnectors/routing.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pkg/udpconnectors/test_fakes.h"

namespace udpconnectors {
namespace {

using testing::FakeLink;
using testing::HeaderWithSSRC;
using testing::RecordingWriter;
using Bytes = std::vector<std::uint8_t>;

Bytes Wire(const rtp::Header& h) { return h.Marshal().value(); }

// Builds a chunk as the router reads it: a count byte, the marshalled headers, then the payload.
// count is written as given, so a case can claim more headers than actually follow.
Bytes Chunk(std::uint8_t count, const std::vector<rtp::Header>& headers, const Bytes& payload) {
  Bytes out = {count};
  for (const auto& h : headers) {
    Bytes w = Wire(h);
    out.insert(out.end(), w.begin(), w.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class RoutingTest : public ::testing::Test {
 protected:
  // Adds writers for SSRC 1 and 2. An empty Error converts to false, so ASSERT_FALSE means the add
  // succeeded.
  void SetUp() override {
    ASSERT_FALSE(link.AddRemoteWriter(1, w1));
    ASSERT_FALSE(link.AddRemoteWriter(2, w2));
  }
  std::size_t Delivered() const { return w1->Count() + w2->Count(); }

  FakeLink link;
  RefusalTeller refusals{logger::Sugared(), "datagram"};
  std::shared_ptr<RecordingWriter> w1 = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> w2 = std::make_shared<RecordingWriter>();
};

TEST_F(RoutingTest, SinglePacketsReachTheWriterOfTheirSSRC) {
  rtp::Packet p;
  p.Header = HeaderWithSSRC(2, 5);
  const Bytes payload = {1, 2, 3};
  p.Payload = rtp::SharedBytes::Borrow(payload);
  auto data = rtp::SharedBytes::Take(p.Marshal().value());

  ASSERT_FALSE(ProcessMsgFromUser(link, refusals, data));
  ASSERT_EQ(w2->Count(), 1u);
  EXPECT_EQ(w1->Count(), 0u);
  auto got = w2->Packets()[0];
  EXPECT_EQ(got.Header, p.Header);
  EXPECT_EQ(Bytes(got.Payload.span().begin(), got.Payload.span().end()), payload);
  EXPECT_EQ(got.Payload.owner(), data.owner());  // a view, not a copy

  EXPECT_EQ(refusals.Total(), 0u);

  // Unknown SSRC: dropped and counted, and still a success for the reader.
  p.Header.SSRC = 77;
  EXPECT_FALSE(ProcessMsgFromUser(link, refusals, rtp::SharedBytes::Take(p.Marshal().value())));
  EXPECT_EQ(Delivered(), 1u);
  EXPECT_EQ(refusals.Count(Refusal::kUnknownSSRC), 1u);

  // Malformed: the parser's error, counted, nothing delivered.
  const Bytes cut = {0x80, 0, 0, 1, 0, 0};
  EXPECT_TRUE(ProcessMsgFromUser(link, refusals, rtp::SharedBytes::Copy(cut)).Is(rtp::ErrHeaderTooShort));
  EXPECT_EQ(Delivered(), 1u);
  EXPECT_EQ(refusals.Count(Refusal::kNotRTP), 1u);
  EXPECT_EQ(refusals.Total(), 2u);
}

TEST_F(RoutingTest, ChunkOutcomes) {
  rtp::Header withCSRC = HeaderWithSSRC(2);
  withCSRC.CSRC = {5, 6};
  const Bytes h1 = Wire(HeaderWithSSRC(1));
  const Bytes payload = {9, 9, 9};
  struct Case {
    std::string name;
    Bytes chunk;
    customErrors::Error want;  // empty: success
    std::size_t delivered;
    std::size_t payloadSize;
    std::size_t unknownSSRCs = 0;  // refused headers; a chunk with an error is refused whole
  };
  // Count 2, one full header, then only the first 5 bytes of the second header.
  Bytes cutInHeader = Chunk(2, {HeaderWithSSRC(1)}, {});
  cutInHeader.insert(cutInHeader.end(), h1.begin(), h1.begin() + 5);
  // withCSRC carries two CSRCs, so its wire form is 12 + 8 = 20 bytes; keeping 16 of them ends
  // inside the CSRC list.
  Bytes cutInCSRC = Chunk(1, {}, {});
  Bytes c = Wire(withCSRC);
  cutInCSRC.insert(cutInCSRC.end(), c.begin(), c.begin() + 16);
  // Version 2 with the extension bit set and a 12-byte header, then an extension header whose
  // length field 0xFFFF asks for far more than the 2 bytes that follow.
  Bytes badExtension = Chunk(1, {}, {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 1, 2});
  // First byte 0x40: version 1.
  Bytes badVersion = Chunk(1, {}, {0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});

  const std::vector<Case> cases = {
      {"empty message", {}, ErrNilMsg, 0, 0},
      {"count 0 delivers nothing", {0, 1, 2, 3}, {}, 0, 0},
      {"bytes end where a header should begin", Chunk(2, {HeaderWithSSRC(1)}, {}), ErrInvalidMixhallMsg, 0, 0},
      {"count byte alone", {3}, ErrInvalidMixhallMsg, 0, 0},
      {"ends inside a header", cutInHeader, rtp::ErrHeaderTooShort, 0, 0},
      {"ends inside the csrc list", cutInCSRC, rtp::ErrCSRCTooShort, 0, 0},
      {"extension length past the end", badExtension, rtp::ErrExtensionTooShort, 0, 0},
      {"header of another version", badVersion, rtp::ErrBadVersion, 0, 0},
      {"ends right after the last header", Chunk(2, {HeaderWithSSRC(1), withCSRC}, {}), {}, 2, 0},
      {"two headers and a payload", Chunk(2, {HeaderWithSSRC(1), withCSRC}, payload), {}, 2, 3},
      {"unknown ssrc is skipped, others delivered",
       Chunk(3, {HeaderWithSSRC(1), HeaderWithSSRC(50), withCSRC}, payload), {}, 2, 3, 1},
      {"every ssrc unknown", Chunk(2, {HeaderWithSSRC(50), HeaderWithSSRC(51)}, payload), {}, 0, 0, 2},
  };
  // A fresh RefusalTeller per case makes its counts per case. The writers persist across cases, so
  // deliveries are measured as differences.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto before1 = w1->Count(), before2 = w2->Count();
    RefusalTeller refused(logger::Sugared(), "message");
    auto err = ProcessMsgFromMixhall(link, refused, rtp::SharedBytes::Copy(tc.chunk));
    if (tc.want) {
      EXPECT_TRUE(err.Is(tc.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(refused.Count(Refusal::kNotChunk), tc.want ? 1u : 0u);
    EXPECT_EQ(refused.Count(Refusal::kUnknownSSRC), tc.unknownSSRCs);
    EXPECT_EQ(refused.Total(), refused.Count(Refusal::kNotChunk) + tc.unknownSSRCs);
    EXPECT_EQ(w1->Count() - before1 + w2->Count() - before2, tc.delivered);
    // In these cases only withCSRC headers go to SSRC 2, so the last packet there must carry that
    // header and the payload size of the case.
    if (w2->Count() > before2) {
      auto got = w2->Packets().back();
      EXPECT_EQ(got.Header, withCSRC);
      EXPECT_EQ(got.Payload.size(), tc.payloadSize);
    }
  }
}

TEST_F(RoutingTest, MarshalledChunksRoundTripWithOneSharedPayload) {
  const Bytes payload(40, 0x33);
  std::vector<rtp::Header> headers;
  for (std::uint16_t i = 0; i < 60; ++i) headers.push_back(HeaderWithSSRC(1 + i % 2, i));
  // Sixty headers alternate SSRC 1 and 2, each with its own sequence number. Marshall must split
  // them over more than one chunk, and every packet must still come out with the same 40-byte
  // payload.
  MixedMsg msg(rtp::SharedBytes::Borrow(payload), MixedMsg::HeadersBound(500, payload.size()), headers);
  auto chunks = msg.Marshall();
  ASSERT_GT(chunks.size(), 1u);
  std::vector<rtp::SharedBytes> received;
  // received keeps every chunk's bytes alive, since delivered payloads are views into them.
  for (auto& chunk : chunks) {
    received.push_back(rtp::SharedBytes::Take(chunk));
    ASSERT_FALSE(ProcessMsgFromMixhall(link, refusals, received.back()));
  }
  auto got1 = w1->Packets();
  auto got2 = w2->Packets();
  ASSERT_EQ(got1.size() + got2.size(), headers.size());
  for (const auto& pkts : {got1, got2}) {
    for (std::size_t i = 0; i < pkts.size(); ++i) {
      // SSRC 1 holds the even indices and SSRC 2 the odd ones, so the k-th packet of each writer
      // must be header 2k or 2k + 1. For example, the third packet of SSRC 2 is headers[5].
      EXPECT_EQ(pkts[i].Header, headers[2 * i + (pkts[i].Header.SSRC - 1)]);
      EXPECT_EQ(Bytes(pkts[i].Payload.span().begin(), pkts[i].Payload.span().end()), payload);
    }
  }
  // Packets of one chunk point at the same received bytes.
  EXPECT_EQ(got1[0].Payload.data(), got2[0].Payload.data());
}

// Random bytes shaped like chunks and packets. Besides what a sanitizer sees, every delivered
// packet must come from inside its datagram: its payload a part of those bytes, and its
// header, written out again, found in them before the payload.
TEST_F(RoutingTest, RandomChunksNeverReadPastTheirBytes) {
  // Fixed seed, so every run sees the same 5000 datagrams.
  std::mt19937 rng(11);
  std::size_t checked = 0;
  auto counts = [&] { return std::array<std::size_t, 2>{w1->Count(), w2->Count()}; };
  auto expectInside = [&](const rtp::SharedBytes& data, std::array<std::size_t, 2> before, const char* what, int i) {
    const std::uint8_t* begin = data.data();
    const std::uint8_t* end = begin + data.size();
    for (std::size_t n = 0; n < 2; ++n) {
      const auto packets = (n == 0 ? w1 : w2)->Packets();
      for (std::size_t k = before[n]; k < packets.size(); ++k) {
        const rtp::Packet& p = packets[k];
        // An empty payload is placed at the end, so the header search then covers the whole
        // datagram.
        const std::uint8_t* payload = p.Payload.size() ? p.Payload.data() : end;
        ASSERT_TRUE(payload >= begin && payload + p.Payload.size() <= end) << what << " " << i << ": payload outside";
        auto header = p.Header.Marshal();
        ASSERT_TRUE(header.ok()) << what << " " << i;
        ASSERT_NE(std::search(begin, payload, header->begin(), header->end()), payload)
            << what << " " << i << ": a header that is not in the datagram";
        ++checked;
      }
    }
  };
  for (int i = 0; i < 5000; ++i) {
    Bytes b(rng() % 80);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (b.size() > 1) {
      // Count 0 to 3, and a first header byte whose top bits say version 2, so many datagrams get
      // past the first checks.
      b[0] = static_cast<std::uint8_t>(b[0] % 4);
      b[1] = static_cast<std::uint8_t>(0x80 | (b[1] & 0x3F));
    }
    // Now and then the SSRC of a writer in the first header, so that some are delivered.
    if (b.size() > 12 && i % 3 == 0) {
      // Bytes 9 to 12 are the first header's SSRC (the count byte plus 8); they are set big-endian
      // to 1 or 2.
      b[9] = b[10] = b[11] = 0;
      b[12] = static_cast<std::uint8_t>(1 + i % 2);
    }
    auto data = rtp::SharedBytes::Copy(b);
    auto before = counts();
    (void)ProcessMsgFromMixhall(link, refusals, data);
    expectInside(data, before, "chunk", i);
    before = counts();
    // The same bytes without the count byte, read as one RTP packet.
    const auto single = data.Sub(1);
    (void)ProcessMsgFromUser(link, refusals, single);
    expectInside(single, before, "packet", i);
  }
  EXPECT_GT(checked, 0u) << "no random datagram was delivered, so nothing was checked";
}

}  // namespace
}  // namespace udpconnectors
