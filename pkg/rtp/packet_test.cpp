/*
 * Tests the RTP parser and serialiser against hand-built wire bytes, round trips, malformed and
 * boundary inputs, and a seeded random sweep. Parsing cases feed exact-size copies through
 * Packet::Parse and check either the decoded fields or the specific error returned. Serialising
 * cases check that invalid headers are refused and leave the output vector untouched. FullHeader
 * supplies a header with every optional part set, used for round trips and as the base of longer
 * packets.
 */
#include "pkg/rtp/packet.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values sit at or near their field maxima (sequence 0xFFFF, CSRC 0xFFFFFFFF) so that a wrong
// width or shift would show. The 8 extension bytes are two words, making 36 header bytes in all.
Header FullHeader() {
  Header h;
  h.Marker = true;
  h.PayloadType = 111;
  h.SequenceNumber = 0xFFFF;
  h.Timestamp = 0xFFFFFFF0;
  h.SSRC = 0xDEADBEEF;
  h.CSRC = {1, 2, 0xFFFFFFFF};
  h.Extension = true;
  h.ExtensionProfile = 0xBEDE;
  h.ExtensionPayload = {0x10, 0xAA, 0, 0, 0x21, 1, 2, 0};
  return h;
}

TEST(RtpHeader, DecodesWireBytesFieldByField) {
  // V=2 P=0 X=1 CC=1, M=1 PT=96, seq 0x1234, ts 0x01020304, ssrc 0xA0B0C0D0, csrc 7,
  // extension profile 0xBEDE with one word, then a 2-byte payload.
  const Bytes wire = {0x91, 0xE0, 0x12, 0x34, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 7,
                      0xBE, 0xDE, 0, 1, 0x10, 0x55, 0, 0, 0xCA, 0xFE};
  auto pkt = Packet::Parse(SharedBytes::Copy(wire));
  ASSERT_TRUE(pkt.ok()) << pkt.error().Text();
  const Header& h = pkt->Header;
  EXPECT_EQ(h.Version, 2);
  EXPECT_FALSE(h.Padding);
  EXPECT_TRUE(h.Extension);
  EXPECT_TRUE(h.Marker);
  EXPECT_EQ(h.PayloadType, 96);
  EXPECT_EQ(h.SequenceNumber, 0x1234);
  EXPECT_EQ(h.Timestamp, 0x01020304u);
  EXPECT_EQ(h.SSRC, 0xA0B0C0D0u);
  EXPECT_EQ(h.CSRC, std::vector<std::uint32_t>{7});
  EXPECT_EQ(h.ExtensionProfile, 0xBEDE);
  EXPECT_EQ(h.ExtensionPayload, (Bytes{0x10, 0x55, 0, 0}));
  EXPECT_EQ(Bytes(pkt->Payload.span().begin(), pkt->Payload.span().end()), (Bytes{0xCA, 0xFE}));
  // Re-serialising must reproduce the input byte for byte, including the extension length word of
  // 1.
  auto again = pkt->Marshal();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, wire);
}

TEST(RtpHeader, RoundTripsThroughTheWireForm) {
  struct Case {
    std::string name;
    Header header;
  };
  std::vector<Case> cases;
  cases.push_back({"minimal", Header{}});
  Header csrc15;
  for (std::uint32_t i = 0; i < kMaxCSRC; ++i) csrc15.CSRC.push_back(i * 0x01010101u);
  cases.push_back({"fifteen csrc", csrc15});
  // An extension flag with no data still writes its 4-byte head, giving 16 bytes, and parsing
  // gives back an empty ExtensionPayload.
  Header emptyExt;
  emptyExt.Extension = true;
  emptyExt.ExtensionProfile = 0x1000;
  cases.push_back({"extension without words", emptyExt});
  cases.push_back({"all fields", FullHeader()});
  // Header::Marshal writes the padding flag but no padding bytes, and Unmarshal reads the flag
  // without applying it, so the flag alone round trips.
  Header padded;
  padded.Padding = true;
  cases.push_back({"padding flag kept", padded});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = c.header.Marshal();
    ASSERT_TRUE(wire.ok()) << wire.error().Text();
    EXPECT_EQ(wire->size(), c.header.MarshalSize());
    Header back;
    auto n = Header::Unmarshal(*wire, back);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // Nothing follows the header here, so the parsed length must cover the whole serialised form.
    EXPECT_EQ(*n, wire->size());
    EXPECT_EQ(back, c.header);
  }
}

