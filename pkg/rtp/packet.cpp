/*
 * Parses RTP packets from bytes and writes them back, checking every length the wire claims
 * against the bytes actually present so that parsing reads only inside them. Header::Unmarshal
 * reads the fixed part, the CSRC list and the extension. Packet::ParseInto builds on it to strip
 * padding and take the payload as a SharedBytes view sharing the input's owner. Serialising goes
 * the other way: Validate checks that counts and ranges fit the wire fields, WriteHead writes
 * everything but the extension data, and MarshalTo, AppendTo and Marshal differ only in where the
 * bytes go. Multi-byte fields are big-endian.
 */
#include "pkg/rtp/packet.h"

#include <algorithm>
#include <cstring>

namespace rtp {

using customErrors::Error;
using customErrors::Result;

const Error ErrHeaderTooShort = Error::New("rtp header size insufficient");
const Error ErrBadVersion = Error::New("rtp version is not 2");
const Error ErrCSRCTooShort = Error::New("rtp header size insufficient for csrc list");
const Error ErrExtensionTooShort = Error::New("rtp header size insufficient for extension");
const Error ErrBadPadding = Error::New("rtp padding size invalid");
const Error ErrTooManyCSRC = Error::New("rtp header has more than 15 csrc");
const Error ErrExtensionNotWords = Error::New("rtp header extension is not a multiple of 4 bytes");
const Error ErrExtensionTooLong = Error::New("rtp header extension is longer than 65535 words");
const Error ErrFieldOutOfRange = Error::New("rtp header field out of range");
const Error ErrBufferTooSmall = Error::New("rtp buffer too small");

namespace {

// The extension's own head is a 16-bit profile then a 16-bit length counted in 32-bit words, so
// the data holds at most 0xFFFF words.
constexpr std::size_t kExtensionHeadSize = 4;
constexpr std::size_t kMaxExtensionWords = 0xFFFF;

std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// The view is taken from the vector once it sits inside the shared owner, so it points at the
// owner's buffer and stays valid while any copy holds that owner.
SharedBytes SharedBytes::Take(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::span<const std::uint8_t> view(owner->data(), owner->size());
  return SharedBytes(std::move(owner), view);
}

SharedBytes SharedBytes::Copy(std::span<const std::uint8_t> bytes) {
  return Take(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The offset is clamped first so the remainder cannot underflow: on 10 bytes, Sub(8, 5) gives
// bytes 8 and 9, and Sub(12) gives an empty view at the end.
SharedBytes SharedBytes::Sub(std::size_t offset, std::size_t len) const {
  offset = std::min(offset, view_.size());
  len = std::min(len, view_.size() - offset);
  return SharedBytes(owner_, view_.subspan(offset, len));
}

Error Header::Validate() const {
  // The limits are the wire field widths: 2 bits of version, 7 of payload type, 4 of CSRC count
  // and a 16-bit extension length. Without the Extension flag the extension data is not checked,
  // since it is not written.
  if (Version > 3 || PayloadType > 127) return ErrFieldOutOfRange;
  if (CSRC.size() > kMaxCSRC) return ErrTooManyCSRC;
  if (Extension) {
    if (ExtensionPayload.size() % 4 != 0) return ErrExtensionNotWords;
    if (ExtensionPayload.size() / 4 > kMaxExtensionWords) return ErrExtensionTooLong;
  }
  return {};
}

std::size_t Header::MarshalSize() const {
  // For example, a header with 3 CSRC and 8 bytes of extension data is 12 + 12 + 4 + 8 = 36 bytes.
  std::size_t n = kFixedHeaderSize + 4 * CSRC.size();
  if (Extension) n += kExtensionHeadSize + ExtensionPayload.size();
  return n;
}

std::size_t Header::WriteHead(std::uint8_t* p) const {
  std::uint8_t* const start = p;
  // Version 2 with the extension flag and one CSRC gives 0x80 | 0x10 | 1 = 0x91. The count fits
  // its 4 bits only because callers have already checked it against kMaxCSRC.
  p[0] = static_cast<std::uint8_t>(Version << 6 | (Padding ? 0x20 : 0) | (Extension ? 0x10 : 0) |
                                   CSRC.size());
  p[1] = static_cast<std::uint8_t>((Marker ? 0x80 : 0) | PayloadType);
  Store16(p + 2, SequenceNumber);
  Store32(p + 4, Timestamp);
  Store32(p + 8, SSRC);
  p += kFixedHeaderSize;
  for (std::uint32_t c : CSRC) {
    Store32(p, c);
    p += 4;
  }
  if (Extension) {
    Store16(p, ExtensionProfile);
    Store16(p + 2, static_cast<std::uint16_t>(ExtensionPayload.size() / 4));
    p += kExtensionHeadSize;
  }
  return static_cast<std::size_t>(p - start);
}

Result<std::size_t> Header::MarshalTo(std::span<std::uint8_t> out) const {
  if (auto err = Validate()) return err;
  const std::size_t n = MarshalSize();
  if (out.size() < n) return ErrBufferTooSmall;
  const std::size_t head = WriteHead(out.data());
  // The copy is skipped for empty data, so memcpy never gets the empty vector's data pointer. The
  // returned length covers the extension data as well as the head.
  if (Extension && !ExtensionPayload.empty()) std::memcpy(out.data() + head, ExtensionPayload.data(), ExtensionPayload.size());
  return n;
}

Error Header::AppendTo(std::vector<std::uint8_t>& out) const {
  // Validation comes before any insert, which is what leaves out unchanged on error.
  if (auto err = Validate()) return err;
  AppendValidated(out);
  return {};
}

void Header::AppendValidated(std::vector<std::uint8_t>& out) const {
  // The one check that guards memory (the head buffer); a header that fails it appends nothing.
  if (CSRC.size() > kMaxCSRC) return;
  // Built on the stack and inserted, so out's new bytes are written once (no zero-fill).
  std::uint8_t head[kMaxHeadSize];
  out.insert(out.end(), head, head + WriteHead(head));
  if (Extension) out.insert(out.end(), ExtensionPayload.begin(), ExtensionPayload.end());
}

Result<std::vector<std::uint8_t>> Header::Marshal() const {
  std::vector<std::uint8_t> out;
  if (auto err = AppendTo(out)) return err;
  return out;
}

Result<std::size_t> Header::Unmarshal(std::span<const std::uint8_t> data, Header& out) {
  if (data.size() < kFixedHeaderSize) return ErrHeaderTooShort;
  const std::uint8_t* p = data.data();
  const std::uint8_t version = p[0] >> 6;
  // Only version 2 is accepted here, though Validate lets versions up to 3 be written.
  if (version != kVersion) return ErrBadVersion;
  const std::size_t csrcCount = p[0] & 0x0F;
  std::size_t n = kFixedHeaderSize + 4 * csrcCount;
  if (data.size() < n) return ErrCSRCTooShort;
  const bool extension = (p[0] & 0x10) != 0;
  std::size_t extensionWords = 0;
  if (extension) {
    if (data.size() < n + kExtensionHeadSize) return ErrExtensionTooShort;
    extensionWords = Load16(p + n + 2);
    // Compared as a remainder so that no sum can wrap.
    if (data.size() - n - kExtensionHeadSize < 4 * extensionWords) return ErrExtensionTooShort;
  }

  // Every length check has passed by this point, so out is written only for input that parses and
  // is left as it was on error.
  out.Version = version;
  out.Padding = (p[0] & 0x20) != 0;
  out.Extension = extension;
  out.Marker = (p[1] & 0x80) != 0;
  out.PayloadType = p[1] & 0x7F;
  out.SequenceNumber = Load16(p + 2);
  out.Timestamp = Load32(p + 4);
  out.SSRC = Load32(p + 8);
  // resize and assign reuse capacity already in out, so a Header parsed into again need not
  // reallocate.
  out.CSRC.resize(csrcCount);
  for (std::size_t i = 0; i < csrcCount; ++i) out.CSRC[i] = Load32(p + kFixedHeaderSize + 4 * i);
  if (extension) {
    out.ExtensionProfile = Load16(p + n);
    const std::uint8_t* ext = p + n + kExtensionHeadSize;
    out.ExtensionPayload.assign(ext, ext + 4 * extensionWords);
    n += kExtensionHeadSize + 4 * extensionWords;
  } else {
    // Cleared so that a reused Header does not keep the previous packet's extension.
    out.ExtensionProfile = 0;
    out.ExtensionPayload.clear();
  }
  // The result includes the extension data: 0x91 with a one-word extension gives 12 + 4 + 4 + 4 =
  // 24.
  return n;
}

Result<Packet> Packet::Parse(SharedBytes data) {
  Packet pkt;
  if (auto err = ParseInto(std::move(data), pkt)) return err;
  return pkt;
}

Error Packet::ParseInto(SharedBytes data, Packet& out) {
  auto headerSize = rtp::Header::Unmarshal(data.span(), out.Header);
  if (!headerSize.ok()) return headerSize.error();
  std::size_t end = data.size();
  // Reset before the flag is read, so a reused Packet does not keep the previous packet's padding.
  out.PaddingSize = 0;
  if (out.Header.Padding) {
    // The count byte is the last one and counts itself, so it is at least 1 and at most the
    // bytes after the header.
    if (end == *headerSize) return ErrBadPadding;
    const std::uint8_t padding = data.data()[end - 1];
    // With 15 bytes and a 12-byte header, a last byte of 3 leaves an empty payload, while a last
    // byte of 4 is rejected.
    if (padding == 0 || padding > end - *headerSize) return ErrBadPadding;
    out.PaddingSize = padding;
    end -= padding;
  }
  // The payload is a view between header and padding that shares data's owner, so no bytes are
  // copied.
  out.Payload = data.Sub(*headerSize, end - *headerSize);
  return {};
}

std::size_t Packet::MarshalSize() const {
  return Header.MarshalSize() + Payload.size() + (Header.Padding ? PaddingSize : 0);
}

Error Packet::AppendTo(std::vector<std::uint8_t>& out) const {
  // A padded packet needs at least its count byte, so zero is refused before anything is appended.
  if (Header.Padding && PaddingSize == 0) return ErrBadPadding;
  if (auto err = Header.AppendTo(out)) return err;
  out.insert(out.end(), Payload.data(), Payload.data() + Payload.size());
  if (Header.Padding) {
    // This writes PaddingSize - 1 zero bytes and then the count byte itself, so PaddingSize 4
    // appends 0, 0, 0, 4.
    out.resize(out.size() + PaddingSize - 1, 0);
    out.push_back(PaddingSize);
  }
  return {};
}

Result<std::vector<std::uint8_t>> Packet::Marshal() const {
  std::vector<std::uint8_t> out;
  // Reserved from MarshalSize so the appends fill one allocation. The size is only a hint and is
  // computed before validation.
  out.reserve(MarshalSize());
  if (auto err = AppendTo(out)) return err;
  return out;
}

}  // namespace rtp