TEST(RtpPacket, PaddingIsStrippedAndRestored) {
  Packet p;
  p.Header.Padding = true;
  p.Header.SSRC = 5;
  p.PaddingSize = 4;
  const Bytes payload = {1, 2, 3};
  p.Payload = SharedBytes::Borrow(payload);
  auto wire = p.Marshal();
  ASSERT_TRUE(wire.ok());
  // This is 12 header bytes, 3 payload bytes and 4 padding bytes, the last of which is the count.
  ASSERT_EQ(wire->size(), kFixedHeaderSize + 3 + 4);
  EXPECT_EQ(wire->back(), 4);

  auto back = Packet::Parse(SharedBytes::Copy(*wire));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->PaddingSize, 4);
  EXPECT_EQ(Bytes(back->Payload.span().begin(), back->Payload.span().end()), payload);

  p.PaddingSize = 0;  // a padded packet needs at least its count byte
  EXPECT_TRUE(p.Marshal().error().Is(ErrBadPadding));
}

TEST(RtpPacket, PayloadSharesTheReceivedBytes) {
  auto wire = FullHeader().Marshal();
  ASSERT_TRUE(wire.ok());
  wire->insert(wire->end(), {9, 8, 7});
  SharedBytes data = SharedBytes::Take(std::move(*wire));
  auto pkt = Packet::Parse(data);
  ASSERT_TRUE(pkt.ok());
  // The same owner, and a pointer at the last 3 input bytes, show that the payload is a view and
  // not a copy.
  EXPECT_EQ(pkt->Payload.owner(), data.owner());
  EXPECT_EQ(pkt->Payload.data(), data.data() + data.size() - 3);
  // The packet alone keeps the bytes alive.
  data = SharedBytes();
  EXPECT_EQ(pkt->Payload.span()[0], 9);
}

TEST(RtpPacket, RejectsHostileInputs) {
  struct Case {
    std::string name;
    Bytes wire;
    customErrors::Error want;
  };
  // 0x80 is version 2 with no flags and no CSRC. with() swaps in another first byte and appends a
  // tail, so each case changes one claim.
  const Bytes base = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto with = [&](std::uint8_t first, Bytes tail) {
    Bytes b = base;
    b[0] = first;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Each case claims more than it carries. 0x8F needs 72 bytes and has 20, 0x91 needs 20 for CSRC
  // plus extension head and has 16, and a length of 0xFFFF words asks for 262140 bytes behind 4.
  // The padding cases cover an empty remainder after the header, a count of 0, and counts of 4 and
  // 255 against 3 and 1 bytes.
  const std::vector<Case> cases = {
      {"empty", {}, ErrHeaderTooShort},
      {"eleven bytes", Bytes(base.begin(), base.end() - 1), ErrHeaderTooShort},
      {"version 0", with(0x00, {}), ErrBadVersion},
      {"version 1", with(0x40, {}), ErrBadVersion},
      {"version 3", with(0xC0, {}), ErrBadVersion},
      {"csrc count 15, two present", with(0x8F, Bytes(8, 0)), ErrCSRCTooShort},
      {"csrc count 1, three bytes", with(0x81, {0, 0, 0}), ErrCSRCTooShort},
      {"extension head cut", with(0x90, {0xBE, 0xDE, 0}), ErrExtensionTooShort},
      {"extension length 0xFFFF, one word", with(0x90, {0xBE, 0xDE, 0xFF, 0xFF, 0, 0, 0, 0}),
       ErrExtensionTooShort},
      {"extension length 2, seven bytes", with(0x90, {0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7}),
       ErrExtensionTooShort},
      {"csrc then extension head missing", with(0x91, {0, 0, 0, 1}), ErrExtensionTooShort},
      {"padding without bytes", with(0xA0, {}), ErrBadPadding},
      {"padding count 0", with(0xA0, {1, 2, 0}), ErrBadPadding},
      {"padding count past payload", with(0xA0, {1, 2, 4}), ErrBadPadding},
      {"padding count 255, few bytes", with(0xA0, {0xFF}), ErrBadPadding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = Packet::Parse(SharedBytes::Copy(c.wire));
    ASSERT_FALSE(pkt.ok());
    EXPECT_TRUE(pkt.error().Is(c.want)) << pkt.error().Text();
  }
}

TEST(RtpPacket, AcceptsBoundaryLengths) {
  struct Case {
    std::string name;
    Bytes wire;
    std::size_t payload;
  };
  // Lengths that exactly meet a limit must parse: a padding count of 3 covering all 3 bytes after
  // the header, and a one-word extension ending at byte 20, both leaving an empty payload.
  const std::vector<Case> cases = {
      {"header only", {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
      {"padding eats whole payload", {0xA0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 3}, 0},
      {"extension ends at last byte", {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = Packet::Parse(SharedBytes::Copy(c.wire));
    ASSERT_TRUE(pkt.ok()) << pkt.error().Text();
    EXPECT_EQ(pkt->Payload.size(), c.payload);
  }
}

// Every prefix and many random byte strings: parsing either fails or yields views that lie
// inside the input (the sanitizer build catches any read past the exact-size buffers).
TEST(RtpPacket, NoInputReadsPastItsBytes) {
  Packet full;
  full.Header = FullHeader();
  full.Header.Padding = true;
  full.PaddingSize = 3;
  const Bytes payload = {1, 2, 3, 4, 5};
  full.Payload = SharedBytes::Borrow(payload);
  auto wire = full.Marshal();
  ASSERT_TRUE(wire.ok());

  // Besides the payload view's bounds, the header, payload and padding that the parse accounted
  // for must fit within the input's length.
  auto check = [](const Bytes& input) {
    auto data = SharedBytes::Copy(input);
    auto pkt = Packet::Parse(data);
    if (!pkt.ok()) return;
    const auto* begin = data.data();
    EXPECT_GE(pkt->Payload.data(), begin);
    EXPECT_LE(pkt->Payload.data() + pkt->Payload.size(), begin + data.size());
    EXPECT_LE(pkt->Header.MarshalSize() + pkt->Payload.size() + pkt->PaddingSize, data.size());
  };
  // Every prefix of a full packet, from 0 bytes up, so the cut lands in each field in turn.
  for (std::size_t n = 0; n <= wire->size(); ++n) check(Bytes(wire->begin(), wire->begin() + n));

  // A fixed seed keeps the random inputs the same from run to run, with lengths of 0 to 63 bytes.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (!b.empty()) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3F));  // mostly version 2
    check(b);
  }
}

TEST(RtpHeader, RefusesToSerialiseWhatTheWireCannotHold) {
  struct Case {
    std::string name;
    Header header;
    customErrors::Error want;
  };
  std::vector<Case> cases;
  Header h;
  h.CSRC.assign(16, 1);
  cases.push_back({"sixteen csrc", h, ErrTooManyCSRC});
  h = Header{};
  h.Extension = true;
  h.ExtensionPayload = {1, 2, 3};
  cases.push_back({"extension not whole words", h, ErrExtensionNotWords});
  // h still has Extension set, and 4 * 0x10000 bytes are whole words, so only the 65535-word limit
  // refuses them.
  h.ExtensionPayload.assign(4 * 0x10000, 0);
  cases.push_back({"extension of 65536 words", h, ErrExtensionTooLong});
  h = Header{};
  h.PayloadType = 128;
  cases.push_back({"payload type 128", h, ErrFieldOutOfRange});
  h = Header{};
  h.Version = 4;
  cases.push_back({"version 4", h, ErrFieldOutOfRange});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = c.header.Marshal();
    ASSERT_FALSE(wire.ok());
    EXPECT_TRUE(wire.error().Is(c.want)) << wire.error().Text();
    // The sentinel byte shows whether a refused AppendTo wrote anything.
    Bytes out = {0xAB};
    EXPECT_TRUE(c.header.AppendTo(out));
    EXPECT_EQ(out, Bytes{0xAB});  // untouched on failure
  }

  // One byte short of the 12 bytes that a default Header needs.
  std::uint8_t small[11];
  EXPECT_TRUE(Header{}.MarshalTo(small).error().Is(ErrBufferTooSmall));
}

}  // namespace
}  // namespace rtp
